// Reconstruction, path records, net changes and one snapshot's listing and
// search, on small hand-made histories.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "helper/history/store/tests/HistoryStoreTestSupport.hpp"

namespace tr::history::testing {
namespace {

using SnapshotIndex::Entry;
using Store = SnapshotHistoryStore;

class StateReadsTest : public HistoryStoreTest {
public:
    std::vector<std::string> paths(const Store::HistoryEntries& entries) {
        std::vector<std::string> out;
        for (const auto& [p, e] : entries) out.push_back(p);
        return out;
    }
    template <class Body>
    auto read(Body&& body) {
        return store_->withConsistentRead(nullptr, [&](sqlite3* c) { return body(*store_, c); });
    }
};

TEST_F(StateReadsTest, ReconstructionAppliesChangesInXIDThenPathOrder) {
    auto& store = open();
    indexState(store, kVolume, 10, {folder("/"), file("/a", 1), file("/b", 1)});
    indexState(store, kVolume, 20, {folder("/"), file("/b", 2)});
    indexState(store, kVolume, 30, {folder("/"), file("/a", 3, 40), file("/b", 2)});
    // Rows of another type never make an entry.
    sql(fmt::format("INSERT INTO changes(volume_uuid,xid,path,after_type,after_inode,after_parent_inode,after_size,"
                    "after_mtime_ns,after_meta_bits,after_generation,name) VALUES('{}',30,'/odd',9,1,1,1,1,1,1,'odd')",
                    kVolume));
    struct Case {
        const char* name;
        const char* volume;
        uint64_t xid;
        std::vector<std::string> paths;
        int64_t sizeOfA;
    };
    const Case cases[] = {
        {"baseline", kVolume, 10, {"/", "/a", "/b"}, 1},
        {"deletedBetween", kVolume, 25, {"/", "/b"}, -1},
        {"recreated", kVolume, 30, {"/", "/a", "/b"}, 3},
        {"aboveTheHead", kVolume, 99, {"/", "/a", "/b"}, 3},
        {"belowTheBaseline", kVolume, 9, {}, -1},
        {"unknownVolume", kOtherVolume, 30, {}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto entries = read([&](Store& s, sqlite3* conn) { return s.reconstructHistoryEntries(c.volume, c.xid, conn); });
        EXPECT_EQ(paths(entries), c.paths);
        if (c.sizeOfA >= 0) {
            EXPECT_EQ(entries.at("/a").size, c.sizeOfA);
        }
        const auto sharded = read([&](Store& s, sqlite3* conn) { return s.reconstructEntries(conn, c.volume, c.xid).count(); });
        EXPECT_EQ(sharded, c.paths.size());
    }
}

TEST_F(StateReadsTest, PathRecordsAndRenameEdges) {
    auto& store = open();
    indexState(store, kVolume, 10, {file("/kept", 1, 11), file("/old", 5, 12)});
    indexState(store, kVolume, 12, {file("/kept", 2, 11), file("/old", 5, 12), file("/new", 1, 13)});
    // /old is renamed to /moved at 14: the inode leaves one path for another.
    indexState(store, kVolume, 14, {file("/kept", 2, 11), file("/moved", 5, 12), file("/new", 1, 13)});
    indexState(store, kVolume, 15, {file("/kept", 3, 11), file("/moved", 6, 12), file("/new", 1, 13)});

    Store::ErrorSlot errors;
    const auto kept = read([&](Store& s, sqlite3* c) { return s.pathRecords(c, kVolume, 10, errors, "/kept"); });
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].xid, 10u);
    EXPECT_FALSE(kept[0].beforeInode);
    EXPECT_EQ(kept[1].xid, 12u);
    EXPECT_EQ(kept[1].beforeInode, 11u);
    EXPECT_EQ(kept[2].after->size, 3);
    const auto created = read([&](Store& s, sqlite3* c) { return s.pathRecords(c, kVolume, 10, errors, "/new"); });
    ASSERT_EQ(created.size(), 1u);
    EXPECT_FALSE(created[0].beforeInode);

    EXPECT_EQ(read([&](Store& s, sqlite3* c) { return s.departurePaths(c, kVolume, errors, 14, 12, "/moved"); }),
              std::vector<std::string>{"/old"});
    EXPECT_EQ(read([&](Store& s, sqlite3* c) { return s.arrivalPaths(c, kVolume, errors, 14, 12, "/old"); }),
              std::vector<std::string>{"/moved"});
    EXPECT_FALSE(errors);

