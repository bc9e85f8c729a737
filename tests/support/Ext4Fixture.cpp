/*
 * Formats a 64 MiB image as ext4, attaches it to a loop device and mounts it, then undoes this in
 * reverse order. The device is attached before the try block, so a failed mount or UUID query has
 * to detach it there.
 */
#include "tests/support/Ext4Fixture.hpp"

#include <sys/mount.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace tr::testing {

namespace {
void trimLineEnd(std::string& s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
}
}  // namespace

Ext4Fixture::Ext4Fixture(const std::string& label) {
    image_ = dir_.file("ext4.img");
    runChecked({"truncate", "-s", "64M", image_});
    runChecked({"mkfs.ext4", "-q", "-L", label, image_});
    loop_ = runChecked({"losetup", "--find", "--show", image_});
    trimLineEnd(loop_);
    mountPoint_ = dir_.file("mnt");
    std::filesystem::create_directory(mountPoint_);
    try {
        runChecked({"mount", loop_, mountPoint_});
        // -p reads the device itself and bypasses blkid's cache.
        uuid_ = runChecked({"blkid", "-p", "-s", "UUID", "-o", "value", loop_});
        trimLineEnd(uuid_);
    } catch (...) {
        ::umount2(mountPoint_.c_str(), MNT_DETACH);
        run({"losetup", "-d", loop_});
        throw;
    }
}

Ext4Fixture::~Ext4Fixture() {
    ::umount2(mountPoint_.c_str(), MNT_DETACH);
    // Comes after the unmount, because a mounted file system holds the device.
    run({"losetup", "-d", loop_});
}

std::string Ext4Fixture::uuid() const {
    std::string u = uuid_;
    std::transform(u.begin(), u.end(), u.begin(), [](unsigned char c) { return std::toupper(c); });
    return u;
}

}  // namespace tr::testing
