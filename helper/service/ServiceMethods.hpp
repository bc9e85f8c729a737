// The register functions of the service's method areas; ServiceInstall
// calls each once.
#pragma once

#include "helper/daemon/Dispatcher.hpp"
#include "helper/service/ServiceFrame.hpp"

namespace tr::service {

void registerSnapshotCreationMethods(daemon::Dispatcher& dispatcher, ServiceContext& context);
void registerSnapshotChangeMethods(daemon::Dispatcher& dispatcher, ServiceContext& context);
void registerSnapshotBatchDeletionMethods(daemon::Dispatcher& dispatcher, ServiceContext& context);
void registerSnapshotListingMethods(daemon::Dispatcher& dispatcher, ServiceContext& context);
void registerConfigurationMethods(daemon::Dispatcher& dispatcher, ServiceContext& context);

}  // namespace tr::service