    // The versions of /moved go back through the rename to /old.
    const auto versions = read([&](Store& s, sqlite3* c) { return s.fileVersionRecords(c, upper(kVolume), "/moved"); });
    ASSERT_TRUE(versions);
    EXPECT_EQ(versions->baselineXID, 10u);
    EXPECT_EQ(versions->headXID, 15u);
    std::vector<std::string> seen;
    for (const auto& st : versions->states)
        seen.push_back(fmt::format("{}:{}", st.xid, st.entry ? st.entry->path : std::string("-")));
    EXPECT_EQ(seen, (std::vector<std::string>{"10:/old", "14:/moved", "15:/moved"}));
    EXPECT_FALSE(read([&](Store& s, sqlite3* c) { return s.fileVersionRecords(c, kOtherVolume, "/moved"); }));
}

TEST_F(StateReadsTest, AFailingFetcherFailsTheWholeVersionList) {
    auto& store = open();
    indexState(store, kVolume, 10, {file("/a")});
    indexState(store, kVolume, 20, {file("/a", 2)});
    sql("ALTER TABLE changes RENAME TO changes_elsewhere");
    try {
        read([&](Store& s, sqlite3* c) { return s.fileVersionRecords(c, kVolume, "/a"); });
        ADD_FAILURE() << "answered";
    } catch (const HistoryStoreError& e) {
        EXPECT_EQ(e.error().code, 2);
        EXPECT_TRUE(e.error().description.starts_with("Could not prepare: SELECT xid,before_type"))
            << e.error().description;
    }
}

TEST_F(StateReadsTest, NetChangeFollowsEachPathFromOneEndToTheOther) {
    auto& store = open();
    indexState(store, kVolume, 10, {file("/twice", 1), file("/still", 1)});
    indexState(store, kVolume, 20, {file("/twice", 2), file("/still", 1), file("/brief", 1)});
    indexState(store, kVolume, 30, {file("/twice", 3), file("/still", 1)});
    const auto empty = read([&](Store& s, sqlite3* c) { return s.netChange(c, kVolume, 20, 20); });
    EXPECT_TRUE(empty.before.empty() && empty.after.empty() && !empty.truncated);
    const auto net = read([&](Store& s, sqlite3* c) { return s.netChange(c, kVolume, 10, 30); });
    EXPECT_EQ(paths(net.before), std::vector<std::string>{"/twice"});
    EXPECT_EQ(paths(net.after), std::vector<std::string>{"/twice"});
    EXPECT_EQ(net.before.at("/twice").size, 1);
    EXPECT_EQ(net.after.at("/twice").size, 3);
}

TEST_F(StateReadsTest, NetChangeOfAFolderReadsOnlyItsSubtree) {
    auto& store = open();
    indexState(store, kVolume, 10, {folder("/q"), file("/q/f", 1), file("/q/gone", 1), file("/qa", 1), file("/top", 1)});
    indexState(store, kVolume, 20, {folder("/q", 21), file("/q/f", 2), file("/q/new", 1), file("/qa", 2), file("/top", 2)});
    struct Case {
        const char* folder;
        std::vector<std::string> before, after;
    };
    const Case cases[] = {
        {"", {"/q", "/q/f", "/q/gone", "/qa", "/top"}, {"/q", "/q/f", "/q/new", "/qa", "/top"}},
        {"/", {"/q", "/q/f", "/q/gone", "/qa", "/top"}, {"/q", "/q/f", "/q/new", "/qa", "/top"}},
        // The folder's own entry and its subtree; "/qa" only shares letters.
        {"/q", {"/q", "/q/f", "/q/gone"}, {"/q", "/q/f", "/q/new"}},
        {"/q/f", {"/q/f"}, {"/q/f"}},
        {"/nothing", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const auto net = read([&](Store& s, sqlite3* conn) { return s.netChange(conn, kVolume, 10, 20, c.folder); });
        EXPECT_EQ(paths(net.before), c.before);
        EXPECT_EQ(paths(net.after), c.after);
        EXPECT_FALSE(net.truncated);
    }
}

// The path-by-path walk reads the changes in the path index's own order,
// for the whole volume as for a folder: nothing is sorted, however many
// changes the range holds.
TEST_F(StateReadsTest, WalkedNetChangeIsReadInThePathIndexOrderWithoutASort) {
    auto& store = open();
    indexState(store, kVolume, 10, {folder("/q"), file("/q/f", 1), file("/qa", 1), file("/top", 1)});
    indexState(store, kVolume, 20, {folder("/q", 21), file("/q/f", 2), file("/q/new", 1), file("/qa", 2)});
    for (const char* folder : {"", "/", "/q"}) {
        SCOPED_TRACE(folder);
        struct Seen {
            int sorts = -1;
        } seen;
        std::vector<std::string> walked;
        read([&](Store& s, sqlite3* conn) {
            // Each finished statement's own count of sorts.
            sqlite3_trace_v2(
                conn, SQLITE_TRACE_PROFILE,
                [](unsigned, void* context, void* statement, void*) {
                    auto* stmt = static_cast<sqlite3_stmt*>(statement);
                    if (std::string_view(sqlite3_sql(stmt)).find("FROM changes") != std::string_view::npos)
                        static_cast<Seen*>(context)->sorts = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_SORT, 0);
                    return 0;
                },
                &seen);
            s.walkNetChange(conn, kVolume, 10, 20, folder,
                            [&](std::string path, auto, auto) { walked.push_back(std::move(path)); });
            sqlite3_trace_v2(conn, 0, nullptr, nullptr);
            return 0;
        });
        EXPECT_TRUE(std::is_sorted(walked.begin(), walked.end()));
        EXPECT_FALSE(walked.empty());
        EXPECT_EQ(seen.sorts, 0);
    }
}

TEST_F(StateReadsTest, AQuietFolderOnABusyVolumeComesBackComplete) {
    auto& store = open();
    indexState(store, kVolume, 10, {folder("/quiet"), file("/quiet/f", 1)});
    // More changed paths than the cap elsewhere, all before the folder's own
    // change: the whole volume's read stops following new paths first.
    const size_t busy = Store::kNetChangePathLimit + 10;
    sql(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<{}) "
                    "INSERT INTO changes(volume_uuid,xid,path,after_type,after_inode,after_parent_inode,after_size,"
                    "after_mtime_ns,after_meta_bits,after_generation,name) "
                    "SELECT '{}',20,printf('/busy/%07d',i),1,i+100,2,1,1,0,0,printf('%07d',i) FROM n",
                    busy, kVolume));
    sql(fmt::format("INSERT INTO changes(volume_uuid,xid,path,before_type,before_inode,before_parent_inode,before_size,"
                    "before_mtime_ns,before_meta_bits,before_generation,after_type,after_inode,after_parent_inode,"
                    "after_size,after_mtime_ns,after_meta_bits,after_generation,name) "
                    "VALUES('{}',30,'/quiet/f',1,10,2,1,1,0,0,1,10,2,5,1,0,0,'f')",
                    kVolume));
    const auto whole = read([&](Store& s, sqlite3* conn) { return s.netChange(conn, kVolume, 10, 30); });
    EXPECT_TRUE(whole.truncated);
    EXPECT_FALSE(whole.after.contains("/quiet/f"));
    const auto quiet = read([&](Store& s, sqlite3* conn) { return s.netChange(conn, kVolume, 10, 30, "/quiet"); });
    EXPECT_FALSE(quiet.truncated);
    EXPECT_EQ(paths(quiet.after), std::vector<std::string>{"/quiet/f"});
    EXPECT_EQ(quiet.after.at("/quiet/f").size, 5);
    EXPECT_EQ(quiet.before.at("/quiet/f").size, 1);
}

