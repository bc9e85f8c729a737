// A history manager over a real btrfs volume in a temporary state root, with
// snapshots taken of a small tree that changes between them in every way a
// comparison tells apart.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/stores/tests/StoreTestSupport.hpp"
#include "shared/core/Paths.hpp"
#include "shared/diff/DiffResult.hpp"
#include "shared/logs/ActivityLog.hpp"
#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::history::testing {

namespace fs = std::filesystem;

class ComparisonTest : public stores::testing::LoggedStateRootTest {
public:
    void SetUp() override {
        LoggedStateRootTest::SetUp();
        ActivityLog::resetForTesting();
        auto info = apfs::APFSManager::volumeInfo(fx.subvolumeUUID());
        ASSERT_TRUE(info) << info.error().description;
        volume = *info;
        auto made = SnapshotHistoryManager::create(apfs::APFSManager());
        ASSERT_TRUE(made) << made.error().description;
        manager = *made;
    }
    void TearDown() override {
        if (manager) manager->onVolumeQueue(volume.uuid, [] {});
        manager.reset();
        LoggedStateRootTest::TearDown();
    }

    std::string at(const std::string& relative) const { return fx.volume() + "/" + relative; }
    void write(const std::string& relative, const std::string& content) {
        fs::create_directories(fs::path(at(relative)).parent_path());
        tr::testing::writeFile(at(relative), content);
    }

    // A snapshot of the volume as it is now.
    SnapshotRecord take(const std::string& label) {
        auto name = apfs::APFSManager().createSnapshot(volume, label, SnapshotNameInfo::Kind::manual(),
                                                       Date::fromUnix(1765000000 + int64_t(++taken_)));
        EXPECT_TRUE(name) << name.error().description;
        auto listed = apfs::APFSManager().listSnapshots(volume);
        EXPECT_TRUE(listed);
        for (const auto& s : *listed)
            if (s.name == *name) return s;
        ADD_FAILURE() << "snapshot not listed: " << *name;
        return {};
    }

    // Three states: the second modifies, adds, deletes, moves and replaces;
    // the third adds one file.
    std::vector<SnapshotRecord> threeStates() {
        write("docs/a.txt", "one");
        write("c.txt", "gone soon");
        write("d.txt", "moves");
        write("f.txt", "replaced");
        std::vector<SnapshotRecord> out{take("s1")};
        write("docs/a.txt", "one, longer now");
        write("b.txt", "new");
        fs::remove(at("c.txt"));
        fs::rename(at("d.txt"), at("docs/e.txt"));
        fs::remove(at("f.txt"));
        write("f.txt", "another object");
        out.push_back(take("s2"));
        write("g.txt", "third");
        out.push_back(take("s3"));
        return out;
    }

    void registerPending(const SnapshotRecord& s) {
        manager->store().registerPendingSnapshot(volume.uuid, s.xid, s.name, s.createdAt);
    }
    // Registered and indexed, in XID order.
    void index(const std::vector<SnapshotRecord>& snapshots) {
        for (const auto& s : snapshots) registerPending(s);
        auto done = manager->indexOnVolumeQueue(volume, true);
        ASSERT_TRUE(done) << done.error().description;
    }
    bool ready(const SnapshotRecord& s) { return manager->store().isReady(volume.uuid, s.xid); }
    // Waits for the work queued on the volume's queue (adoption runs there).
    void settle() { manager->onVolumeQueue(volume.uuid, [] {}); }

    SnapshotHistoryManager::Comparison diff(const SnapshotRecord& a, const SnapshotRecord& b, bool tree = false,
                                            bool full = false) {
        auto c = manager->diff(volume, a.xid, a.name, b.xid, b.name, tree, full);
        EXPECT_TRUE(c) << c.error().description;
        return c ? std::move(*c) : SnapshotHistoryManager::Comparison{};
    }
    std::vector<DiffResult::Row> rows(const SnapshotHistoryManager::Comparison& c) {
        return DiffResult::from(c.output, {}, volume.uuid, 0, 0).rows;
    }
    // Details of the activity records of one kind, in order.
    std::vector<std::string> activityDetails(HelperEvent::Kind kind) {
        std::vector<std::string> out;
        for (const auto& e : ActivityLog::readSince(std::nullopt).events)
            if (e.kind == kind) out.push_back(e.detail);
        return out;
    }

    tr::testing::BtrfsFixture fx;
    apfs::VolumeInfo volume;
    std::shared_ptr<SnapshotHistoryManager> manager;

private:
    int taken_ = 0;
};

}  // namespace tr::history::testing
