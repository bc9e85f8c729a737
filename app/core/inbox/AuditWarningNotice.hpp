// An operation the helper carried out without writing its audit record
// reaches the user as a critical inbox entry. The text is part of the
// dedupe key, so a repeated warning refreshes its entry and a new text
// makes a new one.
#pragma once

#include <QObject>

#include <string>

#include "app/core/helper/HelperCalls.hpp"
#include "app/core/inbox/NotificationInbox.hpp"

namespace tr::app {

inline InboxPost auditWarningNotice(const std::string& text) {
    InboxPost p;
    p.title = "Operation completed without an audit record";
    p.message = text;
    p.category = NotificationCategory::failure;
    p.importance = NotificationImportance::critical;
    p.dedupeKey = "interactiveAuditWarning:" + text;
    return p;
}

// The handler the helper client calls on its own thread: it only captures
// the text and posts the entry from the GUI thread while `context` lives.
inline auto auditWarningReporter(QObject* context, NotificationInbox& inbox) {
    return [context, &inbox](const std::string& text) {
        postToGui(context, [&inbox, text] { inbox.post(auditWarningNotice(text)); });
    };
}

}  // namespace tr::app
