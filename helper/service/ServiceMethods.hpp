// The register functions of the service's method areas; ServiceInstall
// calls each once.
#pragma once

#include "helper/daemon/Dispatcher.hpp"
#include "helper/service/ServiceFrame.hpp"
#include "shared/events/HelperNotification.hpp"

namespace tr::service {

void registerSnapshotCreationMethods(daemon::Dispatcher& dispatcher, ServiceContext& context);
void registerSnapshotChangeMethods(daemon::Dispatcher& dispatcher, ServiceContext& context);
void registerSnapshotBatchDeletionMethods(daemon::Dispatcher& dispatcher, ServiceContext& context);
void registerSnapshotListingMethods(daemon::Dispatcher& dispatcher, ServiceContext& context);
void registerConfigurationMethods(daemon::Dispatcher& dispatcher, ServiceContext& context);
void registerNotificationMethods(daemon::Dispatcher& dispatcher, ServiceContext& context);
void registerRestoreMethods(daemon::Dispatcher& dispatcher, ServiceContext& context);
// The restore's checks as the requesting user and its staging registry,
// installed on the history manager before its start-up work.
void installRestoreSupport(daemon::HelperEnvironment& environment);

// A forwarded notice lands in the root-owned outbox: its message may hold
// 16 KiB, every other text 1 KiB.
inline constexpr size_t kForwardedMessageLimit = 16384;
inline constexpr size_t kForwardedFieldLimit = 1024;
bool fitsForwardingLimits(const HelperNotification& notification);

}  // namespace tr::service
