/*
 * Joins the mounted volumes with device facts, space figures and, in a detailed listing, the
 * diskutil tool's answers, giving one record per volume. The tool answers in property lists, which
 * are parsed into maps keyed by device name, so a missing answer leaves a record's defaults in
 * place. One lock guards the cached answers and another the last readable mount table, and neither
 * is held while a tool or a file system is read. Space readings with a deadline run on detached
 * threads shared by mount path. The inventory source and the deadline are plain fields, to be set
 * before other threads start listing.
 */
#include "shared/volumes/VolumeService.hpp"

#include <plist/plist.h>
#include <fcntl.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <set>
#include <system_error>
#include <thread>

#include "platform/btrfs/Subvolumes.hpp"
#include "shared/core/Paths.hpp"
#include "shared/core/ReadFile.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/runtime/BoundedProcessRunner.hpp"
#include "shared/volumes/BlockDevices.hpp"
#include "shared/volumes/MountedVolumes.hpp"

namespace tr::volumes {
namespace {

constexpr size_t kOutputLimit = 8 * 1024 * 1024;

// Frees the whole tree from its root. Nodes reached through plist_dict_get_item and
// plist_array_get_item belong to that tree, so they are not freed on their own and must not
// outlive the root's holder.
struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Empty, oversized or unparsable data gives an empty holder. The length is checked first because
// libplist takes 32 bits, and the cast would otherwise cut a larger size short.
PlistPtr parsePlist(const std::string& data) {
    plist_t root = nullptr;
    if (!data.empty() && data.size() < UINT32_MAX)
        plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
    return PlistPtr(root);
}

// A missing key arrives as a null node and gives none, as does a node of another type. libplist
// hands out an allocated copy of the text, hence the free.
std::optional<std::string> stringValue(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* s = nullptr;
    plist_get_string_val(node, &s);
    if (!s) return std::nullopt;
    std::string out(s);
    std::free(s);
    return out;
}

std::optional<int64_t> numberValue(plist_t node) {
    if (!node) return std::nullopt;
    switch (plist_get_node_type(node)) {
        case PLIST_UINT: {
            uint64_t v = 0;
            plist_get_uint_val(node, &v);
            return static_cast<int64_t>(v);  // negative integers arrive as their two's complement
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return static_cast<int64_t>(d);
        }
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return b ? 1 : 0;
        }
        default:
            return std::nullopt;
    }
}

// A missing key or a text node counts as false, so an absent flag and a false one read alike.
bool truthValue(plist_t node) { return numberValue(node).value_or(0) != 0; }

// "Data", "Backup" by the case-insensitive order; ties keep discovery order.
bool nameLess(const std::string& a, const std::string& b) {
    // The bytes are taken as unsigned char because std::tolower is undefined for negative values,
    // which non-ASCII bytes are where char is signed.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) < std::tolower(y);
    });
}

VolumeService::ProcessOutput runBounded(const std::string& path, const std::vector<std::string>& args, double deadline,
                                        size_t limit) {
    // No input: an empty standard input, so the tool never reads ours.
    auto out = runtime::BoundedProcessRunner::run(path, args, std::string(), deadline, limit);
    return VolumeService::ProcessOutput{out.status, std::move(out.stdoutData)};
}

}  // namespace

VolumeService& VolumeService::shared() {
    // Built once at first use, which the language makes thread-safe, and never deleted, so a
    // thread still listing while the program exits keeps a valid service.
    static auto* service =
        new VolumeService(paths::installPrefix() + "/libexec/" + paths::kDiskutilName, runBounded, paths::mountInfo());
    return *service;
}

VolumeService::VolumeService(std::string diskutilPath, Runner runner, std::string mountInfoPath,
                             std::function<Date()> now)
    : diskutilPath_(std::move(diskutilPath)),
      // No runner named: run the tool as the shared service does.
      runner_(runner ? std::move(runner) : Runner(runBounded)),
      mountInfoPath_(std::move(mountInfoPath)),
      now_(std::move(now)) {}