TEST_F(StateReadsTest, ChildEntriesListOneFolderAtOneXID) {
    auto& store = open();
    indexState(store, kVolume, 10, {folder("/"), folder("/a"), file("/a/b"), file("/a/b/c"), file("/ab"), file("/top")});
    indexState(store, kVolume, 20,
               {folder("/"), folder("/a"), file("/a/b"), file("/a/b/c"), file("/ab"), file("/top"), file("/a/brief"),
                file("/a/later")});
    indexState(store, kVolume, 30, {folder("/"), folder("/a"), file("/a/b"), file("/a/b/c"), file("/ab"), file("/top")});
    struct Case {
        const char* parent;
        uint64_t xid;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {"/", 30, {"/a", "/ab", "/top"}},
        {"/a", 10, {"/a/b"}},
        {"/a", 20, {"/a/b", "/a/brief", "/a/later"}},
        {"/a", 30, {"/a/b"}},
        {"/a/", 30, {}},
        {"a", 30, {}},
        {"/a", 5, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} at {}", c.parent, c.xid));
        EXPECT_EQ(paths(read([&](Store& s, sqlite3* conn) { return s.childEntries(conn, upper(kVolume), c.xid, c.parent); })),
                  c.paths);
    }
}

// A path that is not UTF-8 has as many levels as "/" bytes: a byte from
// 0xC0 up before a "/" and a 0x80-0xBF byte after it are not one character.
TEST_F(StateReadsTest, EveryListingOfAFolderWhoseBytesAreNotUTF8HoldsEachChild) {
    auto& store = open();
    const std::string cafe = "/caf\xE9";
    indexState(store, kVolume, 10, {folder("/"), folder(cafe), file(cafe + "/\xBFx"), file(cafe + "/y")});
    indexState(store, kVolume, 20,
               {folder("/"), folder(cafe), file(cafe + "/\xBFx"), file(cafe + "/y"), file(cafe + "/\xBFz")});
    using Paths = std::vector<std::string>;
    EXPECT_EQ(paths(read([&](Store& s, sqlite3* c) { return s.childEntries(c, kVolume, 10, cafe); })),
              (Paths{cafe + "/y", cafe + "/\xBFx"}));
    EXPECT_EQ(paths(read([&](Store& s, sqlite3* c) { return s.childEntries(c, kVolume, 20, cafe); })),
              (Paths{cafe + "/y", cafe + "/\xBFx", cafe + "/\xBFz"}));
    EXPECT_EQ(paths(store.childEntriesInSlices(kVolume, 20, cafe, 1)),
              (Paths{cafe + "/y", cafe + "/\xBFx", cafe + "/\xBFz"}));
    Paths merged;
    for (const auto& item : read([&](Store& s, sqlite3* c) { return s.unionChildren(c, kVolume, cafe); }))
        merged.push_back(item.entry.path);
    std::sort(merged.begin(), merged.end());
    EXPECT_EQ(merged, (Paths{cafe + "/y", cafe + "/\xBFx", cafe + "/\xBFz"}));
    Paths names;
    read([&](Store& s, sqlite3* c) {
        s.headChildNames(Store::volumeKey(kVolume), cafe, names, c);
        return 0;
    });
    EXPECT_EQ(names, (Paths{"y", "\xBFx", "\xBFz"}));
}

