/*
 * Checks how the history of a path is put together when files are deleted, created again or
 * renamed. A small in-memory History stands in for the store: it holds records per path and a
 * table of moves, and hands the walk three lookup functions. The tables give such a history, the
 * path asked for and the states expected, oldest first; a second test counts the lookups to keep
 * needless ones out.
 */
#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "shared/rules/RenameLineage.hpp"

namespace tr::RenameLineage {
namespace {

using SnapshotIndex::Entry;
using SnapshotIndex::EntryType;

// Only path and inode vary; the other fields are fixed, so states compare equal exactly when these
// two agree.
Entry at(const std::string& path, uint64_t inode) { return Entry{EntryType::file, path, inode, 1, 1, 1, 1, 0}; }

// A record holds the inode before and the entry after. A creation has no before, a deletion no
// after, and a change whose two inodes differ means that another object took the path.
PathRecord created(uint64_t xid, const std::string& path, uint64_t inode) { return {xid, std::nullopt, at(path, inode)}; }
PathRecord gone(uint64_t xid, uint64_t beforeInode) { return {xid, beforeInode, std::nullopt}; }
PathRecord changed(uint64_t xid, const std::string& path, uint64_t before, uint64_t after) {
    return {xid, before, at(path, after)};
}

// A small history: records per path, and the moves between paths, from
// which departures and arrivals are answered as the store would.
struct History {
    // The tables list records by ascending xid, and the lookup passes them on without sorting.
    std::map<std::string, std::vector<PathRecord>> records;
    // (xid, inode) -> (from, to)
    std::multimap<std::pair<uint64_t, uint64_t>, std::pair<std::string, std::string>> moves;
    // Mutable because the tables are const and the lookups are made from const methods.
    mutable int fetchCalls = 0, arrivalCalls = 0, departureCalls = 0;