// The kind decides before the role: "ext4" gives "ext4 Volume" whatever the role. An empty kind is
// treated as btrfs, and a missing or unlisted role gives plain "btrfs Volume".
std::string VolumeService::volumeTypeName(const std::optional<std::string>& role, const std::string& kind) {
    // Other file systems cannot hold snapshots: their kind says so.
    if (!kind.empty() && kind != "btrfs") return kind + " Volume";
    if (!role) return "btrfs Volume";
    std::string r = *role;
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
    // The keys must be lower case, since the role is lowered before the lookup: "DATA" finds
    // "data".
    static const std::map<std::string, std::string> names = {
        {"data", "btrfs Data Volume"},       {"system", "btrfs System Volume"}, {"preboot", "btrfs Preboot Volume"},
        {"recovery", "btrfs Recovery Volume"}, {"vm", "btrfs VM Volume"},       {"update", "btrfs Update Volume"},
        {"xart", "btrfs xART Volume"},       {"hardware", "btrfs Hardware Volume"}};
    auto it = names.find(r);
    return it == names.end() ? "btrfs Volume" : it->second;
}

std::optional<DiskutilInfoSummary> VolumeService::parseInfoSummary(const std::string& data) {
    auto root = parsePlist(data);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
    DiskutilInfoSummary s;
    auto bus = stringValue(plist_dict_get_item(root.get(), "BusProtocol"));
    // "Disk Image" is dropped here so that diskutil's word alone does not remove a volume:
    // listVolumes then asks BlockDevices::busKind, and skips the volume only if that says so.
    if (bus && !bus->empty() && *bus != "Disk Image") s.busProtocol = bus;
    s.isEncryptedThisVolume = truthValue(plist_dict_get_item(root.get(), "EncryptionThisVolumeProper"));
    return s;
}

// Maps each container's reference to its figures. Data that is no dictionary, or has no array of
// containers, gives an empty map.
std::map<std::string, APFSContainerInfo> VolumeService::parseContainerFacts(const std::string& data) {
    static const std::set<std::string> hiddenRoles = {"iSCPreboot", "xART", "Hardware"};
    std::map<std::string, APFSContainerInfo> out;
    auto root = parsePlist(data);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return out;
    plist_t containers = plist_dict_get_item(root.get(), "Containers");
    if (!containers || plist_get_node_type(containers) != PLIST_ARRAY) return out;
    const uint32_t n = plist_array_get_size(containers);
    // Checked before anything is stored: one entry of the wrong type discards the whole answer,
    // not just that entry. Malformed volumes further down are only skipped one by one.
    for (uint32_t i = 0; i < n; ++i)
        if (plist_get_node_type(plist_array_get_item(containers, i)) != PLIST_DICT) return out;
    for (uint32_t i = 0; i < n; ++i) {
        plist_t c = plist_array_get_item(containers, i);
        auto reference = stringValue(plist_dict_get_item(c, "ContainerReference"));
        if (!reference) continue;
        APFSContainerInfo info;
        // A missing capacity reads as 0, unlike a volume's own usage below, which is left out.
        info.total = numberValue(plist_dict_get_item(c, "CapacityCeiling")).value_or(0);
        info.free = numberValue(plist_dict_get_item(c, "CapacityFree")).value_or(0);
        plist_t volumes = plist_dict_get_item(c, "Volumes");
        uint32_t count = volumes && plist_get_node_type(volumes) == PLIST_ARRAY ? plist_array_get_size(volumes) : 0;
        for (uint32_t k = 0; k < count; ++k) {
            plist_t v = plist_array_get_item(volumes, k);
            if (plist_get_node_type(v) != PLIST_DICT) continue;
            auto device = stringValue(plist_dict_get_item(v, "DeviceIdentifier"));
            // Without an identifier the volume has no key to be found by, and it is not counted as
            // visible either.
            if (!device) continue;
            // Without quotas btrfs cannot tell a volume's own bytes: the key is
            // left out, and an unmeasured figure must not read as 0.
            if (auto used = numberValue(plist_dict_get_item(v, "CapacityInUse"))) info.volumeUsage[*device] = *used;
            info.volumeMeta[*device] = VolumeEncryptionMeta{truthValue(plist_dict_get_item(v, "Encryption")),
                                                            truthValue(plist_dict_get_item(v, "FileVault")),
                                                            truthValue(plist_dict_get_item(v, "Locked"))};
            // One hidden role is enough, matched with exact case. A hidden volume keeps its usage
            // and flags and only drops out of the count: of two volumes, one with "xART", both add
            // to the used bytes while the count is 1.
            bool hidden = false;
            plist_t roles = plist_dict_get_item(v, "Roles");
            uint32_t rc = roles && plist_get_node_type(roles) == PLIST_ARRAY ? plist_array_get_size(roles) : 0;
            for (uint32_t r = 0; r < rc; ++r)
                if (auto role = stringValue(plist_array_get_item(roles, r)); role && hiddenRoles.count(*role))
                    hidden = true;
            if (!hidden) ++info.visibleVolumeCount;
        }
        // Should a reference appear twice, the later container replaces the earlier one.
        out[*reference] = std::move(info);
    }
    return out;
}