TEST_F(StateReadsTest, SnapshotSearchTreatsItsQueryAsPlainText) {
    auto& store = open();
    indexState(store, kVolume, 10,
               {file("/50%.txt"), file("/500.txt"), file("/a_b"), file("/aXb"), file("/back\\slash"), file("/backslash"),
                file("/Mixed.CASE"), file("/gone")});
    indexState(store, kVolume, 20,
               {file("/50%.txt"), file("/500.txt"), file("/a_b"), file("/aXb"), file("/back\\slash"), file("/backslash"),
                file("/Mixed.CASE"), file("/new_gone")});
    struct Case {
        const char* query;
        uint64_t xid;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {"50%", 20, {"/50%.txt"}},
        {"a_b", 20, {"/a_b"}},
        {"\\", 20, {"/back\\slash"}},
        {"mixed.case", 20, {"/Mixed.CASE"}},
        {"gone", 10, {"/gone"}},
        {"gone", 20, {"/new_gone"}},
        {"gone", 5, {}},
        {"'", 20, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(paths(read([&](Store& s, sqlite3* conn) { return s.searchEntries(conn, kVolume, c.xid, c.query, 5000); })),
                  c.paths);
    }
}

TEST_F(StateReadsTest, SnapshotSearchLimits) {
    auto& store = open();
    std::vector<Entry> entries;
    for (int i = 0; i < 5001; ++i) entries.push_back(file(fmt::format("/match{:05}", i)));
    indexState(store, kVolume, 10, std::vector<Entry>(entries.begin(), entries.end() - 1));
    indexState(store, kVolume, 20, entries);
    EXPECT_EQ(read([&](Store& s, sqlite3* c) { return s.searchEntries(c, kVolume, 10, "match", 5000); }).size(), 5000u);
    try {
        read([&](Store& s, sqlite3* c) { return s.searchEntries(c, kVolume, 20, "match", 5000); });
        ADD_FAILURE() << "answered";
    } catch (const HistoryStoreError& e) {
        EXPECT_EQ(e.error().code, int64_t(HistoryErrorCode::tooManyMatches));
        EXPECT_EQ(e.error().description,
                  "More than 5000 snapshot entries match. Refine the search to avoid an incomplete result.");
    }
    for (int64_t limit : {int64_t{0}, int64_t{-1}, int64_t{1} << 31}) {
        SCOPED_TRACE(limit);
        EXPECT_THROW(read([&](Store& s, sqlite3* c) { return s.searchEntries(c, kVolume, 20, "match", limit); }),
                     HistoryStoreError);
    }
    // Judged: only kept entries count towards the limit, across batches.
    struct Judged {
        const char* name;
        std::function<bool(std::string_view)> keeps;
        std::optional<size_t> answered;  // none: refused
    };
    const Judged judged[] = {
        {"every other one kept", [](std::string_view p) { return p.back() % 2 == 0; }, 2501},
        {"none kept", [](std::string_view) { return false; }, 0},
        {"all kept", [](std::string_view) { return true; }, std::nullopt},
    };
    for (const auto& j : judged) {
        SCOPED_TRACE(j.name);
        size_t asked = 0;
        const Store::EntryFilter keep = [&](const std::vector<std::string_view>& paths) {
            asked += paths.size();
            std::vector<bool> out;
            for (auto p : paths) out.push_back(j.keeps(p));
            return out;
        };
        try {
            auto found = read([&](Store& s, sqlite3* c) { return s.searchEntries(c, kVolume, 20, "match", 5000, &keep); });
            ASSERT_TRUE(j.answered) << "answered " << found.size();
            EXPECT_EQ(found.size(), *j.answered);
            for (const auto& [path, entry] : found) EXPECT_TRUE(j.keeps(path)) << path;
            EXPECT_EQ(asked, 5001u) << "every match judged once";
        } catch (const HistoryStoreError& e) {
            EXPECT_FALSE(j.answered) << e.error().description;
            EXPECT_EQ(e.error().code, int64_t(HistoryErrorCode::tooManyMatches));
        }
    }
}

// Rows below a tree the judge hides are neither judged nor counted: the
// trees known before the read from the first row on, one learned from a
// batch for the rest of the read.
TEST_F(StateReadsTest, SnapshotSearchSkipsHiddenTreesUnjudged) {
    auto& store = open();
    std::vector<Entry> entries{folder("/"), folder("/hidden"), folder("/shown")};
    constexpr size_t kHidden = 3 * Store::kEntryFilterBatch;
    for (size_t i = 0; i < kHidden; ++i) entries.push_back(file(fmt::format("/hidden/match{:05}", i)));
    std::set<std::string> shown;
    for (int i = 0; i < 10; ++i) shown.insert(entries.emplace_back(file(fmt::format("/shown/match{}", i))).path);
    indexState(store, kVolume, 10, entries);
    struct Case {
        const char* name;
        bool knownBefore;
        size_t askedAtMost;
    };
    const Case cases[] = {
        {"known before the read", true, 0},
        {"learned from a batch", false, Store::kEntryFilterBatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t asked = 0, askedHidden = 0;
        bool learned = false;
        const Store::EntryFilter keep = [&](const std::vector<std::string_view>& paths) {
            std::vector<bool> out;
            for (auto p : paths) {
                const bool hidden = p.starts_with("/hidden/");
                ++asked;
                askedHidden += hidden;
                learned = learned || hidden;
                out.push_back(!hidden);
            }
            return out;
        };
        bool first = true;
        const Store::HiddenTrees trees = [&] {
            const bool tell = std::exchange(first, false) ? c.knownBefore : learned;
            learned = false;
            return tell ? std::vector<std::string>{"/hidden"} : std::vector<std::string>{};
        };
        auto found = read(
            [&](Store& s, sqlite3* conn) { return s.searchEntries(conn, kVolume, 10, "match", 5000, &keep, &trees); });
        std::set<std::string> answered;
        for (const auto& [path, entry] : found) answered.insert(path);
        EXPECT_EQ(answered, shown);
        EXPECT_LE(askedHidden, c.askedAtMost);
        EXPECT_LE(asked, c.askedAtMost + shown.size());
    }
}

// A match's last change is sought by its own path: joined to the matches,
// the statement walked every change of the volume once one path matched, so
// a name found (even one the caller may not see) cost what the whole
// history holds, and a name found nowhere cost nothing: the time told it.
// The name present, gone with its folder's 5,000 files, and back; judged
// (as a user's search) and not.
TEST_F(StateReadsTest, SnapshotSearchReadsNoChangeOfAPathItDidNotMatch) {
    auto& store = open();
    std::vector<Entry> full{folder("/"), folder("/secret", 21), folder("/secret/d", 22, 21),
                            file("/secret/d/wanted.txt", 1, 23, 22)};
    constexpr int kFilesBeside = 5000;
    for (int i = 0; i < kFilesBeside; ++i) full.push_back(file(fmt::format("/secret/d/f{:05}", i), 1, 100 + i, 22));
    indexState(store, kVolume, 10, full);
    indexState(store, kVolume, 20, {folder("/"), folder("/secret", 31)});
    indexState(store, kVolume, 30,
               {folder("/"), folder("/secret", 31), folder("/secret/d", 32, 31), file("/secret/d/wanted.txt", 2, 33, 32)});
    const Store::EntryFilter keepAll = [](const std::vector<std::string_view>& paths) {
        return std::vector<bool>(paths.size(), true);
    };
    // SQLite's virtual-machine steps, counted by a progress handler called at each.
    const auto search = [&](uint64_t xid, const char* query, bool judged, uint64_t& steps) {
        return read([&](Store& s, sqlite3* c) {
            (void)s.searchEntries(c, kVolume, xid, query, 5000, judged ? &keepAll : nullptr);  // prepared
            steps = 0;
            sqlite3_progress_handler(
                c, 1, [](void* count) { return ++*static_cast<uint64_t*>(count), 0; }, &steps);
            auto found = s.searchEntries(c, kVolume, xid, query, 5000, judged ? &keepAll : nullptr);
            sqlite3_progress_handler(c, 0, nullptr, nullptr);
            return found;
        });
    };
    struct Case {
        const char* name;
        uint64_t xid;
        std::vector<std::string> found;
    };
    const Case cases[] = {
        {"present", 10, {"/secret/d/wanted.txt"}},
        {"gone", 20, {}},
        {"between", 25, {}},
        {"back", 30, {"/secret/d/wanted.txt"}},
    };
    for (const auto& c : cases)
        for (const bool judged : {true, false}) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(judged ? "judged" : "not judged");
            uint64_t foundSteps = 0, noneSteps = 0;
            EXPECT_EQ(paths(search(c.xid, "wanted.txt", judged, foundSteps)), c.found);
            // "_" is plain text here: the same names are candidates, none matches.
            EXPECT_TRUE(search(c.xid, "wanted.tx_", judged, noneSteps).empty());
            // A few seeks for the one path, not a walk of the 5,000 changes.
            EXPECT_LT(foundSteps, noneSteps + 1000) << foundSteps << " against " << noneSteps;
        }
}

// A folder's listing read in slices answers what one read answers, at any
// slice size: children of the baseline alone, of changes alone (made
// since), deleted, changed and made again, beside deeper rows and a sibling
// that shares the folder's name as a prefix.
TEST_F(StateReadsTest, AListingReadInSlicesAnswersAsOneRead) {
    auto& store = open();
    std::vector<Entry> first{folder("/"), folder("/f"), folder("/f0"), file("/f0/x"), folder("/f/deep"),
                             file("/f/deep/y")};
    for (int i = 0; i < 20; ++i) first.push_back(file(fmt::format("/f/c{:02}", i), i));
    indexState(store, kVolume, 10, first);
    std::vector<Entry> second{folder("/"), folder("/f"), folder("/f0"), file("/f0/x"), folder("/f/deep"),
                              file("/f/deep/y"), file("/f/deep/z")};
    for (int i = 0; i < 20; ++i)
        if (i % 3 != 0) second.push_back(file(fmt::format("/f/c{:02}", i), i % 4 == 0 ? 50 + i : i));
    for (int i = 0; i < 15; ++i) second.push_back(file(fmt::format("/f/c{:02}n", i)));
    indexState(store, kVolume, 20, second);
    std::vector<Entry> third = second;
    for (int i = 0; i < 20; i += 6) third.push_back(file(fmt::format("/f/c{:02}", i), 300 + i));
    indexState(store, kVolume, 30, third);
    for (const uint64_t xid : {uint64_t{10}, uint64_t{20}, uint64_t{25}, uint64_t{30}, uint64_t{5}}) {
        for (const char* parent : {"/f", "/", "/f/deep", "/none"}) {
            SCOPED_TRACE(fmt::format("{} at {}", parent, xid));
            const auto whole = read([&](Store& s, sqlite3* c) { return s.childEntries(c, kVolume, xid, parent); });
            for (const size_t rows : {size_t{1}, size_t{2}, size_t{7}, Store::kListingSliceRows})
                EXPECT_EQ(store.childEntriesInSlices(kVolume, xid, parent, rows), whole) << rows << " rows a slice";
        }
    }
}

// A search read in slices answers what one read answers, at any slice size,
// with either name filter, judged or not, and refuses past the limit alike;
// every match is judged once. Paths come and go between the states, so that
// slices meet paths deleted by the XID asked, changed and made again.
TEST_F(StateReadsTest, ASearchReadInSlicesAnswersAsOneRead) {
    auto& store = open();
    std::vector<Entry> first{folder("/"),          folder("/a"),         folder("/hidden"), folder("/z"),
                             file("/a/50%.txt"),   file("/a/500.txt"),   file("/a/a_b"),    file("/a/aXb"),
                             file("/a/back\\slash"), file("/a/backslash")};
    for (int i = 0; i < 40; ++i) {
        first.push_back(file(fmt::format("/a/match{:02}", i), i));
        first.push_back(file(fmt::format("/hidden/match{:02}", i)));
        first.push_back(file(fmt::format("/z/other{:02}", i)));
    }
    indexState(store, kVolume, 10, first);
    // Every third gone, every fifth changed, new names between the old ones.
    std::vector<Entry> second{folder("/"), folder("/a"), folder("/hidden"), folder("/z")};
    for (int i = 0; i < 40; ++i) {
        if (i % 3 != 0) second.push_back(file(fmt::format("/a/match{:02}", i), i % 5 == 0 ? 100 + i : i));
        second.push_back(file(fmt::format("/a/match{:02}b", i), 7));
        second.push_back(file(fmt::format("/hidden/match{:02}", i)));
        second.push_back(file(fmt::format("/z/other{:02}", i)));
    }
    indexState(store, kVolume, 20, second);
    // Some of the gone ones made again.
    std::vector<Entry> third = second;
    for (int i = 0; i < 40; i += 6) third.push_back(file(fmt::format("/a/match{:02}", i), 300 + i));
    indexState(store, kVolume, 30, third);

    const Store::EntryFilter hideFolder = [](const std::vector<std::string_view>& paths) {
        std::vector<bool> out;
        for (auto p : paths) out.push_back(!p.starts_with("/hidden/"));
        return out;
    };
    const Store::HiddenTrees learnsHidden = [] { return std::vector<std::string>{"/hidden"}; };
    struct Case {
        const char* name;
        uint64_t xid;
        const char* query;
        int64_t limit;
        bool judged;
    };
    const Case cases[] = {
        {"baseline", 10, "match", 5000, false},
        {"deleted and changed", 20, "match", 5000, false},
        {"made again", 30, "match", 5000, false},
        {"short query", 30, "h1", 5000, false},
        {"nothing", 30, "nowhere", 5000, false},
        {"a percent sign as itself", 10, "50%", 5000, false},
        {"an underscore as itself", 10, "a_b", 5000, false},
        {"a backslash as itself", 10, "\\", 5000, false},
        {"refused past the limit", 30, "match", 50, false},
        {"judged", 30, "match", 5000, true},
        {"judged, refused", 20, "match", 40, true},
        {"judged, at the limit", 10, "match", 40, true},
    };
    for (const bool candidates : {true, false}) {
        tr::history::testing::setNameCandidatesDisabled(!candidates);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (candidates ? ", trigram candidates" : ", name index"));
            const Store::EntryFilter* keep = c.judged ? &hideFolder : nullptr;
            const Store::HiddenTrees* trees = c.judged ? &learnsHidden : nullptr;
            std::optional<Store::HistoryEntries> whole;
            try {
                whole = read([&](Store& s, sqlite3* conn) {
                    return s.searchEntries(conn, kVolume, c.xid, c.query, c.limit, keep);
                });
            } catch (const HistoryStoreError&) {
            }
            for (const size_t rows : {size_t{1}, size_t{2}, size_t{7}, Store::kSearchSliceRows}) {
                SCOPED_TRACE(fmt::format("{} rows a slice", rows));
                size_t judged = 0;
                const Store::EntryFilter counting = [&](const std::vector<std::string_view>& paths) {
                    judged += paths.size();
                    return hideFolder(paths);
                };
                try {
                    auto sliced = store.searchEntriesInSlices(kVolume, c.xid, c.query, c.limit,
                                                              c.judged ? &counting : nullptr, trees, rows);
                    ASSERT_TRUE(whole) << "answered " << sliced.size();
                    EXPECT_EQ(sliced, *whole);
                    // The hidden tree, learned from the first slice that met it,
                    // is left out of the slices after it.
                    if (c.judged) {
                        EXPECT_LE(judged, whole->size() + rows);
                    }
                } catch (const HistoryStoreError& e) {
                    EXPECT_FALSE(whole) << e.error().description;
                    EXPECT_EQ(e.error().code, int64_t(HistoryErrorCode::tooManyMatches));
                }
            }
        }
    }
    tr::history::testing::setNameCandidatesDisabled(false);
}

