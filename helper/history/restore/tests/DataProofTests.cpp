// What proves that a snapshot's copy holds a live file's data, on a real
// btrfs volume: each row writes the file, snapshots the volume, changes the
// file or not, and asks the proof.
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "helper/history/restore/DataProof.hpp"
#include "shared/core/UniqueFd.hpp"
#include "tests/support/BtrfsFixture.hpp"

namespace tr::history {
namespace {

using testing::BtrfsFixture;
using testing::runChecked;

// Writes data from offset 0 in a single call. The default O_TRUNC empties the file first; flags of
// 0 overwrite it in place, so the length stays when data is as long as before. Without sync the
// bytes may still be only in the page cache when this returns.
void writeData(const std::string& path, const std::string& data, bool sync, int flags = O_TRUNC) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644));
    // A failed ASSERT leaves only this helper; the test that called it runs on and fails at the
    // end.
    ASSERT_TRUE(fd) << path;
    ASSERT_EQ(::pwrite(fd.get(), data.data(), data.size(), 0), ssize_t(data.size()));
    if (sync) {
        ASSERT_EQ(::fsync(fd.get()), 0);
    }
}

TEST(DataProof, WhatTheDataProves) {
    BtrfsFixture volume;
    const std::string big(1 << 20, 'A'), other(1 << 20, 'B');
    struct Case {
        const char* what;
        std::function<void(const std::string&)> before;  // the file as the snapshot finds it
        std::function<void(const std::string&)> after;   // then, in the live file
        DataProof expected;
        ByteComparison comparison = ByteComparison::small;
        bool stopped = false;  // a cancel came before the comparison ended
    };
    const auto keep = [](const std::string&) {};
    // The property goes on the empty file because it governs only data written afterwards. The
    // second writeData truncates the same inode, so the setting holds for the 2 MiB that follow.
    const auto compressed = [&](const std::string& path) {
        writeData(path, "", false);
        runChecked({"btrfs", "property", "set", path, "compression", "zstd"});
        writeData(path, big + big, true);
    };
    // Reserves 2 MiB, which also sets the file's length, but writes only the first 1 MiB. The
    // second half is an unwritten extent that reads as zeros, so the row's later write of big +
    // big changes content in that half alone.
    const auto preallocated = [&](const std::string& path) {
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd) << path;
        ASSERT_EQ(::fallocate(fd.get(), 0, 0, 2 << 20), 0);
        ASSERT_EQ(::pwrite(fd.get(), big.data(), big.size(), 0), ssize_t(big.size()));
        ASSERT_EQ(::fsync(fd.get()), 0);
    };
    // Rows that stop after expected use ByteComparison::small and no cancel. The row overwritten
    // with the same bytes still expects differs: for a 1 MiB file under that setting, equal
    // content is not what counts.
    const Case cases[] = {
        {"an untouched file", [&](auto& p) { writeData(p, big, true); }, keep, DataProof::holds},
        {"a file whose dirty data the snapshot wrote out", [&](auto& p) { writeData(p, big, false); }, keep,
         DataProof::holds},
        {"a file overwritten with as many bytes, not yet on disk", [&](auto& p) { writeData(p, big, true); },
         [&](auto& p) { writeData(p, other, false, 0); }, DataProof::differs},
        {"a file overwritten with the same bytes", [&](auto& p) { writeData(p, big, true); },
         [&](auto& p) { writeData(p, big, true, 0); }, DataProof::differs},
        {"a file that grew", [&](auto& p) { writeData(p, big, true); },
         [&](auto& p) { writeData(p, big + "x", false); }, DataProof::differs},
        {"a small file kept in the metadata", [&](auto& p) { writeData(p, "small", true); }, keep, DataProof::holds},
        {"a small file rewritten with other bytes", [&](auto& p) { writeData(p, "small", true); },
         [&](auto& p) { writeData(p, "SMALL", false); }, DataProof::differs},
        {"an empty file", [&](auto& p) { writeData(p, "", true); }, keep, DataProof::holds},
        {"a large compressed file", compressed, keep, DataProof::unprovable},
        {"a large compressed file compared whole", compressed, keep, DataProof::holds, ByteComparison::whole},
        {"a large compressed file rewritten, compared whole", compressed,
         [&](auto& p) { writeData(p, big + other, false, 0); }, DataProof::differs, ByteComparison::whole},
        {"a preallocated file half written, compared whole", preallocated,
         [&](auto& p) { writeData(p, big + big, false, 0); }, DataProof::differs, ByteComparison::whole},
        {"a large compressed file compared whole, stopped", compressed, keep, DataProof::unprovable,
         ByteComparison::whole, true},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Reads row before the next line increments it, so f0 goes with s0 and no two rows share a
        // file or a snapshot.
        const std::string name = "f" + std::to_string(row);
        const std::string snapshot = volume.topLevel() + "/s" + std::to_string(row++);
        c.before(volume.volume() + "/" + name);
        // Has to stand between before and after: the read-only snapshot then keeps the file as
        // before left it, while after reaches the live file alone.
        runChecked({"btrfs", "subvolume", "snapshot", "-r", volume.volume(), snapshot});
        c.after(volume.volume() + "/" + name);
        UniqueFd live(::open((volume.volume() + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
        UniqueFd copy(::open((snapshot + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(live && copy);
        // Answers the same on every call, so the stopped row is cancelled from the first time the
        // proof asks.
        const auto stop = [&] { return c.stopped; };
        EXPECT_EQ(proveCopyHoldsData(live.get(), copy.get(), c.comparison, stop), c.expected);
    }
}

}  // namespace
}  // namespace tr::history