// An empty name, a failed run and an unreadable answer all give none, and the listing then falls
// back on what BlockDevices knows.
std::optional<DiskutilInfoSummary> VolumeService::diskutilInfoSummary(const std::string& device) {
    if (device.empty()) return std::nullopt;
    auto out = runner_(diskutilPath_, {"info", "-plist", device}, 15, kOutputLimit);
    if (out.status != 0) return std::nullopt;
    return parseInfoSummary(out.standardOutput);
}

// A failed run gives an empty map, so the listing shows each volume as alone in its container.
std::map<std::string, APFSContainerInfo> VolumeService::apfsContainerFacts() {
    auto out = runner_(diskutilPath_, {"apfs", "list", "-plist"}, 20, kOutputLimit);
    if (out.status != 0) return {};
    return parseContainerFacts(out.standardOutput);
}

std::pair<std::map<std::string, APFSContainerInfo>, VolumeService::InfoMap> VolumeService::diskutilFacts(
    const std::vector<std::string>& devices, const std::vector<std::string>& signature, bool forceRefresh) {
    std::optional<DiskutilFacts> cached;
    {
        std::lock_guard guard(factsLock_);
        // Copied out so that the tool runs below happen without the lock. Two callers may
        // therefore both ask diskutil, and the one that stores last wins.
        cached = facts_;
    }
    // Taken before the tool runs, so their duration counts towards the age: after runs of 5
    // seconds the answers are reused for 55 more, not 60.
    const Date now = now_();
    // The signature must match as a whole, so a volume mounted, unmounted or moved to another path
    // makes every answer be asked afresh.
    if (!forceRefresh && cached && cached->signature == signature &&
        now.sinceReferenceDate - cached->takenAt.sinceReferenceDate < kFactsLifetimeSeconds) {
        bool grown = false;
        for (auto& d : devices) {
            if (cached->info.count(d)) continue;
            cached->info[d] = diskutilInfoSummary(d);  // an absent summary is remembered too
            grown = true;
        }
        if (grown) {
            std::lock_guard guard(factsLock_);
            // Keeps the old time, so adding a device does not lengthen the life of the older
            // answers.
            facts_ = DiskutilFacts{cached->containers, cached->info, cached->takenAt, signature};
        }
        return {cached->containers, cached->info};
    }
    auto containers = apfsContainerFacts();
    InfoMap info;
    for (auto& d : devices) info[d] = diskutilInfoSummary(d);
    {
        std::lock_guard guard(factsLock_);
        facts_ = DiskutilFacts{containers, info, now, signature};
    }
    return {std::move(containers), std::move(info)};
}

