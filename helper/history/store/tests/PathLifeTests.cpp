// The life of one path across indexed states, as every question over the
// history answers it: its states (its versions), the search hit, the folder
// union and the deleted files. A path that goes and comes back keeps its
// earlier life and is never answered as deleted while it stands.
#include <fmt/format.h>

#include "helper/history/store/tests/HistoryStoreTestSupport.hpp"
#include "shared/rules/IndexPaths.hpp"

namespace tr::history::testing {
namespace {

using SnapshotIndex::Entry;
using Store = SnapshotHistoryStore;

class PathLifeTest : public HistoryStoreTest {
public:
    void TearDown() override {
        setSearchPathWalk(SearchPathWalk::estimated);
        HistoryStoreTest::TearDown();
    }
    template <class Body>
    auto read(Body&& body) {
        return store_->withConsistentRead(nullptr, [&](sqlite3* c) { return body(*store_, c); });
    }
    // "xid:inode" per state, "xid:-" where the path held nothing.
    std::vector<std::string> states(const std::string& path) {
        const auto got = read([&](Store& s, sqlite3* c) { return s.fileVersionRecords(c, kVolume, path); });
        std::vector<std::string> out;
        if (got)
            for (const auto& st : got->states)
                out.push_back(st.entry ? fmt::format("{}:{}{}", st.xid, st.entry->inode,
                                                     st.entry->path == path ? "" : " " + st.entry->path)
                                       : fmt::format("{}:-", st.xid));
        return out;
    }
    // "present", "deleted", or how many hits the path had when not one.
    std::string searchHit(const std::string& path) {
        const std::string name(IndexPaths::lastComponent(path));
        const auto found = read([&](Store& s, sqlite3* c) { return s.searchAllVersions(c, kVolume, name, 100, nullptr); });
        std::vector<bool> hits;
        for (const auto& item : found.items)
            if (item.entry.path == path) hits.push_back(item.isDeleted);
        if (hits.size() != 1) return fmt::format("{} hits", hits.size());
        return hits.front() ? "deleted" : "present";
    }
    std::string unionRow(const std::string& path) {
        const std::string folder(IndexPaths::parentFolder(path));
        const auto items = read([&](Store& s, sqlite3* c) { return s.unionChildren(c, kVolume, folder); });
        std::vector<bool> rows;
        for (const auto& item : items)
            if (item.entry.path == path) rows.push_back(item.isDeleted);
        if (rows.size() != 1) return fmt::format("{} rows", rows.size());
        return rows.front() ? "deleted" : "present";
    }
    std::vector<std::string> deletedFiles() {
        std::vector<std::string> out;
        for (const auto& d : read([&](Store& s, sqlite3* c) { return s.deletedFiles(c, kVolume, 100); }))
            out.push_back(fmt::format("{}@{}", d.path, d.xid));
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(PathLifeTest, EveryQuestionAnswersTheWholeLifeOfAPath) {
    auto& store = open();
    const Entry root = folder("/", 256, 0);
    // One path per case; inodes are the objects.
    const Entry edited = file("/edited.txt", 1, 11, 256);
    const Entry deleted = file("/deleted.txt", 1, 12, 256);
    const Entry returnsNew = file("/returns-new.txt", 1, 13, 256);
    const Entry returnsSame = file("/returns-same.txt", 1, 14, 256);
    const Entry movedAway = file("/moved-away.txt", 1, 15, 256);
    const Entry left = file("/left.txt", 1, 19, 256);
    const Entry restored = file("/restored.txt", 4, 16, 256);
    const Entry back = folder("/folder-back", 17, 256);
    const Entry backOld = file("/folder-back/old.txt", 1, 18, 17);
    auto with = [](Entry e, auto&&... changes) {
        (changes(e), ...);
        return e;
    };
    auto inode = [](uint64_t i) { return [i](Entry& e) { e.inode = i; }; };
    auto size = [](int64_t s) { return [s](Entry& e) { e.size = s; }; };
    auto path = [](std::string p) { return [p](Entry& e) { e.path = p; }; };

    indexState(store, kVolume, 10,
               {root, edited, deleted, returnsNew, returnsSame, movedAway, left, restored, back, backOld});
    // /moved-away.txt is renamed and a new file takes its name at once;
    // /left.txt is renamed and its name stays free until 30.
    const std::vector<Entry> common{root, with(edited, size(2)), with(movedAway, path("/moved-here.txt")),
                                    with(movedAway, inode(25)), with(left, path("/left-for.txt"))};
    indexState(store, kVolume, 20, common);
    // /restored.txt comes back as a copy of what 10 held: the same content
    // under a new inode. The folder comes back new, holding another file.
    std::vector<Entry> third = common;
    third.insert(third.end(), {with(returnsNew, inode(33)), returnsSame, with(left, inode(39)),
                               with(restored, inode(36)), with(back, inode(37)),
                               file("/folder-back/new.txt", 1, 38, 37)});
    indexState(store, kVolume, 30, third);

    struct Case {
        const char* path;
        std::vector<std::string> states;  // oldest first
        std::string search;
        std::string unionRow;
    };
    const Case cases[] = {
        {"/edited.txt", {"10:11", "20:11"}, "present", "present"},
        {"/deleted.txt", {"10:12", "20:-"}, "deleted", "deleted"},
        {"/returns-new.txt", {"10:13", "20:-", "30:33"}, "present", "present"},
        {"/returns-same.txt", {"10:14", "20:-", "30:14"}, "present", "present"},
        // The file that left lives on at its new path; the old name's
        // history is the new file's.
        {"/moved-away.txt", {"20:25"}, "present", "present"},
        {"/moved-here.txt", {"10:15 /moved-away.txt", "20:15"}, "present", "present"},
        {"/left.txt", {"30:39"}, "present", "present"},
        {"/left-for.txt", {"10:19 /left.txt", "20:19"}, "present", "present"},
        {"/restored.txt", {"10:16", "20:-", "30:36"}, "present", "present"},
        {"/folder-back", {"10:17", "20:-", "30:37"}, "present", "present"},
        {"/folder-back/old.txt", {"10:18", "20:-"}, "deleted", "deleted"},
        {"/folder-back/new.txt", {"30:38"}, "present", "present"},
    };
    for (const auto walk : {SearchPathWalk::never, SearchPathWalk::always}) {
        setSearchPathWalk(walk);
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} (search {})", c.path, walk == SearchPathWalk::never ? "by name" : "in path order"));
            EXPECT_EQ(states(c.path), c.states);
            EXPECT_EQ(searchHit(c.path), c.search);
            EXPECT_EQ(unionRow(c.path), c.unionRow);
        }
    }
    EXPECT_EQ(deletedFiles(), (std::vector<std::string>{"/deleted.txt@20", "/folder-back/old.txt@20"}));
}

}  // namespace
}  // namespace tr::history::testing
