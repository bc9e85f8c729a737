// Showing a snapshot item in the user's file manager. The mount is kept
// past the window only once something answered: a reveal nobody showed must
// not leave a mount behind nor tell the user it was shown.
#pragma once

#include <functional>
#include <string>

#include <QObject>
#include <QString>

#include "app/core/HelperCalls.hpp"

namespace tr::app {

struct RevealSteps {
    // FileManager::showItem; blocks up to its own time limit.
    std::function<bool(const std::string& item)> showItem;
    // The fallback: the item's folder opened by the desktop's default handler.
    std::function<bool(const std::string& folder)> openFolder;
    // Marks the item's mount to stay after the window closes.
    std::function<void()> keepMounted;
    // Gives back the lease taken for the reveal.
    std::function<void()> releaseLease;
};

struct RevealOutcome {
    QString notice;  // set when shown
    QString alert;   // set when nothing could show it
};

QString revealNoticeText();
QString revealFailedText(const std::string& path);

// Asks the file manager (then the folder's handler) on the offloader's
// worker; back on the GUI thread marks the mount and reports, or alerts,
// and releases the lease either way. `done` is dropped with `context`.
void revealItem(Offloader& offloader, QObject* context, const std::string& path, RevealSteps steps,
                std::function<void(RevealOutcome)> done);

}  // namespace tr::app
