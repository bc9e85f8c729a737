// The register functions of the mount, pin, volume and Finder method areas;
// ServiceInstall calls each once.
#pragma once

#include "helper/daemon/Dispatcher.hpp"
#include "helper/service/ServiceFrame.hpp"

namespace tr::service {

// mountSnapshot, mountSnapshots, pin, unpin and both unmount methods.
void registerMountMethods(daemon::Dispatcher& dispatcher, ServiceContext& context);
// createAPFSVolume and setVolumeMountpoint.
void registerVolumeMethods(daemon::Dispatcher& dispatcher, ServiceContext& context);
// The Finder roots and the two Finder action ticket methods.
void registerFinderMethods(daemon::Dispatcher& dispatcher, ServiceContext& context);
// smartReportForDisk: smartctl's report of a whole disk.
void registerDiskHealthMethods(daemon::Dispatcher& dispatcher, ServiceContext& context);

}  // namespace tr::service
