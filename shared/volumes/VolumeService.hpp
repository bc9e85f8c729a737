// The volume inventory: the mounted volumes as APFSVolume records, sorted by
// name. The quick listing reads only the mount table, the file systems and
// sysfs; the detailed listing also asks our diskutil for container and
// per-device facts and keeps them for 60 seconds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/core/Date.hpp"
#include "shared/volumes/APFSVolume.hpp"
#include "shared/volumes/MountedVolumes.hpp"

namespace tr::volumes {

struct VolumeEncryptionMeta {
    bool isEncrypted = false;
    bool isFileVault = false;
    bool isLocked = false;
};

struct APFSContainerInfo {
    int64_t total = 0;
    int64_t free = 0;
    std::map<std::string, int64_t> volumeUsage;
    int visibleVolumeCount = 0;
    std::map<std::string, VolumeEncryptionMeta> volumeMeta;
};

// The space of a mounted file system as every listing reports it.
struct SpaceFigures {
    int64_t totalBytes = 0;
    int64_t availableBytes = 0;
    int64_t usedBytes = 0;
    uint64_t fileSystemID = 0;  // f_fsid: which file system was measured
    // The quota figures (volumeUsedBytes) of the asked volumes of this file
    // system, by BSD name, read with the statistics; none while quotas are off.
    std::map<std::string, int64_t> quotaUsedBytes;
    bool operator==(const SpaceFigures&) const = default;
};

struct DiskutilInfoSummary {
    std::optional<std::string> busProtocol;
    bool isEncryptedThisVolume = false;
};

class VolumeService {
public:
    struct ProcessOutput {
        int32_t status = 0;
        std::string standardOutput;
    };
    using Runner = std::function<ProcessOutput(const std::string& path, const std::vector<std::string>& arguments,
                                               double deadline, size_t outputLimit)>;

    static VolumeService& shared();
    // Tests name their diskutil, runner, mount table and clock.
    VolumeService(std::string diskutilPath, Runner runner, std::string mountInfoPath = "/proc/self/mountinfo",
                  std::function<Date()> now = Date::now);

    // A volume whose space reading failed is listed with `figuresUnread`. A
    // mount table that cannot be read lists the last listing's volumes, each
    // unread: a failed read is no table without mounts.
    std::vector<APFSVolume> listVolumes(bool detailed, bool forceRefresh);

    // The file system's own statistics of the volume at `mountPath` (one
    // statfs, cheap enough for a poll), and in the same reading the quota
    // figures of the volumes named in `quotaVolumes` (BSD names) that lie on
    // that file system, from sysfs; none when the statistics cannot be read.
    static std::optional<SpaceFigures> spaceFigures(const std::string& mountPath,
                                                    const std::vector<std::string>& quotaVolumes = {});
    // spaceFigures within `deadline`: the reading runs on a thread of its
    // own, at most one per mount path, so a mount that never answers holds
    // up neither the caller nor another mount's reading. A caller who asks
    // while a reading of that path runs waits for that reading, within its
    // own deadline, and gets its answer. Late (none, and `late` set) when
    // the reading has not answered by the caller's deadline.
    static std::optional<SpaceFigures> spaceFiguresWithin(const std::string& mountPath, double deadline, bool& late);
    static constexpr double kSpaceReadingDeadlineSeconds = 2;
    // Listings read each mount's space within this many seconds, and mark a
    // volume whose reading is late (`figuresLate`). Unset (the default): each
    // reading is waited for, since a helper or a tool that sizes from the
    // figures must not take a late 0 for a size.
    void setSpaceReadingDeadline(std::optional<double> seconds) { spaceReadingDeadline_ = seconds; }

    // Whether the btrfs file system mounted at `mountPath` has quotas off
    // (a look at its sysfs folder, cheap enough for a poll); none when it
    // cannot be told. Blocking: a gone mount may hang it.
    static std::optional<bool> quotasOff(const std::string& mountPath);

    // Where the mounted volumes come from, when not a fresh read of the mount
    // table: trune shares one inventory with its in-process diskutil.
    void setInventory(std::function<std::vector<MountedVolume>()> inventory) { inventory_ = std::move(inventory); }

    // Parsers of diskutil's property lists (exposed for tests).
    static std::optional<DiskutilInfoSummary> parseInfoSummary(const std::string& plist);
    static std::map<std::string, APFSContainerInfo> parseContainerFacts(const std::string& plist);
    static std::string volumeTypeName(const std::optional<std::string>& role, const std::string& fileSystemKind);

    static constexpr double kFactsLifetimeSeconds = 60;

private:
    using InfoMap = std::map<std::string, std::optional<DiskutilInfoSummary>>;
    struct DiskutilFacts {
        std::map<std::string, APFSContainerInfo> containers;
        InfoMap info;
        Date takenAt;
        std::vector<std::string> signature;
    };

    std::pair<std::map<std::string, APFSContainerInfo>, InfoMap> diskutilFacts(
        const std::vector<std::string>& devices, const std::vector<std::string>& signature, bool forceRefresh);
    std::optional<DiskutilInfoSummary> diskutilInfoSummary(const std::string& device);
    std::map<std::string, APFSContainerInfo> apfsContainerFacts();

    const std::string diskutilPath_;
    const Runner runner_;
    const std::string mountInfoPath_;
    const std::function<Date()> now_;
    std::function<std::vector<MountedVolume>()> inventory_;
    std::optional<double> spaceReadingDeadline_;
    std::mutex candidatesLock_;
    std::vector<MountedVolume> lastCandidates_;
    std::mutex factsLock_;
    std::optional<DiskutilFacts> facts_;
};

}  // namespace tr::volumes
