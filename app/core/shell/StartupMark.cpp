/*
 * Connects one check to three of the controller's change signals; the first time all its
 * conditions hold, it drops the connections and queues the mark.
 */
#include "app/core/shell/StartupMark.hpp"

#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/core/controller/AppController.hpp"

namespace tr::app {

void reportStartupWhenReady(AppController& controller, std::function<bool()> windowShown) {
    if (!std::getenv("TESSARUNE_STARTUP_MARK")) return;
    // Shared with the lambda, which is made before the list is filled and outlives this call.
    auto connections = std::make_shared<std::vector<QMetaObject::Connection>>();
    auto check = [&controller, windowShown, connections] {
        // An empty list means the mark is already queued, so it cannot be written twice.
        if (connections->empty() || !windowShown() || controller.volumes().empty() || !controller.selected() ||
            controller.snapshots().empty() || controller.isLoadingSnapshots())
            return;
        for (auto& c : *connections) QObject::disconnect(c);
        connections->clear();
        // After the pass that paints what was just published.
        QTimer::singleShot(0, &controller, [] {
            std::fputs("startup-ready\n", stdout);
            // Output to a pipe is buffered; without the flush a reader would wait.
            std::fflush(stdout);
        });
    };
    for (auto signal : {&AppController::volumesChanged, &AppController::snapshotsChanged,
                        &AppController::isLoadingSnapshotsChanged})
        connections->push_back(QObject::connect(&controller, signal, &controller, check));
}

}  // namespace tr::app
