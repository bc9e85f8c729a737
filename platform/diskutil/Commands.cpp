/*
 * Routes an argument list to the handler whose leading words match it, and implements the snapshot
 * listing itself. run() strips the matched words and passes on the rest, and each handler returns
 * an Outcome instead of printing. For snapshots, the volume name is split into device and
 * subvolume id, the device leads to a descriptor on its mounted file system, and the id picks the
 * snapshots to list there.
 */
#include "platform/diskutil/Commands.hpp"

#include <fcntl.h>
#include <plist/plist.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "shared/mounts/MountTable.hpp"
#include "platform/btrfs/Subvolumes.hpp"
#include "platform/diskutil/VolumeCommands.hpp"
#include "platform/diskutil/VolumeLifecycleCommands.hpp"
#include "shared/core/UniqueFd.hpp"

namespace tr::diskutil {
namespace {

const char* kUsage = "Usage: diskutil apfs listSnapshots -plist <volume>";

// A descriptor on a mounted btrfs file system whose first device is `device`.
UniqueFd openFileSystemOfDevice(const std::string& device) {
    // Several mounts can share one major and minor pair; the set lets just the first of them be
    // opened and queried.
    std::set<std::pair<unsigned, unsigned>> seen;
    for (auto& m : MountTable::read()) {
        if (m.fsType != "btrfs" || !seen.insert({m.major, m.minor}).second) continue;
        UniqueFd fd(::open(m.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) continue;
        btrfs::FileSystemFacts facts;
        // The match is on the name btrfs gives for the first device, so naming another device of a
        // multi-device file system finds nothing. Ownership of the descriptor moves to the caller.
        if (btrfs::fileSystemFacts(fd.get(), facts) == 0 && facts.firstDeviceName == device) return fd;
    }
    return UniqueFd();
}

struct PlistDeleter {
    void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};

}  // namespace

bool splitVolumeBSDName(const std::string& bsdName, std::string& device, unsigned long long& subvolumeID) {
    size_t end = bsdName.size();
    size_t i = end;
    while (i > 0 && bsdName[i - 1] >= '0' && bsdName[i - 1] <= '9') --i;
    // Rejects a name with no digits at the end, no 's' before them or no device before the 's'. At
    // most 19 digits are let through because any such number fits in 64 bits, so std::stoull below
    // cannot throw. "nvme0n1p2s5" stops at i = 10 and gives "nvme0n1p2" and 5.
    if (i == end || i < 2 || bsdName[i - 1] != 's' || end - i > 19) return false;
    device = bsdName.substr(0, i - 1);
    subvolumeID = std::stoull(bsdName.substr(i));
    return true;
}

Outcome listSnapshots(const std::string& bsdName) {
    std::string device;
    unsigned long long id = 0;
    if (!splitVolumeBSDName(bsdName, device, id)) return failure("Could not find disk: " + bsdName);
    auto fd = openFileSystemOfDevice(device);
    if (!fd) return failure("Could not find disk: " + bsdName);
    std::vector<btrfs::Snapshot> snaps;
    if (int e = btrfs::listSnapshots(fd.get(), id, snaps))
        return failure("Could not list the snapshots of " + bsdName + ": " + std::strerror(e));

    // Owns the whole tree: freeing the root frees what was attached to it. The array belongs to
    // nobody until it is set in the root, so no return may come in between.
    std::unique_ptr<void, PlistDeleter> root(plist_new_dict());
    plist_t array = plist_new_array();
    for (auto& s : snaps) {
        plist_t entry = plist_new_dict();
        plist_dict_set_item(entry, "SnapshotName", plist_new_string(s.name.c_str()));
        plist_dict_set_item(entry, "SnapshotXID", plist_new_uint(s.xid));
        plist_array_append_item(array, entry);
    }
    plist_dict_set_item(static_cast<plist_t>(root.get()), "Snapshots", array);
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(static_cast<plist_t>(root.get()), &bin, &length);
    if (!bin) return failure("Could not encode the snapshot list");
    Outcome o;
    // A binary property list can hold zero bytes, so the length is needed here.
    o.out.assign(bin, length);
    plist_to_bin_free(bin);
    return o;
}

Outcome run(const std::vector<std::string>& args) {
    using Handler = std::function<Outcome(const std::vector<std::string>&)>;
    // Keyed by the leading words of a sub-command.
    static const std::map<std::vector<std::string>, Handler> commands = {
        {{"apfs", "listSnapshots", "-plist"},
         [](const std::vector<std::string>& rest) {
             return rest.size() == 1 ? listSnapshots(rest[0]) : failure(kUsage);
         }},
        {{"apfs", "list", "-plist"},
         [](const std::vector<std::string>& rest) { return rest.empty() ? listContainers() : failure(kUsage); }},
        {{"info", "-plist"},
         [](const std::vector<std::string>& rest) { return rest.size() == 1 ? info(rest[0]) : failure(kUsage); }},
        {{"apfs", "addVolume"}, addVolume}, {{"mount"}, mountVolume}, {{"unmount"}, unmountVolume},
    };
    // No key is a prefix of another, so the order of the map does not affect the choice. A new key
    // must keep this true. The size test keeps std::equal from reading past the end of short
    // arguments.
    for (auto& [words, handler] : commands) {
        if (args.size() >= words.size() && std::equal(words.begin(), words.end(), args.begin()))
            return handler(std::vector<std::string>(args.begin() + static_cast<long>(words.size()), args.end()));
    }
    return failure(kUsage);
}

}  // namespace tr::diskutil