    FetchPath fetchPath() const {
        // The function captures this, so the History must outlive it; statesOf uses it only within
        // one call.
        return [this](const std::string& p) {
            ++fetchCalls;
            auto it = records.find(p);
            // An unknown path gives an empty list, not an error.
            return it == records.end() ? std::vector<PathRecord>{} : it->second;
        };
    }
    // Answers where an object came from: p is the path it arrived at, and the result holds the
    // paths it left in the same xid.
    FetchMoves departures() const {
        return [this](uint64_t xid, uint64_t inode, const std::string& p) {
            ++departureCalls;
            std::vector<std::string> out;
            // One xid and inode can have several moves, as when the inode leaves both /a and /c
            // for /b, so the whole range is searched.
            auto [lo, hi] = moves.equal_range({xid, inode});
            for (auto it = lo; it != hi; ++it)
                if (it->second.second == p) out.push_back(it->second.first);
            return out;
        };
    }
    // The reverse question: p is the path left, and the result holds the paths the object went to.
    FetchMoves arrivals() const {
        return [this](uint64_t xid, uint64_t inode, const std::string& p) {
            ++arrivalCalls;
            std::vector<std::string> out;
            auto [lo, hi] = moves.equal_range({xid, inode});
            for (auto it = lo; it != hi; ++it)
                if (it->second.first == p) out.push_back(it->second.second);
            return out;
        };
    }
    std::vector<LineageState> statesOf(const std::string& path) const {
        return states(path, fetchPath(), departures(), arrivals());
    }
};

// A state without an entry stands for a deletion.
LineageState state(uint64_t xid, std::optional<Entry> e) { return {xid, std::move(e)}; }

TEST(RenameLineageTest, WalksBackThroughRenames) {
    struct Case {
        const char* what;
        History history;
        std::string path;
        std::vector<LineageState> expected;
    };
    // In the plain rename, inode 1 appears at /b in xid 20 and departures names /a, so the state
    // of xid 10 at /a comes first; the deletion of /a in xid 20 is part of the move and is not
    // listed. Two possible origins, or an origin that last held another inode, end the walk. An
    // earlier life of the path is put in front only if it ended before the renamed object's
    // history begins: it fits before xid 25, but not before xid 5.
    const std::vector<Case> cases = {
        {"no records", {}, "/a", {}},
        {"one record kept whole", {{{"/a", {changed(10, "/a", 3, 3)}}}}, "/a", {state(10, at("/a", 3))}},
        {"created again after a deletion: both lives",
         {{{"/a", {created(10, "/a", 1), gone(20, 1), created(30, "/a", 2)}}}}, "/a",
         {state(10, at("/a", 1)), state(20, std::nullopt), state(30, at("/a", 2))}},
        {"created again with the inode number it had",
         {{{"/a", {created(10, "/a", 1), gone(20, 1), created(30, "/a", 1)}}}}, "/a",
         {state(10, at("/a", 1)), state(20, std::nullopt), state(30, at("/a", 1))}},
        {"three lives",
         {{{"/a", {created(10, "/a", 1), gone(20, 1), created(30, "/a", 2), gone(40, 2), created(50, "/a", 3)}}}},
         "/a",
         {state(10, at("/a", 1)), state(20, std::nullopt), state(30, at("/a", 2)), state(40, std::nullopt),
          state(50, at("/a", 3))}},
        {"the earlier object moved away: its life is the other path's",
         {{{"/a", {created(10, "/a", 1), gone(20, 1), created(30, "/a", 2)}}, {"/b", {created(20, "/b", 1)}}},
          {{{20, 1}, {"/a", "/b"}}}},
         "/a", {state(30, at("/a", 2))}},
        {"renamed in after a deletion: the earlier life comes first",
         {{{"/a", {created(10, "/a", 1), gone(20, 1), created(30, "/a", 2)}}, {"/b", {created(25, "/b", 2), gone(30, 2)}}},
          {{{30, 2}, {"/b", "/a"}}}},
         "/a", {state(10, at("/a", 1)), state(20, std::nullopt), state(25, at("/b", 2)), state(30, at("/a", 2))}},
        {"renamed in from a path older than the deletion: one timeline, the earlier life left out",
         {{{"/a", {created(10, "/a", 1), gone(20, 1), created(30, "/a", 2)}}, {"/b", {created(5, "/b", 2), gone(30, 2)}}},
          {{{30, 2}, {"/b", "/a"}}}},
         "/a", {state(5, at("/b", 2)), state(30, at("/a", 2))}},
        {"deletions after the start stay",
         {{{"/a", {created(10, "/a", 1), gone(20, 1)}}}}, "/a", {state(10, at("/a", 1)), state(20, std::nullopt)}},
        {"newest record moved away: the whole list",
         {{{"/a", {created(10, "/a", 1), changed(15, "/a", 1, 1), gone(20, 1)}}, {"/b", {created(20, "/b", 1)}}},
          {{{20, 1}, {"/a", "/b"}}}},
         "/a", {state(10, at("/a", 1)), state(15, at("/a", 1)), state(20, std::nullopt)}},
        {"renamed from /a to /b",
         {{{"/a", {created(10, "/a", 1), gone(20, 1)}}, {"/b", {created(20, "/b", 1)}}}, {{{20, 1}, {"/a", "/b"}}}},
         "/b", {state(10, at("/a", 1)), state(20, at("/b", 1))}},
        {"there and back again",
         {{{"/a", {created(10, "/a", 1), gone(20, 1), created(30, "/a", 1)}}, {"/b", {created(20, "/b", 1), gone(30, 1)}}},
          {{{20, 1}, {"/a", "/b"}}, {{30, 1}, {"/b", "/a"}}}},
         "/a", {state(10, at("/a", 1)), state(20, at("/b", 1)), state(30, at("/a", 1))}},
        {"arrived from two paths at once: not followed",
         {{{"/a", {created(10, "/a", 1), gone(20, 1)}},
           {"/c", {created(10, "/c", 1), gone(20, 1)}},
           {"/b", {created(20, "/b", 1)}}},
          {{{20, 1}, {"/a", "/b"}}, {{20, 1}, {"/c", "/b"}}}},
         "/b", {state(20, at("/b", 1))}},
        {"earlier path held another inode last: the walk stops",
         {{{"/a", {created(10, "/a", 9), gone(20, 9)}}, {"/b", {created(20, "/b", 1)}}}, {{{20, 1}, {"/a", "/b"}}}},
         "/b", {state(20, at("/b", 1))}},
        {"another object took the path after the old one moved on",
         {{{"/a", {created(10, "/a", 1), changed(20, "/a", 1, 2)}}, {"/b", {created(20, "/b", 1)}}},
          {{{20, 1}, {"/a", "/b"}}}},
         "/a", {state(20, at("/a", 2))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.history.statesOf(c.path), c.expected);
    }
}

TEST(RenameLineageTest, CallsOnlyWhatItNeeds) {
    History empty;
    EXPECT_TRUE(empty.statesOf("/a").empty());
    EXPECT_EQ(empty.fetchCalls, 1);
    // With no records there is no object to follow, so neither direction of moves may be asked.
    EXPECT_EQ(empty.arrivalCalls + empty.departureCalls, 0);

    History single{{{"/a", {created(10, "/a", 1)}}}};
    EXPECT_EQ(single.statesOf("/a").size(), 1u);
    // A single record leaves no earlier life whose end would need an arrivals lookup. Departures
    // are not pinned, since a created path may have been renamed from elsewhere.
    EXPECT_EQ(single.arrivalCalls, 0);
}

}  // namespace
}  // namespace tr::RenameLineage
