// A real btrfs volume for tests: a sparse image on a loop device, the top
// level mounted at <dir>/top and one subvolume "vol" mounted at <dir>/vol.
// Construction throws when loop devices or btrfs are missing, so a test that
// needs one fails loudly instead of skipping. Everything is torn down in the
// destructor, on every path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/TempDir.hpp"

namespace tr::testing {

class BtrfsFixture {
public:
    struct Options {
        uint64_t imageBytes = 512ull << 20;
        std::string label = "trtest";
        std::string subvolume = "vol";
        bool enableQuotas = false;
    };
    BtrfsFixture();
    explicit BtrfsFixture(Options options);
    ~BtrfsFixture();
    BtrfsFixture(const BtrfsFixture&) = delete;
    BtrfsFixture& operator=(const BtrfsFixture&) = delete;

    const std::string& directory() const { return dir_.path(); }
    const std::string& loopDevice() const { return loop_; }   // /dev/loopN
    std::string loopName() const;                            // loopN
    const std::string& topLevel() const { return top_; }     // top-level subvolume mount
    const std::string& volume() const { return vol_; }       // the subvolume mount
    const std::string& fsUUID() const { return fsUUID_; }
    std::string subvolumeUUID() const;                        // upper case
    uint64_t subvolumeID() const;

    // Turns quotas on (as the option does) and waits for their first scan.
    void enableQuotas();
    // Mounts another subvolume (created if missing) as a volume of its own.
    std::string mountSubvolume(const std::string& name);
    // Unmounts a path this fixture mounted or that lies below its directory.
    void forget(const std::string& mountPoint);

private:
    TempDir dir_;
    std::string image_, loop_, top_, vol_, fsUUID_;
    std::vector<std::string> mounts_;
    void teardown() noexcept;
};

// A lazily unmounted file system, or a udev probe, can hold a loop device
// for a moment after losetup -d: waits (10 s at most) until the kernel has
// let go of `loop` (/dev/loopN or loopN), so no run leaks loop devices.
void waitUntilDetached(const std::string& loop);

// The lines of /proc/self/mountinfo for the fixture's subvolume mount,
// written to `path` (a volume list cut to the fixture); returns `path`.
std::string fixtureMountTable(const BtrfsFixture& volume, const std::string& path);

}  // namespace tr::testing