// The database changes between two slices (a newer snapshot is indexed, with
// matching names before and after the slice's place): the answer at the XID
// asked is the same, no path twice, none left out.
TEST_F(StateReadsTest, ASearchReadInSlicesIsTheSameWhenNewerSnapshotsComeBetweenItsSlices) {
    auto& store = open();
    std::vector<Entry> entries{folder("/")};
    for (int i = 0; i < 30; ++i) entries.push_back(file(fmt::format("/m{:02}match", i * 2)));
    indexState(store, kVolume, 10, entries);
    const auto whole = read([&](Store& s, sqlite3* c) { return s.searchEntries(c, kVolume, 10, "match", 5000); });
    ASSERT_EQ(whole.size(), 30u);
    uint64_t nextXID = 20;
    const Store::EntryFilter keepAllAndIndexMore = [&](const std::vector<std::string_view>& paths) {
        // Indexed by another thread: this one is inside the slice's read.
        // Every other one drops a third of the first names and brings them
        // back; each adds names between them.
        std::vector<Entry> newer{folder("/")};
        for (int i = 0; i < 30; ++i) {
            if (nextXID % 2 == 1 || i % 3 != 0) newer.push_back(file(fmt::format("/m{:02}match", i * 2)));
            newer.push_back(file(fmt::format("/m{:02}match{}", i * 2 + 1, nextXID)));
        }
        std::async(std::launch::async, [&] { indexState(store, kVolume, nextXID++, newer); }).get();
        return std::vector<bool>(paths.size(), true);
    };
    const auto sliced = store.searchEntriesInSlices(kVolume, 10, "match", 5000, &keepAllAndIndexMore, nullptr, 4);
    EXPECT_GT(nextXID, 25u) << "snapshots indexed between slices";
    EXPECT_EQ(sliced, whole);
}

