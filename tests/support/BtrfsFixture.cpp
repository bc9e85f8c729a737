/*
 * Builds a real btrfs file system on a loop device and takes it apart again. The constructor
 * formats an image, attaches it, mounts the top level, creates the subvolume through that mount
 * and then mounts it separately; later steps depend on the earlier ones. Teardown goes the other
 * way, unmounting before it detaches the loop device, and also serves a constructor that fails
 * halfway.
 */
#include "tests/support/BtrfsFixture.hpp"

#include "shared/mounts/MountTable.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tr::testing {
namespace {

// Tool output ends in a newline, which would otherwise become part of a device path or UUID.
// Leading blanks stay.
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

void requireTool(const std::string& tool) {
    // `command` is built into the shell, hence the sh -c. The name is pasted in unquoted and must
    // be a plain word.
    auto r = run({"sh", "-c", "command -v " + tool});
    if (r.status != 0)
        throw std::runtime_error("btrfs fixture: '" + tool + "' is missing; install btrfs-progs and util-linux");
}

}  // namespace

// Unmounts every mount at or below `dir`, deepest first. Mount points come
// unescaped from the one mountinfo parser: a folder named with a space is
// written "\040" in the kernel's table.
void unmountAllBelow(const std::string& dir) {
    std::vector<std::string> points;
    // The added slash keeps a sibling out: for /tmp/a, /tmp/a/top matches and /tmp/ab does not.
    for (const auto& entry : MountTable::read("/proc/self/mountinfo"))
        if (entry.mountPoint == dir || entry.mountPoint.rfind(dir + "/", 0) == 0) points.push_back(entry.mountPoint);
    // A nested mount point has a longer path than its parent, so sorting by length puts children
    // first; a parent with mounts below it is busy.
    std::sort(points.begin(), points.end(), [](auto& a, auto& b) { return a.size() > b.size(); });
    for (auto& p : points) {
        // A busy mount is detached lazily: it leaves the tree now, but the file system lives on
        // until its last user is gone.
        if (::umount2(p.c_str(), 0) != 0) ::umount2(p.c_str(), MNT_DETACH);
    }
}

BtrfsFixture::BtrfsFixture() : BtrfsFixture(Options{}) {}

BtrfsFixture::BtrfsFixture(Options options) : dir_("tessarune-btrfs") {
    try {
        if (::geteuid() != 0) throw std::runtime_error("btrfs fixture: tests must run as root (loop devices, mount)");
        requireTool("mkfs.btrfs");
        requireTool("losetup");
        requireTool("btrfs");
        image_ = dir_.file("image.btrfs");
        // Sets the size without writing data, so the image takes up disk space just as blocks are
        // used.
        runChecked({"truncate", "-s", std::to_string(options.imageBytes), image_});
        runChecked({"mkfs.btrfs", "-q", "-f", "-L", options.label, image_});
        // Finding and attaching in one command lets losetup choose the device. From here on a
        // filled loop_ tells teardown that there is something to detach.
        loop_ = trim(runChecked({"losetup", "--find", "--show", image_}));
        top_ = dir_.file("top");
        vol_ = dir_.file(options.subvolume);
        std::filesystem::create_directories(top_);
        std::filesystem::create_directories(vol_);
        // Id 5 is btrfs's top-level subvolume, from which the other subvolumes can be created and
        // reached.
        runChecked({"mount", "-t", "btrfs", "-o", "subvolid=5", loop_, top_});
        mounts_.push_back(top_);
        runChecked({"btrfs", "-q", "subvolume", "create", top_ + "/" + options.subvolume});
        runChecked({"mount", "-t", "btrfs", "-o", "subvol=/" + options.subvolume, loop_, vol_});
        mounts_.push_back(vol_);
        if (options.enableQuotas) enableQuotas();
        // Probe the device itself: the blkid cache answers for a loop device
        // name it saw in the last seconds without looking again, and under
        // parallel tests that name was just another fixture's file system.
        fsUUID_ = trim(runChecked({"blkid", "-p", "-s", "UUID", "-o", "value", loop_}));
    } catch (...) {
        // No destructor runs for an object whose constructor threw, so the steps already done are
        // undone here.
        teardown();
        throw;
    }
}

BtrfsFixture::~BtrfsFixture() { teardown(); }

void BtrfsFixture::enableQuotas() {
    runChecked({"btrfs", "quota", "enable", top_});
    // Enabling quotas starts a scan; -W waits for it without starting another. Usage figures read
    // earlier could be incomplete.
    runChecked({"btrfs", "quota", "rescan", "-W", top_});
}

void waitUntilDetached(const std::string& loop) {
    // The kernel shows this file while the loop device has a backing file. For /dev/loop3 the path
    // is /sys/block/loop3/loop/backing_file; a bare loop3 gives the same, as npos + 1 is 0.
    std::string backing = "/sys/block/" + loop.substr(loop.rfind('/') + 1) + "/loop/backing_file";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::access(backing.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void BtrfsFixture::teardown() noexcept {
    try {
        unmountAllBelow(dir_.path());
        if (!loop_.empty()) {
            run({"losetup", "-d", loop_});
            waitUntilDetached(loop_);
        }
        // Makes a second teardown skip the detach, since the kernel may have given that device to
        // someone else by then.
        loop_.clear();
    } catch (...) {
    }
}

std::string BtrfsFixture::loopName() const { return loop_.substr(loop_.rfind('/') + 1); }

static std::string showField(const std::string& path, const std::string& key) {
    auto out = runChecked({"btrfs", "subvolume", "show", path});
    std::istringstream ss(out);
    std::string line;
    while (std::getline(ss, line)) {
        // The key may match anywhere in a line, so "UUID" also fits "Parent UUID:". The first
        // match wins, and btrfs prints the subvolume's own UUID ahead of those.
        auto pos = line.find(key + ":");
        if (pos != std::string::npos) {
            std::string v = line.substr(pos + key.size() + 1);
            v.erase(0, v.find_first_not_of(" \t"));
            return trim(v);
        }
    }
    throw std::runtime_error("btrfs subvolume show: no " + key);
}

std::string BtrfsFixture::subvolumeUUID() const {
    std::string u = showField(vol_, "UUID");
    std::transform(u.begin(), u.end(), u.begin(), ::toupper);
    return u;
}

uint64_t BtrfsFixture::subvolumeID() const { return std::stoull(showField(vol_, "Subvolume ID")); }

std::string BtrfsFixture::mountSubvolume(const std::string& name) {
    std::string sub = top_ + "/" + name;
    if (!std::filesystem::exists(sub)) runChecked({"btrfs", "-q", "subvolume", "create", sub});
    // The prefix keeps this mount apart from the fixture's own: "vol" would be mounted at mnt-vol
    // beside vol.
    std::string mp = dir_.file("mnt-" + name);
    std::filesystem::create_directories(mp);
    runChecked({"mount", "-t", "btrfs", "-o", "subvol=/" + name, loop_, mp});
    mounts_.push_back(mp);
    return mp;
}

void BtrfsFixture::forget(const std::string& mountPoint) { unmountAllBelow(mountPoint); }

std::string fixtureMountTable(const BtrfsFixture& volume, const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::ofstream out(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string f, mountPoint;
        // The fifth field of a mountinfo line is the mount point, so that is what remains after
        // the loop.
        for (int i = 0; i < 5 && fields >> f; ++i) mountPoint = f;
        if (mountPoint == volume.volume()) out << line << "\n";
    }
    return path;
}

}  // namespace tr::testing
