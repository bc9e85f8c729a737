#pragma once
// The application's objects as the installed probes wire them to the helper
// under test: argv[1] the helper's socket, argv[2] the helper program,
// argv[8] the install prefix. Members in construction order.

#include <string>

#include "app/core/controller/AppController.hpp"
#include "app/core/helper/EventChannel.hpp"
#include "app/core/helper/HelperCalls.hpp"
#include "app/core/helper/HelperManager.hpp"
#include "app/core/controller/HelperStatusBridge.hpp"
#include "app/core/controller/HelperTrackers.hpp"
#include "app/core/inbox/NotificationInbox.hpp"
#include "app/core/settings/Preferences.hpp"
#include "app/core/volumes/ScheduleStore.hpp"
#include "app/core/volumes/VolumeEndpoint.hpp"
#include "app/platform/FullDiskAccessProbe.hpp"
#include "app/platform/SystemdServiceManager.hpp"
#include "app/tests/ProbeSupport.hpp"
#include "shared/client/HelperClient.hpp"
#include "shared/runtime/Clock.hpp"

namespace tr::app::probe {

// The helper's pushed events (index progress, list changes) reach the
// trackers as they do in the application; set before any connection.
struct ProbeEvents {
    explicit ProbeEvents(QObject* app) {
        auto targets = std::make_shared<HelperEventTargets>();
        targets->context = app;
        client::HelperClient::setEventReceiverFactory(
            [targets] { return std::make_shared<HelperStatusBridge>(targets); });
    }
};

struct ProbeWiring {
    ProbeWiring(QObject* app, char** argv, const std::string& preferencesPath)
        : events(app),
          client({argv[1], client::HelperRequirement{0, argv[2]}, nullptr}),
          endpoint(app, client),
          schedules(endpoint),
          service(serviceOptions(argv[8])),
          helperEndpoint(app, client),
          preferences(preferencesPath),
          helperManager({service, helperEndpoint, preferences, inbox, runtime::Clock::system(), HelperCalls::shared(),
                         nullptr, {}, {}, [](bool, const std::string&) {}}),
          eventChannel(runtime::Clock::system(), HelperCalls::shared(), [this] { return client.warmUpEventChannel(); }) {}

    // As the application: schedules changed elsewhere reach the views of
    // the volumes that `host` lists.
    void followSchedules(VolumeHost& host) {
        schedules.follow(runtime::Clock::system(), ScheduleStore::kFollowInterval, ScheduleEventLog::shared(), host);
        QObject::connect(&eventChannel, &EventChannel::reopened, &schedules, &ScheduleStore::eventChannelReopened);
    }

    // The controller's services, its volumes read through the cut table.
    AppController::Services services(CutMountTable& table) {
        AppController::Services s{client,      helperManager,           preferences,           inbox,
                                  fullDiskAccess, fileManager, broadcaster, runtime::Clock::system(), HelperCalls::shared(),
                                  HelperCalls::shared(),
                                  [&table](bool detailed, bool force) { return table.list(detailed, force); }};
        s.freeSpace = &FreeSpaceTracker::shared();
        return s;
    }

    ProbeEvents events;
    client::HelperClient client;
    ClientVolumeEndpoint endpoint;
    ScheduleStore schedules;
    SystemdServiceManager service;
    ClientHelperEndpoint helperEndpoint;
    Preferences preferences;
    InMemoryNotificationInbox inbox;
    HelperManager helperManager;
    EventChannel eventChannel;
    LinuxFullDiskAccessProbe fullDiskAccess;
    NoFileManager fileManager;
    NoBroadcast broadcaster;

    // The helper started directly from the prefix, as root, without systemd.
    static SystemdServiceManager::Options serviceOptions(const std::string& prefix) {
        SystemdServiceManager::Options options;
        options.systemd = false;
        options.prefix = prefix;
        options.asRoot = true;
        return options;
    }
};

}  // namespace tr::app::probe