// The oldest snapshot is deleted between two slices: its rows are folded
// into the next one's baseline, so a change row the name walk had still to
// meet is by then a baseline row the baseline walk had passed. The answer at
// the XID asked, which the deletion leaves as it was, is the same.
TEST_F(StateReadsTest, ASearchReadInSlicesIsTheSameWhenTheBaselineAdvancesBetweenItsSlices) {
    auto& store = open();
    for (const bool candidates : {true, false}) {
        SCOPED_TRACE(candidates ? "trigram candidates" : "name index");
        tr::history::testing::setNameCandidatesDisabled(!candidates);
        const char* volume = candidates ? kVolume : kOtherVolume;
        indexState(store, volume, 10, {folder("/"), folder("/d")});
        // Many rows of one name keep the change walk behind the baseline
        // walk, which has no rows of the names to read.
        std::vector<Entry> second{folder("/"), folder("/d"), file("/mmatch")};
        for (int i = 0; i < 12; ++i) {
            second.push_back(folder(fmt::format("/d/f{:02}", i)));
            second.push_back(file(fmt::format("/d/f{:02}/amatch", i)));
        }
        indexState(store, volume, 20, second);
        const auto whole = read([&](Store& s, sqlite3* c) { return s.searchEntries(c, volume, 20, "match", 5000); });
        ASSERT_EQ(whole.size(), 13u);
        bool deleted = false;
        const Store::EntryFilter keepAllAndDeleteTheOldest = [&](const std::vector<std::string_view>& paths) {
            // By another thread: this one is inside the slice's read.
            if (!std::exchange(deleted, true))
                std::async(std::launch::async, [&] { store.deleteSnapshot(volume, 10); }).get();
            return std::vector<bool>(paths.size(), true);
        };
        const auto sliced =
            store.searchEntriesInSlices(volume, 20, "match", 5000, &keepAllAndDeleteTheOldest, nullptr, 2);
        ASSERT_TRUE(deleted);
        EXPECT_EQ(store.volumeState(volume, store.writeConnection())->baselineXID, 20u);
        EXPECT_EQ(paths(sliced), paths(whole));
    }
}

