// The uninstall: asks, deletes the product's snapshots through the helper
// when the user wants that, has the helper unmount its mounts of other
// tools' snapshots, disables the login item, runs the privileged
// clean-up (which stops the helper before it deletes anything), removes
// this user's data and preferences, reports in one alert and quits. Runs
// on the GUI thread; the volume scan, the helper calls, the clean-up and
// the deletion of the user's folders block on the offloader.
#pragma once

#include <QObject>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/helper/HelperCalls.hpp"
#include "app/core/helper/HelperManager.hpp"
#include "app/core/settings/Preferences.hpp"
#include "shared/core/InstallationState.hpp"
#include "app/platform/LoginItemService.hpp"
#include "app/platform/Prompter.hpp"
#include "app/platform/ServiceManager.hpp"
#include "shared/core/Result.hpp"
#include "shared/protocol/SnapshotRecords.hpp"
#include "shared/volumes/APFSVolume.hpp"

namespace tr::app {

class HelperUninstall : public QObject {
    Q_OBJECT
public:
    using Snapshots = std::vector<protocol::SnapshotRecord>;
    using DeleteSpecs = std::vector<protocol::SnapshotDeleteSpec>;
    using Outcomes = std::vector<protocol::SnapshotNameOutcome>;
    using PathOutcomes = std::vector<protocol::SnapshotPathOutcome>;

    struct Dependencies {
        HelperManager& manager;
        ServiceManager& service;
        LoginItemService& loginItem;
        Prompter& prompter;
        Preferences& preferences;
        Offloader& offloader;
        // Blocking; run on the offloader.
        std::function<std::vector<volumes::APFSVolume>()> listVolumes;
        std::function<Result<Snapshots>(const std::string& volumeUUID)> listSnapshots;
        std::function<Result<Outcomes>(const DeleteSpecs&, const std::string& volumeUUID)> deleteSnapshots;
        std::function<std::vector<std::string>()> ownedMountPaths;  // empty: this process's mount table
        std::function<bool(const std::string&)> isMountPoint;        // empty: isStillMounted
        std::vector<std::string> userDataPaths;                      // empty: defaultUserDataPaths()
        std::function<void()> terminate;
        // Marked gone once the system's side is cleaned up, before this
        // user's folders go, so no writer brings them back.
        InstallationState* installation = nullptr;
        // The mounts the helper made that are still there, from its record
        // (SnapshotMountRecord), its mounts of other tools' snapshots among
        // them; empty: the record and this process's mount table.
        std::function<std::vector<std::string>()> helperMountPaths;
        // The helper's unmount, the call trune unmount makes. Blocking; run
        // on the offloader. Empty: no helper answers.
        std::function<Result<PathOutcomes>(const std::vector<std::string>&)> unmountSnapshots;
    };

    struct Counts {
        int deleted = 0, failed = 0;
    };

    explicit HelperUninstall(Dependencies deps, QObject* parent = nullptr);

    // The menu item: the questions, then the uninstall in the background.
    // `done` runs when the flow has ended (at once when cancelled).
    void confirmUninstall(std::function<void()> done = {});
    // False: keep, true: delete, nothing: cancelled.
    std::optional<bool> askToDeleteSnapshots();
    void uninstall(bool deleteSnapshots, std::vector<std::string> ownedMountPaths, std::function<void()> done = {});

    // $XDG_DATA_HOME/Tessarune, $XDG_CACHE_HOME/com.brambleoak.tessarune and
    // $XDG_CACHE_HOME/Tessarune (the preferences file goes with the domain).
    static std::vector<std::string> defaultUserDataPaths();
    // The product's snapshot mounts under the user mount root, now.
    static std::vector<std::string> productSnapshotMountPaths();
    // The mounts the helper's record names that are still there, now.
    static std::vector<std::string> defaultHelperMountPaths();
    // Whether the mount table has a mount at `path`: also one in another
    // user's folder, which this user may not enter.
    static bool isStillMounted(const std::string& path);

    // Texts of the result alerts.
    static std::string successText(bool deleteSnapshots, Counts counts, const std::vector<std::string>& busy);
    static std::string failureText(bool deleteSnapshots, Counts counts, const std::string& error);

private:
    // What the helper's side leaves for the rest of the run.
    struct HelperSteps {
        Counts counts;
        // Its mounts of other tools' snapshots, asked to be unmounted: all
        // but those it disowned (another tool's own, a look-alike).
        std::vector<std::string> helperMounts;
    };
    Counts deleteOwnSnapshots();
    std::vector<std::string> unmountHelperMounts();
    Status disableServices();
    // Runs on the offloader; the preferences go afterwards on the GUI thread.
    static Status removeUserFiles(const std::vector<std::string>& paths);
    // `paths`: the owned mounts and the helper's; those still mounted are named.
    void succeed(bool deleteSnapshots, Counts counts, const std::vector<std::string>& paths);
    void fail(bool deleteSnapshots, Counts counts, const Error& error);

    Dependencies deps_;
};

}  // namespace tr::app
