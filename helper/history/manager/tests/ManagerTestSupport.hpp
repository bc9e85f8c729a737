// A history manager on a real btrfs volume for one test: a fresh state root
// (so the database, the mount folders and the power-supply tree are the
// test's own), a fake clock for the timers, the helper log captured, and
// the progress pushes recorded.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "helper/apfs/APFSManager.hpp"
#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/stores/tests/StoreTestSupport.hpp"
#include "shared/core/Paths.hpp"
#include "shared/logs/ActivityLog.hpp"
#include "shared/runtime/FakeClock.hpp"
#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::history::testing {

struct Progress {
    std::string volumeUUID;
    uint64_t xid = 0;
    std::string phase;
    int64_t files = 0;
};

class ManagerTest : public stores::testing::LoggedStateRootTest {
public:
    void SetUp() override {
        LoggedStateRootTest::SetUp();
        ActivityLog::resetForTesting();
        auto info = apfs::APFSManager::volumeInfo(fx.subvolumeUUID());
        ASSERT_TRUE(info.ok()) << info.error().description;
        volume = *info;
        ASSERT_TRUE(open());
    }

    void TearDown() override {
        if (manager) {
            manager->stopTimers();
            manager->timerQueue->sync([] {});
            // Index work the test left queued pushes progress into this
            // fixture's list: it must end before the fixture does.
            std::promise<void> drained;
            manager->drainQueues([&drained] { drained.set_value(); });
            drained.get_future().wait();
            manager->progressPushQueue->sync([] {});
        }
        manager.reset();
        tr::testing::unmountAllBelow(root_.path());
        ActivityLog::resetForTesting();
        LoggedStateRootTest::TearDown();
    }

    // Opens a manager on the test's volume (the inventory holds it alone).
    bool open() {
        SnapshotHistoryManager::Options options;
        options.clock = &clock;
        options.listVolumes = [this] {
            return std::vector<SnapshotHistoryManager::InventoryVolume>{{volume.uuid, volume.name, std::nullopt}};
        };
        options.beforeStaleMountSweep = [this] {
            if (beforeStaleMountSweep) beforeStaleMountSweep();
        };
        auto made = SnapshotHistoryManager::create(apfs::APFSManager(), options);
        if (!made.ok()) {
            ADD_FAILURE() << made.error().description;
            return false;
        }
        manager = *made;
        manager->setProgressReporter([this](const std::string& uuid, uint64_t xid, const std::string& phase,
                                            int64_t files) {
            std::lock_guard lock(progressLock);
            progress.push_back({uuid, xid, phase, files});
        });
        return true;
    }

    // Runs inside the manager's stale index mount sweep (see Options).
    std::function<void()> beforeStaleMountSweep;

    SnapshotHistoryStore& store() { return manager->store(); }

    // A snapshot of the test volume, as the listing reports it.
    SnapshotRecord snapshot(const std::string& label) {
        auto name = layer.createSnapshot(volume, label, SnapshotNameInfo::Kind::manual(), Date::now());
        EXPECT_TRUE(name.ok()) << name.error().description;
        return listed(*name);
    }
    // A snapshot another tool made: a read-only snapshot outside the store.
    SnapshotRecord foreignSnapshot(const std::string& name) {
        tr::testing::runChecked({"btrfs", "-q", "subvolume", "snapshot", "-r", fx.volume(), fx.topLevel() + "/" + name});
        return listed(name);
    }
    SnapshotRecord listed(const std::string& name) {
        auto all = layer.listSnapshots(volume);
        EXPECT_TRUE(all.ok());
        for (const auto& s : *all)
            if (s.name == name) return s;
        ADD_FAILURE() << "no snapshot " << name;
        return {};
    }
    // Deleted behind the helper's back.
    void deleteBehindBack(const SnapshotRecord& s) {
        tr::testing::runChecked(
            {"btrfs", "-q", "subvolume", "delete", fx.volume() + "/.tessarune-snapshots/" + s.name});
    }
    void writeFileOnVolume(const std::string& name, const std::string& content) {
        tr::testing::writeFile(fx.volume() + "/" + name, content);
    }
    void pending(const SnapshotRecord& s) { store().registerPendingSnapshot(volume.uuid, s.xid, s.name, s.createdAt); }

    std::optional<SnapshotHistoryStore::VolumeRecord> row() {
        std::lock_guard lock(store().lock());
        return store().volumeState(volume.uuid, store().writeConnection());
    }
    std::string state() {
        auto r = row();
        return r ? std::string(stateText(r->state)) : "<no row>";
    }
    std::vector<uint64_t> pendingXIDs() {
        std::vector<uint64_t> out;
        for (const auto& p : store().pendingSnapshots(volume.uuid)) out.push_back(p.xid);
        return out;
    }
    std::vector<uint64_t> readyXIDs() {
        std::vector<uint64_t> out;
        for (const auto& p : store().readySnapshots(volume.uuid)) out.push_back(p.xid);
        return out;
    }

    // Waits until the work queued on the volume's queue and the progress
    // pushes queued so far have run.
    void settle() {
        manager->globalIndexQueue->sync([] {});
        manager->volumeQueue(volume.uuid)->sync([] {});
        manager->progressPushQueue->sync([] {});
    }
    std::vector<Progress> pushes() {
        manager->progressPushQueue->sync([] {});
        std::lock_guard lock(progressLock);
        return progress;
    }
    // "<phase>:<xid>" of every push.
    std::vector<std::string> phases() {
        std::vector<std::string> out;
        for (const auto& p : pushes()) out.push_back(p.phase + ":" + std::to_string(p.xid));
        return out;
    }

    size_t logCount(const std::string& text) {
        const std::string log = logText();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    std::vector<nlohmann::json> activity() {
        std::vector<nlohmann::json> out;
        const std::string path = paths::supportDirectory() + "/activity.log";
        if (!std::filesystem::exists(path)) return out;
        std::istringstream lines(tr::testing::readFile(path));
        std::string line;
        while (std::getline(lines, line))
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    // A fake /sys/class/power_supply under the root: (name, type, online, scope).
    void powerSupplies(const std::vector<std::tuple<std::string, std::string, std::string, std::string>>& supplies) {
        const std::string dir = paths::powerSupplyDirectory();
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        for (const auto& [name, type, online, scope] : supplies) {
            std::filesystem::create_directories(dir + "/" + name);
            tr::testing::writeFile(dir + "/" + name + "/type", type + "\n");
            if (!online.empty()) tr::testing::writeFile(dir + "/" + name + "/online", online + "\n");
            if (!scope.empty()) tr::testing::writeFile(dir + "/" + name + "/scope", scope + "\n");
        }
    }
    void onBattery() { powerSupplies({{"BAT0", "Battery", "", "System"}, {"AC", "Mains", "0", ""}}); }

    tr::testing::BtrfsFixture fx;
    runtime::FakeClock clock;
    apfs::APFSManager layer;
    apfs::VolumeInfo volume;
    std::shared_ptr<SnapshotHistoryManager> manager;
    std::mutex progressLock;
    std::vector<Progress> progress;
};

}  // namespace tr::history::testing
