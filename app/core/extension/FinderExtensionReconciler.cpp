/*
 * Repairs the file manager extension through a chain of offloaded calls, each callback starting
 * the next step: register, enable, then probe until one answer is enabled or the probes run out. A
 * stored build string decides whether the chain runs after an update; reregisterAndEnable also
 * starts it directly. The flag isReconciling_ stays up for the whole chain and turns a second call
 * away, and each way out of the chain lowers it before calling done. The outcome stays readable in
 * lastFailure_.
 */
#include "app/core/extension/FinderExtensionReconciler.hpp"

#include "app/core/common/Task.hpp"
#include "shared/core/OSLog.hpp"

namespace tr::app {
namespace {
// Five probes have four pauses between them, so the last comes at least 4 * 600 = 2400 ms after
// the first.
constexpr int kProbes = 5;
constexpr auto kProbeSpacing = std::chrono::milliseconds(600);
}  // namespace

FinderExtensionReconciler::FinderExtensionReconciler(Dependencies deps, QObject* parent)
    : QObject(parent), deps_(std::move(deps)) {
    // The rest of the class calls deps_.log without checking it, and calling an empty
    // std::function throws.
    if (!deps_.log)
        deps_.log = [](bool isError, const std::string& line) {
            oslog::write("com.brambleoak.tessarune", "finderext", isError ? oslog::Level::error : oslog::Level::notice,
                         line);
        };
}

void FinderExtensionReconciler::setFailure(std::optional<std::string> f) {
    lastFailure_ = std::move(f);
    emit lastFailureChanged();
}

void FinderExtensionReconciler::setReconciling(bool v) {
    isReconciling_ = v;
    emit isReconcilingChanged();
}

void FinderExtensionReconciler::reconcileIfNeeded(bool hasCompletedOnboarding, std::function<void()> done) {
    if (!done) done = [] {};
    const std::string build = deps_.appBuild.empty() ? "0" : deps_.appBuild;
    if (deps_.preferences.stringValue(kReconciledBuildKey) == build) {
        done();
        return;
    }
    // Handed on as the repair's done, so the build is stored once the chain ends, even in failure:
    // a failed repair is not repeated for the same build. If the application quits midway, nothing
    // is stored and the next start tries again.
    auto record = [this, build, done] {
        deps_.preferences.setString(kReconciledBuildKey, build);
        done();
    };
    if (hasCompletedOnboarding)
        reregisterAndEnable(true, record);
    else
        record();
}

void FinderExtensionReconciler::reregisterAndEnable(bool notifyOnFailure, std::function<void()> done) {
    if (!done) done = [] {};
    // The second caller's done runs at once, while the first repair is still going, so done does
    // not mean that the extension is enabled.
    if (isReconciling_) {
        done();
        return;
    }
    setReconciling(true);
    auto path = deps_.registry.extensionPath();
    // This failure is shown through lastFailure_ alone; no notice is posted, even with
    // notifyOnFailure set.
    if (!path) {
        setFailure("The file manager extension is missing from the Tessarune installation.");
        deps_.log(true, "no extension at the expected path inside the installation");
        setReconciling(false);
        done();
        return;
    }
    auto& registry = deps_.registry;
    const std::string p = *path;
    deps_.offloader.call<int>(
        this, [&registry, p] { return registry.registerExtension(p); },
        [this, notifyOnFailure, done](int status) {
            // The exit status is logged and decides nothing. Enabling follows regardless and its
            // result is dropped too, as the probes settle the outcome.
            deps_.log(false, "extension registration exit=" + std::to_string(status));
            auto& registry = deps_.registry;
            deps_.offloader.call<int>(
                this, [&registry] { return registry.enableExtension(); },
                [this, notifyOnFailure, done](int) { probe(1, notifyOnFailure, false, done); });
        });
}

void FinderExtensionReconciler::probe(int asked, bool notifyOnFailure, bool sawDisabled, std::function<void()> done) {
    auto& registry = deps_.registry;
    deps_.offloader.call<std::optional<bool>>(
        this, [&registry] { return registry.probeEnabled(); },
        [this, asked, notifyOnFailure, sawDisabled, done](std::optional<bool> enabled) {
            if (enabled == std::optional<bool>(true)) {
                setFailure(std::nullopt);
                deps_.log(false, "finder extension re-registered and enabled");
                setReconciling(false);
                done();
                return;
            }
            // One "disabled" answer sticks for the remaining probes: false followed by four
            // undetermined answers still ends with disabled true, and so with a notice if one was
            // asked for.
            const bool disabled = sawDisabled || enabled == std::optional<bool>(false);
            if (asked < kProbes) {
                Task::make()->pause(deps_.clock, kProbeSpacing, this, [this, asked, notifyOnFailure, disabled, done] {
                    probe(asked + 1, notifyOnFailure, disabled, done);
                });
                return;
            }
            setFailure("Tessarune could not re-enable its file manager extension automatically.");
            deps_.log(false, "finder extension still not enabled after re-registration");
            // Undetermined throughout means no file manager here takes our
            // extension (no Nautilus): nothing was lost that a user could turn back on.
            if (notifyOnFailure && disabled) {
                InboxPost notice;
                notice.title = "File manager menu needs re-enabling";
                notice.message =
                    "Tessarune's file manager extension did not survive the update. Open Settings, General to turn it back "
                    "on. Snapshots and restores are unaffected.";
                notice.category = NotificationCategory::info;
                notice.dedupeKey = "finderExtensionDisabled";
                deps_.inbox.post(notice);
            }
            // Lowered before done, so that done may start another repair without being turned
            // away.
            setReconciling(false);
            done();
        });
}

void FinderExtensionReconciler::restartFinder(const std::string& user) {
    auto& registry = deps_.registry;
    deps_.offloader.run([&registry, user] { registry.restartFileManager(user); });
}

}  // namespace tr::app
