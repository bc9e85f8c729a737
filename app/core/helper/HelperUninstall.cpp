/*
 * Takes the product's services and data off the computer after two or three modal questions. The
 * run alternates between the offloader, for slow work, and the GUI thread, for the manager, the
 * login item, the preferences and the alerts. Its order matters: work that needs a running helper
 * comes first, then the login item, then the privileged clean-up, then the user's files and
 * settings. A failure in the login item, the clean-up or the user's files leads to fail(), which
 * hands the helper back to the monitor; otherwise succeed() marks it uninstalled for good and
 * quits.
 */
#include "app/core/helper/HelperUninstall.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "shared/core/Paths.hpp"
#include "shared/mounts/MountTable.hpp"
#include "shared/mounts/ProductSnapshotMounts.hpp"
#include "shared/mounts/SnapshotMountRecord.hpp"
#include "shared/rules/SnapshotNameInfo.hpp"
#include "shared/safefs/SafeFS.hpp"

namespace tr::app {
namespace {

const char* const kConfirmMessage = "Disable and uninstall Tessarune services?";
const char* const kConfirmText =
    "This will:\n"
    "\u2022 Disable the privileged background helper and automatic snapshots.\n"
    "\u2022 Disable \u201cOpen Tessarune at Login\u201d.\n"
    "\u2022 Remove schedules, protection settings, snapshot names, history databases, activity logs, notification "
    "logs, email notification settings, diff caches, helper logs, and this user\u2019s Tessarune settings.\n"
    "\u2022 Attempt to unmount Tessarune-owned snapshot mounts.\n"
    "\n"
    "Administrator approval is required. You will be asked separately whether to also delete the snapshots "
    "Tessarune created. Remove the Tessarune installation folder after this finishes if you also want to remove the application.";
const char* const kQuestionMessage = "Also delete all Tessarune snapshots?";
const char* const kQuestionText =
    "Tessarune can also delete every snapshot it created on this computer (names beginning with "
    "com.brambleoak.Tessarune). This removes all of your Tessarune version history and cannot be undone. Snapshots "
    "taken by other tools are left untouched.\n\nIf you keep them, they stay on your volumes and you can remove them "
    "later in Tessarune or with trune destroy.";
const char* const kSecondMessage = "Permanently delete all Tessarune snapshots?";
const char* const kSecondText =
    "This permanently removes every snapshot Tessarune created on this computer, including protected ones. Your version "
    "history cannot be recovered afterward.";
const char* const kSuccessMessage = "Tessarune services were disabled";
const char* const kFailureMessage = "Tessarune uninstall was not completed";
const char* const kDisabledReason = "Tessarune helper disabled";
const char* const kIncompleteReason = "uninstall incomplete";

// One takes the singular and zero the plural: "1 Tessarune snapshot", "0 Tessarune snapshots".
std::string snapshotCount(int n) { return std::to_string(n) + " Tessarune snapshot" + (n == 1 ? "" : "s"); }

// Removes a user's item where it exists, without following a link in it.
Status removeIfPresent(const std::string& path) {
    auto parent = SafeFS::pinParent(path);
    if (!parent) {
        const auto& e = parent.error();
        // A parent folder that does not exist, or a path component that is not a folder, means
        // there is nothing to remove, which is success. Any other error, such as a refused
        // permission, is passed on.
        if (SafeFS::isPOSIXFailure(e) && (e.code == ENOENT || e.code == ENOTDIR)) return {};
        return e;
    }
    return SafeFS::removeTree(parent->second, parent->first);
}

}  // namespace

HelperUninstall::HelperUninstall(Dependencies deps, QObject* parent) : QObject(parent), deps_(std::move(deps)) {
    // Empty hooks get the real implementation, so a caller may replace just the ones it needs.
    // unmountSnapshots has no default here; unmountHelperMounts() copes with its absence.
    if (!deps_.ownedMountPaths) deps_.ownedMountPaths = &HelperUninstall::productSnapshotMountPaths;
    if (!deps_.isMountPoint) deps_.isMountPoint = &HelperUninstall::isStillMounted;
    if (deps_.userDataPaths.empty()) deps_.userDataPaths = defaultUserDataPaths();
    if (!deps_.terminate) deps_.terminate = [] {};
    if (!deps_.helperMountPaths) deps_.helperMountPaths = &HelperUninstall::defaultHelperMountPaths;
}

std::vector<std::string> HelperUninstall::defaultUserDataPaths() {
    const std::string home = paths::currentUserHome();
    const char* cache = std::getenv("XDG_CACHE_HOME");
    // Only an absolute XDG_CACHE_HOME is used. Unset, empty or relative, it gives way to ~/.cache,
    // so the paths handed to the deletion never depend on the working directory.
    const std::string caches = cache && cache[0] == '/' ? std::string(cache) : home + "/.cache";
    return {paths::userDataDirectory(home), caches + "/com.brambleoak.tessarune", caches + "/Tessarune"};
}

std::vector<std::string> HelperUninstall::productSnapshotMountPaths() {
    return ProductSnapshotMounts::list(paths::userMountsDirectory(), MountTable::read());
}

bool HelperUninstall::isStillMounted(const std::string& path) { return MountTable::entryAt(path).has_value(); }

std::vector<std::string> HelperUninstall::defaultHelperMountPaths() {
    // A record that cannot be read names none here; the clean-up says so,
    // and the uninstall stops there.
    return SnapshotMountRecord::liveMounts(MountTable::read()).valueOr(std::vector<std::string>{});
}

// ---- Questions

void HelperUninstall::confirmUninstall(std::function<void()> done) {
    if (!done) done = [] {};
    // The manager's flag doubles as the guard against a second uninstall; it stays set from the
    // last question to the end of the run.
    if (deps_.manager.isUninstalling()) return done();
    if (deps_.prompter.runModal(Prompter::Style::critical, kConfirmMessage, kConfirmText,
                                {"Disable and Remove Data", "Cancel"}) != 0)
        return done();
    const auto answer = askToDeleteSnapshots();
    // Tests whether there is an answer, not what it is: an empty optional means cancelled, while a
    // contained false means the snapshots are kept and the uninstall goes on.
    if (!answer) return done();
    // Set before the run is posted, so that no registration, repair or restart can begin in
    // between.
    deps_.manager.setUninstalling(true);
    // Taken before anything is unmounted or unregistered.
    auto paths = deps_.ownedMountPaths();
    postToGui(this, [this, deleteSnapshots = *answer, paths = std::move(paths), done]() mutable {
        uninstall(deleteSnapshots, std::move(paths), done);
    });
}

std::optional<bool> HelperUninstall::askToDeleteSnapshots() {
    // The result is the index of the button pressed. Keep gives false, Delete leads to the second
    // question, and Cancel or any other value gives no answer.
    switch (deps_.prompter.runModal(Prompter::Style::critical, kQuestionMessage, kQuestionText,
                                    {"Keep Snapshots", "Delete All Snapshots", "Cancel"})) {
    case 0: return false;
    case 1: break;
    default: return std::nullopt;
    }
    // Here Cancel is button 0 and deletion is button 1, the reverse of the first confirmation.
    // Anything but 1 abandons the whole uninstall and does not fall back to keeping the snapshots.
    if (deps_.prompter.runModal(Prompter::Style::critical, kSecondMessage, kSecondText,
                                {"Cancel", "Delete Permanently"}) == 1)
        return true;
    return std::nullopt;
}

// ---- The run

void HelperUninstall::uninstall(bool deleteSnapshots, std::vector<std::string> paths, std::function<void()> done) {
    if (!done) done = [] {};
    // The snapshots and the helper's mounts of other tools' snapshots go
    // first: the helper deletes and unmounts them, and the next steps stop it.
    deps_.offloader.call<HelperSteps>(
        this,
        [this, deleteSnapshots] {
            // Results are gathered in a local value and handed to the GUI thread as a whole, so
            // the two threads share no counters.
            HelperSteps steps;
            if (deleteSnapshots) steps.counts = deleteOwnSnapshots();
            steps.helperMounts = unmountHelperMounts();
            return steps;
        },
        [this, deleteSnapshots, owned = std::move(paths), done](HelperSteps steps) {
            const Counts counts = steps.counts;
            // Each of these still mounted at the end is named.
            auto mounts = owned;
            // `owned` stays apart from this merged list, because the clean-up is given only the
            // former. Duplicates must be sorted together before std::unique can drop them: /b, /a
            // joined with /a, /c becomes /a, /b, /c.
            mounts.insert(mounts.end(), steps.helperMounts.begin(), steps.helperMounts.end());
            std::sort(mounts.begin(), mounts.end());
            mounts.erase(std::unique(mounts.begin(), mounts.end()), mounts.end());
            // Stopped before the services go, so that no poll publishes the helper's expected end
            // as an ordinary failure.
            deps_.manager.stopMonitoring();
            if (auto disabled = disableServices(); !disabled) {
                fail(deleteSnapshots, counts, disabled.error());
                return done();
            }
            auto& service = deps_.service;
            // Deleting folders may take long: off the GUI thread with the clean-up.
            deps_.offloader.call<Status>(
                this,
                [&service, owned, userData = deps_.userDataPaths, installation = deps_.installation] {
                    // Only the product's own: the clean-up refuses any other.
                    auto cleaned = service.cleanup(owned);
                    // A failed clean-up returns before any of the user's files are touched.
                    if (!cleaned) return cleaned;
                    // Marked as soon as the clean-up has succeeded, so the mark holds even if
                    // removing the user's files then fails.
                    if (installation) installation->markGone();
                    return removeUserFiles(userData);
                },
                [this, deleteSnapshots, counts, mounts, done](Status removed) {
                    if (!removed) {
                        fail(deleteSnapshots, counts, removed.error());
                        return done();
                    }
                    // The settings go last, back on the GUI thread; a run that failed earlier
                    // leaves them in place.
                    deps_.preferences.removePersistentDomain();
                    succeed(deleteSnapshots, counts, mounts);
                    done();
                });
        });
}

// Runs on the offloader.
HelperUninstall::Counts HelperUninstall::deleteOwnSnapshots() {
    Counts counts;
    for (const auto& volume : deps_.listVolumes()) {
        if (!volume.supportsSnapshots()) continue;
        auto listed = deps_.listSnapshots(volume.id);
        if (!listed) continue;
        DeleteSpecs own;
        // The name prefix alone decides what is listed for deletion, so snapshots named by other
        // tools never reach the request.
        for (const auto& record : *listed)
            if (record.name.starts_with(SnapshotNameInfo::prefix)) own.push_back({record.name, true});
        if (own.empty()) continue;
        auto outcomes = deps_.deleteSnapshots(own, volume.id);
        // No outcomes at all means the whole request failed, so every snapshot in it counts: a
        // refused request for 7 adds 7 to the failures. The other volumes are still tried.
        if (!outcomes) {
            counts.failed += int(own.size());
            continue;
        }
        // The conditional yields the counter itself, not a copy, so the increment lands on one of
        // the two for each outcome.
        for (const auto& o : *outcomes) ++(o.error ? counts.failed : counts.deleted);
    }
    return counts;
}

// Runs on the offloader. While the helper runs it unmounts what it made
// itself (ending other users' pins, detaching a mount in use); the
// clean-up unmounts what its record still names once it has stopped.
std::vector<std::string> HelperUninstall::unmountHelperMounts() {
    auto candidates = deps_.helperMountPaths();
    // With nothing to unmount the helper is not asked at all.
    if (candidates.empty()) return {};
    Result<PathOutcomes> outcomes = deps_.unmountSnapshots
                                        ? deps_.unmountSnapshots(candidates)
                                        : Result<PathOutcomes>(Error{kUninstallErrorDomain, 1, "No helper to ask."});
    // Without an answer (the helper has stopped) the clean-up unmounts
    // them; those left are named.
    if (!outcomes) return candidates;
    // Only mounts refused as not the product's are taken off the list. Those that unmounted or
    // failed for another reason stay on it, and succeed() later names just the ones still mounted.
    std::set<std::string> disowned;
    for (const auto& o : *outcomes)
        if (o.error && ProductSnapshotMounts::isNotOursRefusal(*o.error)) disowned.insert(o.path);
    std::erase_if(candidates, [&](const std::string& p) { return disowned.count(p) > 0; });
    return candidates;
}

// The helper itself is disabled inside the clean-up, under the one
// authorization; here only the login item goes.
Status HelperUninstall::disableServices() {
    // An error here ends the uninstall before the clean-up, with the helper's registration not yet
    // touched.
    if (deps_.loginItem.isEnabled())
        if (auto removed = deps_.loginItem.unregisterItem(); !removed) return removed;
    deps_.manager.refreshInstallState();
    return {};
}

Status HelperUninstall::removeUserFiles(const std::vector<std::string>& paths) {
    // Stops at the first failure; paths already removed stay removed and the later ones are left
    // as they are.
    for (const auto& path : paths)
        if (auto removed = removeIfPresent(path); !removed) return removed;
    return {};
}

// ---- The end

std::string HelperUninstall::successText(bool deleteSnapshots, Counts counts, const std::vector<std::string>& busy) {
    std::string text = "Configuration, databases, logs, and caches were removed.";
    if (deleteSnapshots) {
        text += " Deleted " + snapshotCount(counts.deleted);
        // With 3 deleted and 1 failed the text reads "Deleted 3 Tessarune snapshots; 1 could not
        // be deleted" and the reason in brackets; with no failures it ends in a full stop.
        text += counts.failed > 0
                    ? "; " + std::to_string(counts.failed) + " could not be deleted (they may be mounted or in use)."
                    : std::string(".");
    }
    // The advice to remove the installation folder is given only when no mount is busy.
    if (busy.empty()) return text + " Tessarune will now quit; remove its installation folder to remove the application.";
    text += " Some snapshot mounts are still busy; close what uses them, then unmount them (trune unmount):\n\n";
    for (size_t i = 0; i < busy.size(); ++i) text += (i ? "\n" : "") + busy[i];
    return text + "\n\nTessarune will now quit.";
}

std::string HelperUninstall::failureText(bool deleteSnapshots, Counts counts, const std::string& error) {
    std::string snapshots = "No snapshots were deleted.";
    if (deleteSnapshots) {
        snapshots = "Deleted " + snapshotCount(counts.deleted);
        // With 1 deleted and 2 failed this gives "Deleted 1 Tessarune snapshot (2 could not be
        // deleted)."
        if (counts.failed > 0) snapshots += " (" + std::to_string(counts.failed) + " could not be deleted)";
        snapshots += ".";
    }
    return "The helper was disabled first, but some data could not be removed. " + snapshots +
           " You can retry from the Assistant menu, using Uninstall and Disable Tessarune.\n\n" + error;
}

void HelperUninstall::succeed(bool deleteSnapshots, Counts counts, const std::vector<std::string>& paths) {
    // Has to come before markUninstalled(), after which status reads are ignored.
    deps_.manager.refreshInstallState();
    // Before the alert: while it is up, nothing may bring the helper back.
    deps_.manager.markUninstalled(kDisabledReason);
    std::vector<std::string> busy;
    // Checked now and not when the list was made, so mounts the helper or the clean-up has since
    // removed are not reported as busy.
    for (const auto& p : paths)
        if (deps_.isMountPoint(p)) busy.push_back(p);
    const bool warn = !busy.empty() || (deleteSnapshots && counts.failed > 0);
    deps_.prompter.runModal(warn ? Prompter::Style::warning : Prompter::Style::informational, kSuccessMessage,
                            successText(deleteSnapshots, counts, busy), {"Quit Tessarune"});
    // Reached only when the alert has been closed, so the user has read the result before the
    // application quits.
    deps_.terminate();
}

void HelperUninstall::fail(bool deleteSnapshots, Counts counts, const Error& error) {
    deps_.manager.refreshInstallState();
    // Published before the monitor starts, so that its first ping can replace this reason with
    // what the helper really answers.
    deps_.manager.setOffline(kIncompleteReason);
    // Cleared before the alert opens; while it was set, confirmUninstall() would return at once
    // and a retry would do nothing.
    deps_.manager.setUninstalling(false);
    // The helper may still be registered; the monitor shows its real state.
    deps_.manager.startMonitoring();
    deps_.prompter.runModal(Prompter::Style::warning, kFailureMessage,
                            failureText(deleteSnapshots, counts, error.localizedDescription()), {"OK"});
}

}  // namespace tr::app
