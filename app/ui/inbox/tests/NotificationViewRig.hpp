// The inbox's views over a store on a temporary folder, shared by the
// offscreen view tests and the screenshots under Xvfb.
#pragma once

#include <QApplication>

#include "app/core/inbox/tests/InboxRig.hpp"
#include "app/ui/tests/GuiTestSupport.hpp"

namespace tr::app::testing {

inline QApplication& inboxViewApplication() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    return guiApplication();
}

struct ViewRig : InboxRig {
    ViewRig() {
        inboxViewApplication();
        open();
    }
    std::function<Date()> clockNow() {
        return [this] { return now(); };
    }
    std::string add(const std::string& title, NotificationImportance importance = NotificationImportance::normal,
                    std::optional<std::string> link = {}) {
        auto p = notice(title, {}, importance);
        p.deepLink = std::move(link);
        auto id = store->postNotice(p).id;
        advance(60);
        return id;
    }
};

}  // namespace tr::app::testing