// Blocks for as long as the mount takes to answer. Only a failed statvfs gives none; trouble with
// the quota part just leaves names out of the quota map.
std::optional<SpaceFigures> VolumeService::spaceFigures(const std::string& mountPath,
                                                       const std::vector<std::string>& quotaVolumes) {
    struct statvfs sv {};
    if (::statvfs(mountPath.c_str(), &sv) != 0) return std::nullopt;
    SpaceFigures f;
    // statvfs counts in units of f_frsize: 1000 blocks of 4096 make 4096000 bytes. For the used
    // figure below, free blocks are capped at the total because the counts are unsigned: 100
    // blocks with 120 free would wrap round, and give 0 instead.
    f.totalBytes = static_cast<int64_t>(sv.f_blocks * sv.f_frsize);
    f.availableBytes = static_cast<int64_t>(sv.f_bavail * sv.f_frsize);
    // Used is df's figure (blocks less free blocks), not total less
    // available: on btrfs the available count also leaves out the
    // unallocated metadata reserve, which would show a nearly empty volume
    // several times fuller than it is.
    f.usedBytes = static_cast<int64_t>((sv.f_blocks - std::min(sv.f_bfree, sv.f_blocks)) * sv.f_frsize);
    f.fileSystemID = static_cast<uint64_t>(sv.f_fsid);
    if (quotaVolumes.empty()) return f;
    UniqueFd fd(::open(mountPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    btrfs::FileSystemFacts fs;
    // A mount of another kind ends here with its statistics intact.
    if (!fd || btrfs::fileSystemFacts(fd.get(), fs) != 0) return f;
    const std::string uuid = btrfs::formatUUID(fs.fsid);
    for (const auto& name : quotaVolumes) {
        // Only this file system's volumes: another one's group numbers mean other subvolumes.
        const auto id = subvolumeIDOf(name);
        if (!id || containerKey(name) != fs.firstDeviceName) continue;
        // An unreadable quota figure leaves the name out, so that it cannot be taken for a volume
        // of 0 bytes.
        if (auto bytes = BlockDevices::btrfsReferencedBytes(uuid, *id)) f.quotaUsedBytes[name] = *bytes;
    }
    return f;
}

std::optional<SpaceFigures> VolumeService::spaceFiguresWithin(const std::string& mountPath, double deadline,
                                                             bool& late) {
    struct Reading {
        std::mutex lock;
        std::condition_variable answered;
        bool done = false;
        bool started = true;  // false: no thread could be had, so nothing was read
        std::optional<SpaceFigures> figures;
    };
    // The readings still running, by mount path: a hung one is never
    // started twice, so each hung mount holds one thread, not one per listing.
    // Never destroyed: a hung reading may end while the program exits.
    static auto& runningLock = *new std::mutex;
    // Shared ownership lets a reading outlive its entry here: a waiter still needs it after finish
    // has erased it, and the thread after every waiter has given up.
    static auto& running = *new std::map<std::string, std::shared_ptr<Reading>>;
    // Removes the entry before publishing the answer, so a caller who comes later starts a fresh
    // reading instead of getting an old one. The two locks are taken one after the other, never
    // together. The path is captured by value because the thread can outlive this call.
    auto finish = [mountPath](Reading& reading, std::optional<SpaceFigures> figures, bool started) {
        {
            std::lock_guard guard(runningLock);
            if (auto it = running.find(mountPath); it != running.end() && it->second.get() == &reading)
                running.erase(it);
        }
        std::lock_guard guard(reading.lock);
        reading.figures = std::move(figures);
        reading.started = started;
        reading.done = true;
        reading.answered.notify_all();
    };
    late = false;
    std::shared_ptr<Reading> reading;
    bool joined = false;
    {
        // Lookup and insertion share one hold of the lock; otherwise two callers could both find
        // nothing and start two threads for one path.
        std::lock_guard guard(runningLock);
        if (auto it = running.find(mountPath); it != running.end()) {
            // A caller who asks while a reading runs waits for that reading.
            reading = it->second;
            joined = true;
        } else {
            reading = std::make_shared<Reading>();
            running[mountPath] = reading;
        }
    }
    if (!joined) {
        try {
            std::thread([reading, mountPath, finish] {
                std::optional<SpaceFigures> figures;
                try {
                    // No quota names are passed, so figures read within a deadline carry no quota
                    // figures.
                    figures = spaceFigures(mountPath);
                } catch (...) {
                    // Unread, and every waiter still answered.
                }
                finish(*reading, std::move(figures), true);
            }).detach();
        } catch (const std::system_error&) {
            // The entry is already in the map, and others may have joined it, so it must be
            // removed and its waiters woken even though no thread runs.
            finish(*reading, std::nullopt, false);
        }
    }
    // The condition is tested before sleeping and after each wake, so an answer that came early is
    // not missed. Each caller's time runs from its own wait: joining a reading already 1.5 seconds
    // old with a deadline of 2 still allows 2 more.
    std::unique_lock guard(reading->lock);
    if (!reading->answered.wait_for(guard, std::chrono::duration<double>(deadline), [&] { return reading->done; }) ||
        !reading->started) {
        late = true;
        return std::nullopt;
    }
    // Copied, not moved, since other waiters may read the same answer. None here means the
    // statistics failed in time, which the listing marks as unread, not late.
    return reading->figures;
}

// The UUID is asked of the mounted folder itself, as it names the file system whose quotas are
// looked up. A mount that is not btrfs gives none.
std::optional<bool> VolumeService::quotasOff(const std::string& mountPath) {
    UniqueFd fd(::open(mountPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    btrfs::FileSystemFacts fs;
    if (btrfs::fileSystemFacts(fd.get(), fs) != 0) return std::nullopt;
    return !BlockDevices::btrfsQuotasOn(btrfs::formatUUID(fs.fsid));
}

std::vector<APFSVolume> VolumeService::listVolumes(bool detailed, bool forceRefresh) {
    // The inventory, our diskutil's answers and the records below all read
    // the mount table and the devices' sysfs facts: once each per listing.
    KernelReadScope reads;
    std::vector<MountedVolume> candidates;
    bool tableUnread = false;
    // A supplied inventory is taken as it is, even when empty, and does not replace the remembered
    // candidates.
    if (inventory_) {
        candidates = inventory_();
    } else if (auto read = readMountedVolumes(mountInfoPath_)) {
        candidates = std::move(*read);
        std::lock_guard guard(candidatesLock_);
        lastCandidates_ = candidates;
    } else {
        // An unreadable table is no table without mounts: the last listing's
        // volumes stay, and since their mounts cannot be told, their figures
        // are not read.
        std::lock_guard guard(candidatesLock_);
        // Empty until a table has been read once, so a first listing that cannot read it shows no
        // volumes.
        candidates = lastCandidates_;
        tableUnread = true;
    }

    std::map<std::string, APFSContainerInfo> containers;
    InfoMap info;
    if (detailed) {
        std::vector<std::string> signature, devices;
        for (auto& c : candidates) {
            signature.push_back(c.bsdName + "|" + c.mountPath);
            devices.push_back(c.bsdName);
        }
        // Sorted so that the same mounts in another order still match the cached signature.
        std::sort(signature.begin(), signature.end());
        std::tie(containers, info) = diskutilFacts(devices, signature, forceRefresh);
    }

    std::vector<APFSVolume> records;
    for (auto& c : candidates) {
        // The bus comes from diskutil in a detailed listing, then from BlockDevices, then
        // "Unknown". A quick listing starts at the second step.
        std::optional<std::string> bus;
        if (detailed)
            if (auto it = info.find(c.bsdName); it != info.end() && it->second) bus = it->second->busProtocol;
        if (!bus) bus = BlockDevices::busKind(c.device);
        if (!bus) bus = "Unknown";
        // Skipped before the space reading, so a disk image's mount is never measured here.
        if (*bus == "Disk Image") continue;

        APFSVolume v;
        v.id = c.uuid;
        v.name = c.name.value_or(btrfs::kUntitledVolumeName);
        v.bsdName = c.bsdName;
        v.container = c.device;
        v.mountPath = c.mountPath;
        v.role = std::nullopt;
        v.fileSystemKind = c.fileSystemKind;
        v.isAPFSData = v.supportsSnapshots();  // no roles on btrfs; other kinds hold no snapshots
        v.isProtected = false;                  // no content-protection mount flag on Linux
        // The first test keeps other kinds from being looked up by a container UUID that only
        // btrfs volumes have.
        v.quotasOff = v.supportsSnapshots() && !BlockDevices::btrfsQuotasOn(c.containerUUID);
        // One hung mount must not hold up the listing or the other volumes.
        bool late = false;
        // Stays none with late false when the table was unread, which marks the volume as unread
        // below.
        std::optional<SpaceFigures> read;
        if (!tableUnread)
            read = spaceReadingDeadline_ ? spaceFiguresWithin(c.mountPath, *spaceReadingDeadline_, late)
                                         : spaceFigures(c.mountPath);
        v.figuresLate = late;
        v.figuresUnread = !read && !late;
        // Late and unread volumes get zeros; the two flags above tell these from measured sizes.
        const auto space = read.value_or(SpaceFigures{});
        v.totalBytes = space.totalBytes;
        v.availableBytes = space.availableBytes;
        v.usedBytes = space.usedBytes;
        v.fileSystemID = space.fileSystemID;
        v.deviceName = BlockDevices::model(c.device);
        v.connectionBus = bus;
        v.isInternal = !BlockDevices::isRemovable(c.device);
        v.volumeType = volumeTypeName(v.role, c.fileSystemKind);
        auto key = c.device;
        if (auto it = containers.find(key); it != containers.end()) {
            const auto& container = it->second;
            if (auto u = container.volumeUsage.find(c.bsdName); u != container.volumeUsage.end())
                v.ownUsedBytes = u->second;
            // With usages of 30, 50 and 20, the volume using 30 gets 70 for the others. If its own
            // usage is unmeasured, the whole sum counts as theirs. With no usage known at all, the
            // field is left alone.
            if (!container.volumeUsage.empty()) {
                int64_t sum = 0;
                for (auto& [_, bytes] : container.volumeUsage) sum += bytes;
                v.otherVolumesUsedBytes = std::max<int64_t>(sum - v.ownUsedBytes.value_or(0), 0);
            }
            if (auto m = container.volumeMeta.find(c.bsdName); m != container.volumeMeta.end()) {
                v.isFileVault = m->second.isFileVault;
                v.isLocked = m->second.isLocked;
            }
            v.containerVolumeCount = container.visibleVolumeCount;
        } else {
            v.containerVolumeCount = 1;  // a device that no container lists stands alone
        }
        // This flag comes from the device's own answer, while the FileVault and lock states come
        // from the container list. A quick listing has neither source.
        if (auto it = info.find(c.bsdName); it != info.end() && it->second)
            v.isEncrypted = it->second->isEncryptedThisVolume;
        records.push_back(std::move(v));
    }
    // Sorted by the name shown, so unnamed volumes stand together under their placeholder.
    std::stable_sort(records.begin(), records.end(),
                     [](const APFSVolume& a, const APFSVolume& b) { return nameLess(a.name, b.name); });
    return records;
}

}  // namespace tr::volumes
