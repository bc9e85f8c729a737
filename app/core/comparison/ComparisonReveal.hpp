// Showing an item in the user's file manager, for every window that reveals
// one. The file manager is asked off the GUI thread (it may wait seconds for
// one started on demand); the folder fallback goes through the desktop's
// handler, which belongs to the GUI thread. A comparison's mount is kept past
// the window only once something answered: a reveal nobody showed must not
// leave a mount behind nor tell the user it was shown.
#pragma once

#include <functional>
#include <string>

#include <QObject>
#include <QString>

#include "app/core/helper/HelperCalls.hpp"

namespace tr::app {

struct RevealSteps {
    // FileManager::showItem; blocks up to its own time limit. Off the GUI thread.
    std::function<bool(const std::string& item)> showItem;
    // The fallback: the item's folder opened by the desktop's default
    // handler. On the GUI thread.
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

// Asks the file manager on the offloader's worker; back on the GUI thread
// opens the folder when it did not answer, then marks the mount and reports,
// or alerts, and releases the lease either way. `done` is dropped with
// `context`.
void revealItem(Offloader& offloader, QObject* context, const std::string& path, RevealSteps steps,
                std::function<void(RevealOutcome)> done);

// A reveal that returns at once and holds no mount: the version timeline's
// live item, a version in its snapshot, a preview's file.
std::function<void(const std::string& path)> revealInFileManager(Offloader& offloader, QObject* context,
                                                                 RevealSteps steps);

}  // namespace tr::app
