// The command-line tool: every command as a method of one object that reads
// its words and returns the exit status. What the tool touches outside
// itself (the helper client, the volume listing, the two output streams, the
// terminal, standard input, diskutil) comes in through Environment, so the
// commands run the same in the executable and in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared/core/BuildInfo.hpp"
#include "shared/client/HelperClient.hpp"
#include "shared/core/Error.hpp"
#include "shared/mounts/SnapshotMountRecord.hpp"
#include "shared/volumes/APFSVolume.hpp"

namespace tr::cli {

using volumes::APFSVolume;
using protocol::SnapshotRecord;

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 64;
inline constexpr int kExitProtocol = 69;

// One version for one build: the helper and the application say the same.
inline constexpr const char* kToolVersion = build::kVersion;

struct Environment {
    client::HelperClient* client = nullptr;
    // The volumes with their containers' and devices' facts (the volume
    // table's sizes); the quick listing, when set, answers every other
    // command: the same volumes, names and mount points at a fraction of the
    // cost of asking diskutil.
    std::function<std::vector<APFSVolume>()> listVolumes;
    std::function<std::vector<APFSVolume>()> listVolumesQuickly;
    std::function<void(std::string_view)> writeOut;
    std::function<void(std::string_view)> writeErr;
    bool stderrIsTerminal = false;
    // One line of standard input without its line end; nothing at its end.
    // The echo of a terminal is already off when it is called for a secret.
    std::function<std::optional<std::string>(bool secret)> readLine;
    std::string diskutilPath;
    // Where users see snapshot mounts, and the folders there this user's
    // own mounts may be in (the root itself for root). Asked only when a
    // mount path is needed: it costs account look-ups. Unset: the root.
    std::string mountRoot;
    std::function<std::vector<std::string>()> mountFolders;
    // The snapshot mounts the helper made that are still there, from its
    // record of them, which outlives it, and those it keeps as of unknown
    // maker; the error of a record that is there but cannot be read.
    std::function<Result<SnapshotMountRecord::LivePaths>()> snapshotMountsMade;
    // True when the path is itself a mount point.
    std::function<bool(const std::string&)> isMountPoint;
    // True for a read-only snapshot mount at exactly that path.
    std::function<bool(const std::string&)> isSnapshotMount;
    // This executable and the installed tool the helper accepts; a copy
    // elsewhere (a build tree) is refused by the helper at connection time.
    std::string selfExecutable;
    std::string installedTool;
    // The installation's folder: where its helper script lies.
    std::string installPrefix;
    // The source commit of this build; empty when unknown.
    std::string buildCommit;
    // The one deadline of a listing over several volumes, in seconds.
    double listingDeadline = client::kListSnapshotsTimeout;

    // The real process: standard streams, the installed helper, this system.
    static Environment process(std::function<std::vector<APFSVolume>()> listVolumes,
                               std::function<std::vector<APFSVolume>()> listVolumesQuickly = {});
};

class CLI {
public:
    explicit CLI(Environment env);

    int run(const std::vector<std::string>& args);
    int report(const Error& error);
    void printWarning(const std::string& text);

    int version();
    int list(const std::vector<std::string>& args);
    int snapshot(const std::vector<std::string>& args);
    int destroy(const std::vector<std::string>& args);
    int create(const std::vector<std::string>& args);
    int hold(const std::vector<std::string>& args, bool protect);
    int holds(const std::vector<std::string>& args);
    int tag(const std::vector<std::string>& args);
    int tags(const std::vector<std::string>& args);
    int mount(const std::vector<std::string>& args);
    int unmount(const std::vector<std::string>& args);
    int diff(const std::vector<std::string>& args);
    int schedule(const std::vector<std::string>& args);
    int indexMode(const std::vector<std::string>& args);
    int email(const std::vector<std::string>& args);

    // Output helpers the commands share.
    void out(std::string_view text) { env_.writeOut(text); }
    void err(std::string_view text) { env_.writeErr(text); }
    void outLine(std::string_view text);
    void printTable(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows);

private:
    friend class SpinnerScope;

