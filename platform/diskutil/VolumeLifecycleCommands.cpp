/*
 * Creates, mounts and unmounts btrfs subvolumes as volumes. Nothing is kept between commands: the
 * mount table says which devices carry a mounted btrfs file system, and creating or mounting needs
 * such a mount to exist already. addVolume() checks its arguments first, then creates the
 * subvolume at the top level, sets the quota and mounts the result. mountVolume() uses the top
 * level just to find a default directory name, and both share mountSubvolume() for the mount
 * itself.
 */
#include "platform/diskutil/VolumeLifecycleCommands.hpp"

#include <btrfsutil.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/btrfs/SnapshotCalls.hpp"
#include "shared/core/Paths.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/mounts/MountTable.hpp"

namespace tr::diskutil {

namespace {

Outcome fail(const std::string& message) { return Outcome{1, "", message + "\n"}; }

// The name is appended to "/dev/", so slashes and dots must not get in. "dm-0" passes; "../sda"
// and "Sda" do not.
bool isDeviceName(const std::string& s) {
    if (s.empty() || !(s[0] >= 'a' && s[0] <= 'z')) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
    return true;
}

// Accepts a single directory entry name. A NUL is refused because c_str() would end the name
// there, and the system would see a shorter one than the messages show.
bool isComponent(const std::string& s) {
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos && s.find('\0') == std::string::npos;
}

// Compares the source as the mount table spells it, so a file system mounted under another device
// path is not found.
std::vector<MountEntry> btrfsMountsOf(const std::string& device) {
    std::vector<MountEntry> out;
    for (auto& e : MountTable::read())
        if (e.fsType == "btrfs" && e.source == "/dev/" + device) out.push_back(e);
    return out;
}

// An existing entry counts as success. Only the last component is created, so the parent must
// exist; on failure errno is left for the caller's message.
bool makeDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
    return false;
}

// The top level of the file system, mounted for the time of one command
// when no mount shows it.
class TopLevel {
public:
    // Prefers a mount that already shows the root of the file system and otherwise makes a private
    // one. A constructor cannot return an error, so on failure path() stays empty and callers must
    // test it.
    explicit TopLevel(const std::string& device) {
        for (auto& e : btrfsMountsOf(device))
            if (e.root == "/") {
                path_ = e.mountPoint;
                return;
            }
        std::string base = paths::runDirectory();
        ::mkdir(base.c_str(), 0755);
        // mkdtemp replaces the X's in place, so it needs the writable buffer.
        std::string temp = base + "/diskutil-XXXXXX";
        if (!::mkdtemp(temp.data())) return;
        // 5 is the fixed id of the top-level subvolume in btrfs. Naming it matters because a plain
        // mount would show the default subvolume, which can be a different one.
        if (::mount(("/dev/" + device).c_str(), temp.c_str(), "btrfs", MS_NOSUID | MS_NODEV, "subvolid=5") != 0) {
            ::rmdir(temp.c_str());
            return;
        }
        path_ = temp;
        // Set only once the mount has succeeded, so the destructor never unmounts a mount it
        // merely borrowed.
        temporary_ = true;
    }
    // MNT_DETACH takes the mount out of the tree at once even if something still uses it, which
    // lets the directory be removed right after.
    ~TopLevel() {
        if (!temporary_) return;
        ::umount2(path_.c_str(), MNT_DETACH);
        ::rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool temporary_ = false;
};

Outcome mountSubvolume(const std::string& device, unsigned long long id, const std::string& mountpoint) {
    if (!makeDirectory(mountpoint)) return fail("Could not create " + mountpoint + ": " + std::strerror(errno));
    // The id selects the subvolume, so volumes of one device can be mounted side by side at
    // different places.
    const std::string options = "subvolid=" + std::to_string(id);
    if (::mount(("/dev/" + device).c_str(), mountpoint.c_str(), "btrfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        return fail("Mount of " + device + "s" + std::to_string(id) + " at " + mountpoint + " failed: " +
                    std::strerror(errno));
    return Outcome{0, "Volume " + device + "s" + std::to_string(id) + " mounted at " + mountpoint + "\n", ""};
}

}  // namespace

std::optional<unsigned long long> parseSize(const std::string& text) {
    size_t i = 0;
    unsigned long long value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        // The bound leaves room for one more digit: the largest value let through is
        // 1844674407370955160, and ten times that plus 9 still fits in 64 bits.
        if (value > (~0ull - 9) / 10) return std::nullopt;
        value = value * 10 + static_cast<unsigned long long>(text[i++] - '0');
    }
    if (i == 0) return std::nullopt;
    std::string unit = text.substr(i);
    // Drops the B from a two-letter unit, so "GB" reads as "G". A lone "B" stays and is refused by
    // the switch, and "GiB" is refused for its length.
    if (!unit.empty() && (unit.back() == 'B' || unit.back() == 'b') && unit.size() == 2) unit.pop_back();
    if (unit.empty()) return value;
    if (unit.size() != 1) return std::nullopt;
    int shift = 0;
    switch (unit[0]) {
        case 'K': case 'k': shift = 10; break;
        case 'M': case 'm': shift = 20; break;
        case 'G': case 'g': shift = 30; break;
        case 'T': case 't': shift = 40; break;
        default: return std::nullopt;
    }
    // Checks before shifting that no set bit would be lost. With T the largest accepted number is
    // 16777215. "2t" gives 2 << 40 = 2199023255552.
    if (value > (~0ull >> shift)) return std::nullopt;
    return value << shift;
}

Outcome addVolume(const std::vector<std::string>& args) {
    if (args.size() < 3) return fail("Usage: diskutil apfs addVolume <container> <APFS|APFSX> <name> [options]");
    const std::string& container = args[0];
    const std::string& format = args[1];
    const std::string& name = args[2];
    std::optional<std::string> quota, mountpoint;
    for (size_t i = 3; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Consumes the argument after the option by advancing the loop's own index, so the value
        // is not read as an option next. It gives nothing when the option comes last.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        if (a == "-stdinpassphrase")
            return fail("btrfs has no per-volume encryption, so an encrypted volume cannot be created.");
        // The hint is read past and not used further; it is accepted only so that its value is not
        // taken for an unknown option.
        if (a == "-passphraseHint") {
            if (!value()) return fail("-passphraseHint needs a value");
        } else if (a == "-reserve") {
            return fail("btrfs cannot reserve space for a single volume, so a reserve cannot be set.");
        } else if (a == "-quota") {
            quota = value();
            if (!quota) return fail("-quota needs a value");
        } else if (a == "-mountpoint") {
            mountpoint = value();
            if (!mountpoint) return fail("-mountpoint needs a value");
        } else {
            return fail("Unknown option " + a);
        }
    }
    if (format == "APFS")
        return fail("btrfs volumes are always case-sensitive, so a case-insensitive volume cannot be created.");
    if (format != "APFSX") return fail("Unknown format " + format);
    if (!isDeviceName(container)) return fail("Invalid container " + container);
    if (!isComponent(name)) return fail("Invalid volume name");
    if (mountpoint && (mountpoint->empty() || mountpoint->front() != '/')) return fail("Invalid mount point");
    std::optional<unsigned long long> limit;
    // The quota is parsed before anything is created, so a malformed one leaves no subvolume
    // behind.
    if (quota) {
        limit = parseSize(*quota);
        if (!limit) return fail("Invalid quota " + *quota);
    }
    if (btrfsMountsOf(container).empty()) return fail("No mounted btrfs file system on " + container);

    // Declared before the descriptors so that it is destroyed after them: they are closed by the
    // time a temporary mount is detached.
    TopLevel top(container);
    if (top.path().empty()) return fail("Could not reach the top level of " + container);
    UniqueFd topFd(::open(top.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!topFd) return fail("Could not open the top level of " + container + ": " + std::strerror(errno));
    struct stat existing {};
    // AT_SYMLINK_NOFOLLOW makes a dangling symbolic link count as an existing name too.
    if (::fstatat(topFd.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
        return fail("A volume named " + name + " already exists on " + container);
    if (auto e = btrfs_util_create_subvolume_fd(topFd.get(), name.c_str(), 0, nullptr, nullptr); e != BTRFS_UTIL_OK)
        return fail(std::string("Could not create the volume: ") + btrfs_util_strerror(e));
    UniqueFd volumeFd(::openat(topFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    uint64_t id = 0;
    if (!volumeFd || btrfs_util_subvolume_id_fd(volumeFd.get(), &id) != BTRFS_UTIL_OK)
        return fail("Created " + name + " but could not read its subvolume id");
    const std::string bsd = container + "s" + std::to_string(id);
    std::string out = "Created new btrfs volume " + bsd + "\n";
    if (limit) {
        struct btrfs_ioctl_qgroup_limit_args limitArgs {};
        limitArgs.qgroupid = 0;  // the subvolume's own quota group
        // The limit is on referenced bytes, that is, all data reachable from the subvolume,
        // including what it shares with others.
        limitArgs.lim.flags = BTRFS_QGROUP_LIMIT_MAX_RFER;
        limitArgs.lim.max_rfer = *limit;
        if (::ioctl(volumeFd.get(), BTRFS_IOC_QGROUP_LIMIT, &limitArgs) != 0) {
            // Saved first, because deleting the subvolume may change errno. The deletion undoes
            // the creation, so a volume that was asked for with a quota is not left without one.
            const int err = errno;
            btrfs_util_delete_subvolume_fd(topFd.get(), name.c_str(), 0);
            if (err == ENOTCONN || err == ENOENT || err == EINVAL)
                return fail("Quotas are not enabled on this btrfs file system, so a quota cannot be set.");
            return fail(std::string("Could not set the quota: ") + std::strerror(err));
        }
    }
    volumeFd.reset();
    const std::string target = mountpoint ? *mountpoint : paths::userMountsDirectory() + "/" + name;
    if (!mountpoint) ::mkdir(paths::userMountsDirectory().c_str(), 0755);
    auto mounted = mountSubvolume(container, id, target);
    // The subvolume is kept when its mount fails; the output still names it, next to the error and
    // a status of 1.
    if (mounted.status != 0) return Outcome{1, out, mounted.err};
    return Outcome{0, out + mounted.out, ""};
}

Outcome mountVolume(const std::vector<std::string>& args) {
    std::optional<std::string> mountpoint;
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        // As the last argument, -mountPoint has no value and falls through to the rest, so
        // together with a volume name it ends in the usage message.
        if (args[i] == "-mountPoint" && i + 1 < args.size()) mountpoint = args[++i];
        else rest.push_back(args[i]);
    }
    if (rest.size() != 1) return fail("Usage: diskutil mount [-mountPoint path] <volume>");
    std::string device;
    unsigned long long id = 0;
    if (!splitVolumeBSDName(rest[0], device, id)) return fail("Unable to find disk for " + rest[0]);
    if (btrfsMountsOf(device).empty()) return fail("No mounted btrfs file system on " + device);
    std::string target;
    if (mountpoint) {
        target = *mountpoint;
    } else {
        // The default place is named after the subvolume's last component.
        std::string name = rest[0];
        // Lives only in this block, so a temporary mount is gone before the volume itself is
        // mounted. If the top level or the path cannot be had, the BSD name stays as the directory
        // name.
        TopLevel top(device);
        if (!top.path().empty()) {
            UniqueFd fd(::open(top.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            char* path = nullptr;
            if (fd && btrfs_util_subvolume_path_fd(fd.get(), id, &path) == BTRFS_UTIL_OK && path) {
                // The library allocates the path and the caller frees it, so it is copied first.
                std::string p(path);
                ::free(path);
                auto slash = p.find_last_of('/');
                // "backups/home" gives "home", and "home" stays as it is. An empty path keeps the
                // BSD name.
                if (!p.empty()) name = slash == std::string::npos ? p : p.substr(slash + 1);
            }
        }
        ::mkdir(paths::userMountsDirectory().c_str(), 0755);
        target = paths::userMountsDirectory() + "/" + name;
    }
    return mountSubvolume(device, id, target);
}

Outcome unmountVolume(const std::vector<std::string>& args) {
    if (args.size() != 1) return fail("Usage: diskutil unmount <volume>");
    std::string device;
    unsigned long long id = 0;
    if (!splitVolumeBSDName(args[0], device, id)) return fail("Unable to find disk for " + args[0]);
    int unmounted = 0;
    // Goes through a list taken before the first unmount, so changing the mount table does not
    // disturb the loop. A subvolume mounted at several places is unmounted from each, and the
    // first failure ends the command.
    for (auto& e : btrfsMountsOf(device)) {
        if (e.btrfsSubvolumeID() != id) continue;
        if (platform::unmount(e.mountPoint.c_str(), 0) != 0) {
            if (errno == EBUSY) return fail("Unmount of " + args[0] + " failed: at least one file is in use");
            return fail("Unmount of " + args[0] + " failed: " + std::strerror(errno));
        }
        ++unmounted;
    }
    if (unmounted == 0) return fail("Volume " + args[0] + " is not mounted");
    return Outcome{0, "Volume " + args[0] + " unmounted\n", ""};
}

}  // namespace tr::diskutil
