/*
 * Has the worker show an item, then finishes on the GUI thread with the folder fallback, the mount
 * and lease, and a notice or alert. An empty step is skipped; an empty show step counts as not
 * shown. The reusable variant takes the same path without mount or lease and ignores the outcome.
 */
#include "app/core/comparison/ComparisonReveal.hpp"

#include <filesystem>
#include <memory>

#include <QPointer>

namespace tr::app {

QString revealNoticeText() {
    return QStringLiteral(
        "This snapshot will remain mounted after the comparison closes because it was revealed in your file "
        "manager. Eject it in your file manager when finished.");
}

QString revealFailedText(const std::string& path) {
    return QStringLiteral("No file manager could show %1.").arg(QString::fromStdString(path));
}

void revealItem(Offloader& offloader, QObject* context, const std::string& path, RevealSteps steps,
                std::function<void(RevealOutcome)> done) {
    // The worker call and the GUI callback can outlive this function, so they share ownership of
    // one set of steps.
    auto shared = std::make_shared<RevealSteps>(std::move(steps));
    offloader.call<bool>(
        context,
        [shared, path] { return shared->showItem && shared->showItem(path); },
        [shared, path, done = std::move(done)](bool shown) {
            // For /m/s/a.txt the fallback opens /m/s; without a fallback, shown stays false and
            // the alert is chosen.
            if (!shown && shared->openFolder)
                shown = shared->openFolder(std::filesystem::path(path).parent_path().string());
            RevealOutcome outcome;
            // Marked before the lease goes, so its release never unmounts
            // a mount the file manager now shows.
            if (shown) {
                if (shared->keepMounted) shared->keepMounted();
                outcome.notice = revealNoticeText();
            } else {
                outcome.alert = revealFailedText(path);
            }
            if (shared->releaseLease) shared->releaseLease();
            done(std::move(outcome));
        });
}

std::function<void(const std::string& path)> revealInFileManager(Offloader& offloader, QObject* context,
                                                                 RevealSteps steps) {
    steps.keepMounted = {};
    steps.releaseLease = {};
    // The offloader is held by reference and must outlive the returned function; once the context
    // is destroyed, calls do nothing.
    return [&offloader, guard = QPointer<QObject>(context), steps](const std::string& path) {
        if (guard) revealItem(offloader, guard, path, steps, [](RevealOutcome) {});
    };
}

}  // namespace tr::app