    client::HelperClient& helper() { return *env_.client; }
    std::vector<APFSVolume> volumes();
    std::vector<APFSVolume> detailedVolumes() { return env_.listVolumes(); }
    // Volumes sorted by lower-cased name, stable.
    std::vector<APFSVolume> volumesByName(std::vector<APFSVolume> list);
    Result<std::string> resolveSnapshotName(const std::string& ref, const std::string& volumeUUID);
    // The volumes a listing command covers: the operand's volume, or every
    // volume by name. Nothing after a selector error, which it has printed.
    std::optional<std::vector<APFSVolume>> listedVolumeSet(std::string_view command,
                                                           const std::vector<std::string>& args);
    // Without an operand a listing covers the volumes that can hold snapshots.
    static std::vector<APFSVolume> snapshotCapable(std::vector<APFSVolume> list);
    // Each volume's snapshots, all listed under one deadline. A volume whose
    // listing failed is left out with a warning; when every listing failed,
    // the first failure is reported and its status is the result.
    struct VolumeSnapshots {
        APFSVolume volume;
        std::vector<SnapshotRecord> snapshots;
    };
    std::variant<std::vector<VolumeSnapshots>, int> listEachVolume(const std::vector<APFSVolume>& set,
                                                                   bool includeSizes, std::string spinnerMessage);
    // Resolves "<volume>@<ref>" to its volume and snapshot, or the exit
    // status after it printed the usage error or reported the failure.
    struct ResolvedSnapshot {
        APFSVolume volume;
        protocol::SnapshotRecord snapshot;
    };
    std::variant<ResolvedSnapshot, int> resolveSnapshotOperand(std::string_view command, const std::string& operand,
                                                               const std::vector<APFSVolume>& listed);
    // The snapshot's mount in one of this user's folders, or, when none is
    // mounted, the path in the first of them.
    std::string snapshotMountPath(const APFSVolume& volume, uint64_t xid) const;

    int listSnapshotMounts();
    std::vector<std::vector<std::string>> listContainers(bool exactBytes);
    // One snapshot to delete; its XID when the listing showed it. A full own
    // name goes to the helper unlisted (`unlisted`): a listing of thousands
    // of snapshots would cost more than the deletion.
    struct DeleteTarget {
        protocol::SnapshotDeleteSpec spec;
        std::optional<uint64_t> xid;
        bool unlisted = false;
    };
    int destroySnapshots(std::vector<DeleteTarget> targets, const APFSVolume& volume);
    // Unlisted names the helper did not know: resolved through the listing
    // as any other reference (a label or display name may still match).
    int destroyResolvedByListing(const std::vector<std::string>& refs, const APFSVolume& volume);
    // With force, mounted targets are unmounted through the helper first; a
    // target whose mount stays is dropped from the batch with its error.
    int unmountBeforeDeletion(std::vector<DeleteTarget>& targets, const APFSVolume& volume);
    int scheduleShow(const std::vector<std::string>& args);
    int scheduleList();
    int scheduleSetEnabled(const std::vector<std::string>& args, bool enabled);
    int scheduleSet(const std::vector<std::string>& args);
    std::optional<APFSVolume> scheduleVolume(const std::vector<std::string>& args, const std::string& sub);
    // The low-space figures as applied to a volume of `volumeTotalBytes`
    // (0: size unknown, the figures as stored).
    void printSchedulePolicy(const SchedulePolicy& policy, const std::string& volumeName, int64_t volumeTotalBytes);
    int emailStatus();
    int emailSet(const std::vector<std::string>& args);
    int emailTest();

    Environment env_;
    // When the command began: the listing deadline counts from here, so
    // the protocol check's wait is part of it.
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    // The quick listing taken while the helper answered the protocol check;
    // it answers the command's first volumes() only.
    std::optional<std::vector<APFSVolume>> earlyVolumes_;
};

}  // namespace tr::cli
