// The records the client sends and receives, from their owners' modules.
#pragma once

#include "shared/diff/DiffResult.hpp"
#include "shared/email/EmailNotificationSettings.hpp"
#include "shared/events/HelperNotification.hpp"
#include "shared/protocol/HealthRecords.hpp"
#include "shared/protocol/HistoryRecords.hpp"
#include "shared/protocol/SnapshotRecords.hpp"
#include "shared/rules/HelperSettings.hpp"
#include "shared/rules/SchedulePolicy.hpp"

namespace tr::client {

using protocol::DeletedFileEntry;
using protocol::FileVersionsPayload;
using protocol::HelperHealthStatus;
using protocol::HostageReport;
using protocol::RestoreJobStatus;
using protocol::SnapshotDeleteSpec;
using protocol::SnapshotMountOutcome;
using protocol::SnapshotMountSpec;
using protocol::SnapshotNameOutcome;
using protocol::SnapshotPathOutcome;
using protocol::SnapshotRecord;
using protocol::VersionControlItem;
using protocol::VersionControlSearchResult;
using protocol::VolumeSnapshotUsage;
using tr::DiffResult;
using tr::EmailNotificationSettingsSnapshot;
using tr::EmailNotificationSettingsUpdate;
using tr::HelperNotification;
using tr::HelperSettings;
using tr::SchedulePolicy;

}  // namespace tr::client
