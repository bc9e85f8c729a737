// The manager's test volume with a small tree that changes between three
// snapshots in every way a comparison tells apart.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "helper/history/manager/tests/ManagerTestSupport.hpp"
#include "shared/diff/DiffResult.hpp"

namespace tr::history::testing {

class ComparisonTest : public ManagerTest {
public:
    std::string at(const std::string& relative) const { return fx.volume() + "/" + relative; }
    void write(const std::string& relative, const std::string& content) {
        std::filesystem::create_directories(std::filesystem::path(at(relative)).parent_path());
        tr::testing::writeFile(at(relative), content);
    }

    // The second state modifies, adds, deletes, moves and replaces; the third
    // adds one file.
    std::vector<SnapshotRecord> threeStates() {
        write("docs/a.txt", "one");
        write("c.txt", "gone soon");
        write("d.txt", "moves");
        write("f.txt", "replaced");
        std::vector<SnapshotRecord> out{snapshot("s1")};
        write("docs/a.txt", "one, longer now");
        write("b.txt", "new");
        std::filesystem::remove(at("c.txt"));
        std::filesystem::rename(at("d.txt"), at("docs/e.txt"));
        std::filesystem::remove(at("f.txt"));
        std::filesystem::create_directories(at("f.txt"));
        out.push_back(snapshot("s2"));
        write("g.txt", "third");
        out.push_back(snapshot("s3"));
        return out;
    }

    // Registered and indexed, in XID order.
    void index(const std::vector<SnapshotRecord>& snapshots) {
        for (const auto& s : snapshots) pending(s);
        auto done = manager->indexOnVolumeQueue(volume, true);
        ASSERT_TRUE(done) << done.error().description;
    }
    bool ready(const SnapshotRecord& s) { return store().isReady(volume.uuid, s.xid); }

    SnapshotHistoryManager::Comparison diff(const SnapshotRecord& a, const SnapshotRecord& b, bool tree = false,
                                            bool full = false) {
        auto c = manager->diff(volume, a.xid, a.name, b.xid, b.name, tree, full);
        EXPECT_TRUE(c) << c.error().description;
        return c ? std::move(*c) : SnapshotHistoryManager::Comparison{};
    }
    std::vector<DiffResult::Row> rows(const SnapshotHistoryManager::Comparison& c) {
        return DiffResult::from(c.output, {}, volume.uuid, 0, 0).rows;
    }
    // Details of the helper's index records, in order.
    std::vector<std::string> indexDetails() {
        std::vector<std::string> out;
        for (const auto& e : activity())
            if (e["kind"] == "indexSnapshot") out.push_back(e["detail"]);
        return out;
    }
};

}  // namespace tr::history::testing