// Snapshots deleted or taken between two slices of a search: the answer is
// what one read at its start answered or, once the snapshot searched is
// gone, the error that says so; never a part. A middle snapshot's deletion
// writes the next one's change rows anew, with row ids the name walks may
// have passed; the oldest's turns change rows into baseline rows. The
// issue's store: 20 adds /z/dNNNN/match and 30 /a/dNNNN/match, 5,000 each,
// searched at 30 in slices of 4,096; and a small one in slices of 2.
TEST_F(StateReadsTest, ASearchReadInSlicesIsTheSameWhateverIsDeletedOrTakenBetweenItsSlices) {
    struct Fixture {
        const char* name;
        int copies;
        size_t sliceRows;
        size_t listingSliceRows;  // as many slices as the steps need
    };
    const Fixture fixtures[] = {{"small store, slices of 2", 5, 2, 2},
                                {"the issue's store", 5000, Store::kSearchSliceRows, 1024}};
    // What happens before the slice of each index (the first is slice 0);
    // `deleted` and `taken` name snapshots, a taken one adding a match of its own.
    struct Step {
        std::vector<uint64_t> deleted;
        std::vector<uint64_t> taken;
    };
    struct Case {
        const char* name;
        std::vector<Step> beforeSlice;  // from slice 1 on
        bool searchedGoes = false;
        // A snapshot taken and deleted again before every slice: the search
        // still ends, after a bounded number of them.
        bool stream = false;
    };
    const Case cases[] = {
        {"the oldest deleted", {{{10}, {}}}},
        {"a middle one deleted", {{{20}, {}}}},
        {"the searched one deleted, the newest", {{{30}, {}}}, true},
        {"the searched one deleted, in the middle", {{{}, {40}}, {{30}, {}}}, true},
        {"one taken", {{{}, {40}}}},
        {"one taken, then deleted", {{{}, {40}}, {{40}, {}}}},
        {"each deleted in turn, one taken between", {{{10}, {}}, {{20}, {40}}, {{40}, {}}}},
        {"the others deleted, then the searched one", {{{20}, {}}, {{10}, {}}, {{30}, {}}}, true},
        {"a stream of deletions", {}, false, true},
    };
    const auto stateAt = [](uint64_t xid, int copies) {
        std::vector<Entry> state{folder("/"), folder("/a"), folder("/b"), folder("/c"), folder("/z"), file("/b/match")};
        for (int i = 0; i < 4; ++i) state.push_back(file(fmt::format("/c/base{}", i)));
        for (int i = 0; i < copies; ++i) {
            if (xid >= 30) state.push_back(file(fmt::format("/c/f{:04}", i)));
            state.push_back(folder(fmt::format("/a/d{:04}", i)));
            state.push_back(folder(fmt::format("/z/d{:04}", i)));
            if (xid >= 20) state.push_back(file(fmt::format("/z/d{:04}/match", i)));
            if (xid >= 30 && !(xid >= 40 && i == 0)) state.push_back(file(fmt::format("/a/d{:04}/match", i)));
        }
        if (xid >= 40) state.push_back(file("/b/later-match"));
        if (xid > 40) state.push_back(file(fmt::format("/b/match-taken-{}", xid)));
        return state;
    };
    struct HookReset {
        ~HookReset() { tr::history::testing::setUserReadHook({}); }
    } hookReset;
    // Each case deletes from a copy of the fixture's state made once.
    const std::string kept = root_.path() + "/fixture-state";
    for (const auto& fixture : fixtures) {
        store_.reset();
        std::filesystem::remove_all(stateDir());
        for (const uint64_t xid : {10, 20, 30}) indexState(open(), kVolume, xid, stateAt(xid, fixture.copies));
        store_.reset();
        std::filesystem::remove_all(kept);
        std::filesystem::copy(stateDir(), kept, std::filesystem::copy_options::recursive);
        // The search in both name-filter modes, and the listing of the
        // folder that 30 filled, which walks by path.
        for (const char* what : {"search, trigram candidates", "search, name index", "listing"}) {
            const bool listing = what == std::string_view("listing");
            tr::history::testing::setNameCandidatesDisabled(what == std::string_view("search, name index"));
            for (const auto& c : cases) {
                SCOPED_TRACE(fmt::format("{}, {}, {}", fixture.name, c.name, what));
                store_.reset();
                std::filesystem::remove_all(stateDir());
                std::filesystem::copy(kept, stateDir(), std::filesystem::copy_options::recursive);
                auto& store = open();
                const auto whole = read([&](Store& s, sqlite3* conn) {
                    return listing ? s.childEntries(conn, kVolume, 30, "/c")
                                   : s.searchEntries(conn, kVolume, 30, "match", 50000);
                });
                ASSERT_EQ(whole.size(), size_t(listing ? fixture.copies + 4 : 2 * fixture.copies + 1));
                size_t slices = 0;
                uint64_t nextTaken = 40;
                tr::history::testing::setUserReadHook([&](const ReadingUser&) {
                    const size_t slice = slices++;
                    if (slice == 0) return;
                    // By another thread: this one is inside the slice's read.
                    std::async(std::launch::async, [&] {
                        if (c.stream) {
                            indexState(store, kVolume, nextTaken, stateAt(nextTaken, fixture.copies));
                            store.deleteSnapshot(kVolume, nextTaken++);
                            return;
                        }
                        if (slice > c.beforeSlice.size()) return;
                        for (const uint64_t xid : c.beforeSlice[slice - 1].deleted) store.deleteSnapshot(kVolume, xid);
                        for (const uint64_t xid : c.beforeSlice[slice - 1].taken)
                            indexState(store, kVolume, xid, stateAt(xid, fixture.copies));
                    }).get();
                });
                std::optional<Store::HistoryEntries> sliced;
                std::optional<Error> failed;
                {
                    ReadingUserScope user(ReadingUser{1001});
                    try {
                        sliced = listing ? store.childEntriesInSlices(kVolume, 30, "/c", fixture.listingSliceRows)
                                         : store.searchEntriesInSlices(kVolume, 30, "match", 50000, nullptr,
                                                                       nullptr, fixture.sliceRows);
                    } catch (const HistoryStoreError& e) {
                        failed = e.error();
                    }
                }
                tr::history::testing::setUserReadHook({});
                if (!c.stream) {
                    ASSERT_GT(slices, c.beforeSlice.size()) << "every step came between two slices";
                }
                if (sliced) {
                    EXPECT_EQ(sliced->size(), whole.size());
                    EXPECT_TRUE(*sliced == whole);
                    if (sliced->size() < 20) {
                        EXPECT_EQ(paths(*sliced), paths(whole));
                    }
                } else {
                    ASSERT_TRUE(failed);
                    EXPECT_TRUE(c.searchedGoes) << failed->description;
                    EXPECT_EQ(failed->tessaruneCode(), TessaruneErrorCode::snapshotNotFound) << failed->description;
                    EXPECT_EQ(failed->description, TessaruneError::kSnapshotGone);
                }
                // The search walks again at each slice, then reads the rest
                // in one read.
                if (c.stream && !listing) {
                    EXPECT_LE(slices, Store::kSearchRestartsAtMost + 2);
                }
            }
        }
    }
    tr::history::testing::setNameCandidatesDisabled(false);
}

}  // namespace
}  // namespace tr::history::testing
