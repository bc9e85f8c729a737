// Snapshots the user revealed in the file manager stay mounted when their
// window closes; one notice names them, so they are not forgotten there.
#pragma once

#include <QCoreApplication>

#include <functional>
#include <string>
#include <vector>

#include "app/core/helper/HelperCalls.hpp"
#include "app/core/inbox/NotificationInbox.hpp"

namespace tr::app {

// The notice for `mountPaths`, or nothing for an empty list. Each path is
// named by its last component; two are named, the rest counted.
inline std::optional<InboxPost> snapshotRemainsMountedNotice(const std::vector<std::string>& mountPaths) {
    if (mountPaths.empty()) return std::nullopt;
    auto lastComponent = [](std::string p) {
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        auto slash = p.rfind('/');
        return slash == std::string::npos ? p : p.substr(slash + 1);
    };
    std::string message = lastComponent(mountPaths[0]);
    if (mountPaths.size() >= 2) message += ", " + lastComponent(mountPaths[1]);
    if (mountPaths.size() > 2) message += " and " + std::to_string(mountPaths.size() - 2) + " more";
    InboxPost p;
    p.title = "Snapshot remains mounted";
    p.message = message + " remains mounted because it was revealed in your file manager. Unmount it there when you are finished.";
    p.category = NotificationCategory::leftMounted;
    p.importance = NotificationImportance::normal;
    p.dedupeKey = "leftMounted";
    return p;
}

// Posts the notice to the inbox and, from the event loop, as a desktop
// notification: the in-memory inbox shows nothing yet.
inline void postSnapshotRemainsMountedNotice(
    const std::vector<std::string>& mountPaths, NotificationInbox& inbox,
    std::function<void(const std::string& title, const std::string& body)> postDesktop) {
    auto notice = snapshotRemainsMountedNotice(mountPaths);
    if (!notice) return;
    inbox.post(*notice);
    if (postDesktop)
        postToGui(QCoreApplication::instance(),
                  [postDesktop, title = notice->title, body = notice->message] { postDesktop(title, body); });
}

}  // namespace tr::app
