// The history query methods through the installed helper on a real btrfs
// volume: refusals of bad input, the indexed state of the listing, and what
// each user sees of every answer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "helper/service/tests/HiddenNameTimes.hpp"
#include "helper/service/tests/ServiceTestSupport.hpp"
#include "shared/diff/DiffResult.hpp"
#include "tests/support/TemporaryAccount.hpp"

namespace tr::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kDeleted = "deletedFilesCatalogOnVolume:limit:reply:";
constexpr const char* kSpace = "spaceHostageReportOnVolume:xid:reply:";
constexpr const char* kUsage = "snapshotUsageTotalOnVolume:forceRefresh:reply:";
constexpr const char* kLocal = "compareLocalPathsWithPathA:pathB:applyExclusions:subtreePath:reply:";
constexpr const char* kSnapshotDiff = "diffSnapshotsOnVolume:xidA:nameA:xidB:nameB:includeTree:ignoreExclusions:reply:";

// What is still mounted in the helper's own mount folder.
std::vector<std::string> mountedBelowHelper(ServiceHarness& h) {
    const std::string root = h.helper.under("/run/com.brambleoak.tessarune/mounts") + "/";
    std::vector<std::string> out;
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string field, point;
        for (int i = 0; i < 5 && fields >> field; ++i) point = field;
        if (point.rfind(root, 0) == 0) out.push_back(point);
    }
    return out;
}

// The volume's root, reachable by everyone, holding "/closed" for root alone.
std::string volumeWithRootOnlyFolder(ServiceHarness& h) {
    makeReachableByOthers(h.volume.volume(), h.volume.directory());
    const std::string root = h.volume.volume();
    fs::create_directories(root + "/closed");
    ::chmod((root + "/closed").c_str(), 0700);
    return root;
}

std::set<std::string> paths(const json& records) {
    std::set<std::string> out;
    for (const auto& r : records) out.insert(r["path"].get<std::string>());
    return out;
}

// What a space report's rows hold together.
int64_t heldByRows(const json& report) {
    int64_t held = 0;
    for (const auto& row : report["rows"]) held += row["heldBytes"].get<int64_t>();
    return held;
}

// A test installation's switch: the file is there while this lives,
// holding `text`.
struct SwitchFile {
    std::string path;
    explicit SwitchFile(std::string at, const std::string& text = "") : path(std::move(at)) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << text;
    }
    ~SwitchFile() { fs::remove(path); }
};

TEST(HistoryQueryMethods, RefuseBadInput) {
    ServiceHarness h;
    const std::string uuid = h.volumeUUID();
    const std::string bad = "not-a-uuid";
    const std::string q255(255, 'q'), q256(256, 'q');
    // Root, too, compares no folder reached through a link.
    const std::string viaLink = h.volume.volume() + "/link/.";
    ASSERT_EQ(::symlink(h.volume.volume().c_str(), (h.volume.volume() + "/link").c_str()), 0);
    struct Case {
        const char* name;
        const char* method;
        json args;
        int64_t code;
        std::string text;
    } cases[] = {
        {"versions: bad volume", kVersions, {bad, "/a"}, 1099, "Malformed volume or path"},
        {"versions: relative path", kVersions, {uuid, "a"}, 1099, "Malformed volume or path"},
        {"union: escaping path", kUnion, {uuid, "/a/.."}, 1099, "Malformed volume or path"},
        {"search: empty query", kSearch, {uuid, "", kRequest}, 1099, "Malformed volume or query"},
        {"search: 256 characters", kSearch, {uuid, q256, kRequest}, 1099, "Malformed volume or query"},
        {"search: request id", kSearch, {uuid, "a", "abc"}, 1099, "Malformed volume or query"},
        {"deleted: zero", kDeleted, {uuid, 0}, 1099, "Malformed catalog request"},
        {"deleted: negative", kDeleted, {uuid, -1}, 1099, "Malformed catalog request"},
        {"deleted: too many", kDeleted, {uuid, 100001}, 1099, "Malformed catalog request"},
        {"entries: bad volume", kEntries, {bad, 1, "/"}, 1001, "Volume UUID is malformed"},
        {"entries: bad path", kEntries, {uuid, 1, "../etc"}, 1099, "Malformed volume or path"},
        {"entry search: empty", kEntrySearch, {uuid, 1, ""}, 1099, "Malformed volume or query"},
        {"indexed: bad volume", kIndexed, {bad}, 1001, "Volume UUID is malformed"},
        {"space report: bad volume", kSpace, {bad, 0}, 1099, "Malformed volume UUID"},
        {"usage total: bad volume", kUsage, {bad, false}, 1001, "Volume UUID is malformed"},
        {"local: relative path", kLocal, {"a", "/", false, nullptr}, 1099, "Malformed path"},
        {"local: escaping path", kLocal, {"/", "/a/../b", false, nullptr}, 1099, "Malformed path"},
        {"local: relative subtree", kLocal, {"/", "/", false, "a"}, 1099, "Malformed path"},
        {"local: B missing after A passed", kLocal, {"/", "/no/such/folder", false, nullptr}, 1099,
         "Path does not exist: /no/such/folder"},
        {"local: a link on the way", kLocal, {"/", viaLink, false, nullptr}, 1040,
         "You do not have permission to compare this item at " + viaLink + "."},
        {"local: a file is not a folder", kLocal, {"/", "/proc/version", false, nullptr}, 1099, "Malformed path"},
        {"subtree: bad volume", kSubtree, {bad, "/", 1, 2}, 1099, "Malformed volume or path"},
        {"subtree: relative path", kSubtree, {uuid, "a", 1, 2}, 1099, "Malformed volume or path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = h.call(c.method, c.args);
        ASSERT_TRUE(h.answered(reply));
        EXPECT_TRUE(reply[0].is_null());
        EXPECT_EQ(code(reply[1]), c.code) << reply.dump();
        EXPECT_EQ(description(reply[1]), c.text);
    }
    struct Accepted {
        const char* name;
        const char* method;
        json args;
    } accepted[] = {
        {"search: 255 characters", kSearch, {uuid, q255, kRequest}},
        {"deleted: the largest limit", kDeleted, {uuid, 100000}},
        {"usage total", kUsage, {uuid, true}},
        // Unlike the other path checks, a trailing "/.." passes.
        {"local: a path ending in /..", kLocal, {h.volume.volume() + "/..", h.volume.volume() + "/..", false, nullptr}},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.name);
        auto reply = h.call(c.method, c.args);
        ASSERT_TRUE(h.answered(reply));
        EXPECT_TRUE(reply[1].is_null()) << reply.dump();
    }
}

TEST(HistoryQueryMethods, ACancelledRequestIsRefusedOnceAndLeavesNoMark) {
    ServiceHarness h;
    // The cancellation goes first on the connection; the search after it is
    // refused, and the one after that finds no mark left.
    auto replies = h.calls({{"cancelSearchWithRequestID:", {kRequest}}, {kSearch, {h.volumeUUID(), "a", kRequest}}});
    ASSERT_FALSE(replies.empty());
    const json refused = replies.back();
    ASSERT_TRUE(h.answered(refused));
    EXPECT_EQ(description(refused[1]), "The operation was cancelled.") << refused.dump();
    EXPECT_EQ(refused[1].value("domain", ""), "com.brambleoak.Tessarune.Cancelled");
    auto again = h.call(kSearch, {h.volumeUUID(), "a", kRequest});
    ASSERT_TRUE(h.answered(again));
    EXPECT_TRUE(again[1].is_null()) << again.dump();
}

// Root, an account that owns a private folder (also its home), and another
// account; one table of method x peer over everything that names paths.
TEST(HistoryQueryMethods, EachUserSeesOnlyWhatTheyCouldRead) {
    TemporaryAccount owner, other;
    ServiceHarness h;
    makeReachableByOthers(h.volume.volume(), h.volume.directory());
    const std::string root = h.volume.volume();
    for (auto [folder, mode, uid] : {std::tuple{"closed", 0700, uid_t(0)}, {"open", 0755, uid_t(0)},
                                     {"mine", 0700, owner.uid()}}) {
        fs::create_directories(root + "/" + folder);
        ::chmod((root + "/" + folder).c_str(), mode);
        ASSERT_EQ(::chown((root + "/" + folder).c_str(), uid, uid), 0);
        writeCreatingFolders(root + "/" + folder + "/needle-kept", "k");
        writeCreatingFolders(root + "/" + folder + "/needle-gone", "g");
        ASSERT_EQ(::chown((root + "/" + folder + "/needle-kept").c_str(), uid, uid), 0);
    }
    // The owner's home, in the passwd file of the helper's root, is its folder.
    fs::create_directories(h.helper.under("/home"));
    fs::create_symlink(root + "/mine", h.helper.under("/home/" + owner.name()));
    writeCreatingFolders(h.helper.under("/etc/passwd"), owner.name() + ":x:" + std::to_string(owner.uid()) + ":" +
                                             std::to_string(owner.primaryGroup()) + "::/home/" + owner.name() +
                                             ":/usr/sbin/nologin\n");
    const uint64_t a = takeXID(h, "a");
    for (const char* folder : {"closed", "open", "mine"}) fs::remove(root + "/" + folder + "/needle-gone");
    const uint64_t b = takeXID(h, "b");
    ASSERT_TRUE(indexed(h, {a, b})) << h.helper.log();

    // The listing marks both snapshots indexed.
    for (const auto& r : dataJSON(h.call(kList, {h.volumeUUID(), false, false})[0])) EXPECT_EQ(r["isIndexed"], true);

    // Paths under the given folders, with one name or both.
    using Set = std::set<std::string>;
    auto under = [](std::initializer_list<const char*> folders, std::initializer_list<const char*> names) {
        Set out;
        for (const char* f : folders)
            for (const char* n : names) out.insert(std::string("/") + f + "/" + n);
        return out;
    };
    const auto all = {"closed", "mine", "open"};
    const auto both = {"needle-kept", "needle-gone"};
    struct Case {
        const char* name;
        const char* method;
        json args;
        std::function<json(const json&)> records;  // the answer's records
        Set forRoot, forOwner, forOther;
        bool otherRefused = false;  // checked in the refused table instead
    };
    auto whole = [](const json& j) { return j; };
    auto items = [](const json& j) { return j["items"]; };
    auto rows = [](const json& j) { return j["rows"]; };
    auto rollups = [](const json& j) { return j["folderRollups"]; };
    const std::string uuid = h.volumeUUID();
    // Two live trees whose right side adds a file in each kind of folder.
    for (const char* side : {"left", "right"})
        for (auto [folder, mode, uid] : {std::tuple{"closed", 0700, uid_t(0)}, {"open", 0755, uid_t(0)},
                                         {"mine", 0700, owner.uid()}}) {
            const std::string dir = root + "/" + side + "/" + folder;
            fs::create_directories(dir);
            if (std::string(side) == "right") writeCreatingFolders(dir + "/x", "x");
            ASSERT_EQ(::chown(dir.c_str(), uid, uid), 0);
            ::chmod(dir.c_str(), mode);
        }
    // Rows of the needles only: the snapshot folder's own changes are not
    // this table's business.
    auto needleRows = [](const json& j) {
        json out = json::array();
        for (const auto& r : j["rows"])
            if (r["path"].get<std::string>().find("needle") != std::string::npos) out.push_back(r);
        return out;
    };
    const Case cases[] = {
        {"search of every version", kSearch, {uuid, "needle", kRequest}, items, under(all, both),
         under({"mine", "open"}, both), under({"open"}, both)},
        {"deleted files", kDeleted, {uuid, 100}, whole, under(all, {"needle-gone"}),
         under({"mine", "open"}, {"needle-gone"}), under({"open"}, {"needle-gone"})},
        {"entries of a private folder", kEntries, {uuid, a, "/closed"}, whole, under({"closed"}, both), {}, {}},
        {"entries of the owner's folder", kEntries, {uuid, a, "/mine"}, whole, under({"mine"}, both),
         under({"mine"}, both), {}},
        {"entry search", kEntrySearch, {uuid, b, "needle"}, whole, under(all, {"needle-kept"}),
         under({"mine", "open"}, {"needle-kept"}), under({"open"}, {"needle-kept"})},
        {"union of the open folder", kUnion, {uuid, "/open"}, whole, under({"open"}, both), under({"open"}, both),
         under({"open"}, both)},
        {"space report rows", kSpace, {uuid, 0}, rows, under(all, {"needle-gone"}),
         under({"mine", "open"}, {"needle-gone"}), under({"open"}, {"needle-gone"})},
        {"space report rows since a", kSpace, {uuid, a}, rows, under(all, {"needle-gone"}),
         under({"mine", "open"}, {"needle-gone"}), under({"open"}, {"needle-gone"})},
        {"space report rollups", kSpace, {uuid, 0}, rollups, {"/closed", "/mine", "/open"}, {"/mine", "/open"},
         {"/open"}},
        {"subtree comparison of the volume", kSubtree, {uuid, "/", a, b}, needleRows, under(all, {"needle-gone"}),
         under({"mine", "open"}, {"needle-gone"}), under({"open"}, {"needle-gone"})},
        {"subtree comparison of the open folder", kSubtree, {uuid, "/open", a, b}, needleRows, {"/needle-gone"},
         {"/needle-gone"}, {"/needle-gone"}},
        {"subtree comparison of the owner's folder", kSubtree, {uuid, "/mine", b, a}, needleRows, {"/needle-gone"},
         {"/needle-gone"}, {}, true},
        {"subtree comparison of the open folder spelled \"/open/\"", kSubtree, {uuid, "/open/", a, b}, needleRows,
         {"/needle-gone"}, {"/needle-gone"}, {"/needle-gone"}},
        {"subtree comparison of the owner's folder spelled \"/mine/.\"", kSubtree, {uuid, "/mine/.", b, a},
         needleRows, {"/needle-gone"}, {"/needle-gone"}, {}, true},
        {"local comparison", kLocal, {root + "/left", root + "/right", false, nullptr}, rows,
         {"/closed/x", "/mine/x", "/open/x"}, {"/mine/x", "/open/x"}, {"/open/x"}},
    };
    for (const auto& c : cases) {
        for (auto [peer, expected] : {std::pair{std::optional<uid_t>{}, c.forRoot}, {owner.uid(), c.forOwner},
                                      {other.uid(), c.forOther}}) {
            if (peer == other.uid() && c.otherRefused) continue;
            const char* who = !peer ? " as root" : *peer == owner.uid() ? " as the owner" : " as the other";
            SCOPED_TRACE(std::string(c.name) + who);
            auto reply = h.call(c.method, c.args, peer);
            ASSERT_TRUE(h.answered(reply));
            ASSERT_TRUE(reply[1].is_null()) << reply.dump();
            EXPECT_EQ(paths(c.records(dataJSON(reply[0]))), expected);
            // A count of rows tells of no hidden row either.
            if (c.method == kLocal) {
                EXPECT_EQ(dataJSON(reply[0])["totalRowCount"], expected.size());
            }
        }
    }
    // The totals are of what each peer's rows hold: hidden sizes add nothing.
    for (std::optional<uid_t> peer : {std::optional<uid_t>{}, std::optional<uid_t>{owner.uid()},
                                      std::optional<uid_t>{other.uid()}}) {
        const json report = dataJSON(h.call(kSpace, {uuid, 0}, peer)[0]);
        const int64_t held = heldByRows(report);
        EXPECT_EQ(report.value("totalHeldEstimate", int64_t(-1)), held) << report.dump();
        EXPECT_LE(report.value("reclaimEstimate", int64_t(-1)), held) << report.dump();
        // 3 bytes held; the cut reaches 80% at the second.
        if (!peer) {
            EXPECT_EQ(std::to_string(held) + "/" + std::to_string(report.value("reclaimEstimate", 0)), "3/2");
        }
    }

    // Versions, union and comparisons of a private folder are refused outright.
    struct Refused {
        const char* method;
        json args;
        uid_t peer;
        const char* phrase;
    } refused[] = {{kUnion, {uuid, "/closed"}, owner.uid(), "browse this folder's history"},
                   {kVersions, {uuid, "/closed/needle-kept"}, owner.uid(), "read this item's history"},
                   {kVersions, {uuid, "/closed/needle-gone"}, owner.uid(), "read this item's history"},
                   {kUnion, {uuid, "/mine"}, other.uid(), "browse this folder's history"},
                   {kVersions, {uuid, "/mine/needle-kept"}, other.uid(), "read this item's history"},
                   {kVersions, {uuid, "/mine/needle-gone"}, other.uid(), "read this item's history"},
                   {kSubtree, {uuid, "/closed", a, b}, owner.uid(), "compare this folder's history"},
                   {kSubtree, {uuid, "/closed", a, b}, other.uid(), "compare this folder's history"},
                   {kSubtree, {uuid, "/mine", a, b}, other.uid(), "compare this folder's history"},
                   {kLocal, {root + "/left", root + "/right/closed", false, nullptr}, owner.uid(), "compare this item"},
                   {kLocal, {root + "/left/mine", root + "/right", false, nullptr}, other.uid(),
                    "compare this item"}};
    for (const auto& r : refused) {
        SCOPED_TRACE(r.args.dump() + " as " + std::to_string(r.peer));
        auto reply = h.call(r.method, r.args, r.peer);
        ASSERT_TRUE(h.answered(reply));
        EXPECT_EQ(code(reply[1]), 1040) << reply.dump();
        EXPECT_NE(description(reply[1]).find(r.phrase), std::string::npos);
        EXPECT_TRUE(h.call(r.method, r.args)[1].is_null());
    }
    // What one owns stays open to them.
    for (const auto& [method, args] : std::vector<std::pair<const char*, json>>{
             {kUnion, {uuid, "/mine"}},
             {kVersions, {uuid, "/mine/needle-kept"}},
             {kVersions, {uuid, "/mine/needle-gone"}}}) {
        SCOPED_TRACE(args.dump());
        EXPECT_TRUE(h.call(method, args, owner.uid())[1].is_null());
    }
}

// A user's private folder in a folder everyone may write, deleted: its
// names reach no other user through the union of the folder that is gone.
TEST(HistoryQueryMethods, TheUnionOfAnotherUsersDeletedPrivateFolderShowsNothing) {
    TemporaryAccount owner, other;
    ServiceHarness h;
    makeReachableByOthers(h.volume.volume(), h.volume.directory());
    const std::string root = h.volume.volume();
    fs::create_directories(root + "/shared/private");
    ::chmod((root + "/shared").c_str(), 01777);
    writeCreatingFolders(root + "/shared/private/secret-name.txt", "s");
    for (const char* item : {"/shared/private", "/shared/private/secret-name.txt"})
        ASSERT_EQ(::chown((root + item).c_str(), owner.uid(), owner.primaryGroup()), 0);
    ::chmod((root + "/shared/private").c_str(), 0700);
    const uint64_t a = takeXID(h, "a");
    fs::remove_all(root + "/shared/private");
    const uint64_t b = takeXID(h, "b");
    ASSERT_TRUE(indexed(h, {a, b})) << h.helper.log();

    auto asRoot = h.call(kUnion, {h.volumeUUID(), "/shared/private"});
    ASSERT_TRUE(h.answered(asRoot));
    EXPECT_EQ(paths(dataJSON(asRoot[0])), std::set<std::string>{"/shared/private/secret-name.txt"});
    auto reply = h.call(kUnion, {h.volumeUUID(), "/shared/private"}, other.uid());
    ASSERT_TRUE(h.answered(reply));
    if (reply[1].is_null()) {
        EXPECT_TRUE(paths(dataJSON(reply[0])).empty()) << reply.dump();
    } else {
        EXPECT_EQ(code(reply[1]), 1040) << reply.dump();
    }
}

// Limits apply to what the caller may see: matches hidden from a user,
// more than a whole answer's worth and ranked first, neither crowd out the
// one they may see nor count as more.
TEST(HistoryQueryMethods, LimitsApplyAfterTheFilter) {
    TemporaryAccount other;
    ServiceHarness h;
    const std::string root = volumeWithRootOnlyFolder(h);
    for (int i = 0; i < 2100; ++i) writeFile(root + "/closed/needle-" + std::to_string(10000 + i), "xx");
    fs::create_directories(root + "/open");
    writeFile(root + "/open/needle-visible", "x");
    const uint64_t a = takeXID(h, "a");
    fs::remove(root + "/open/needle-visible");
    const uint64_t b = takeXID(h, "b");
    fs::remove_all(root + "/closed");
    fs::create_directories(root + "/closed");
    ::chmod((root + "/closed").c_str(), 0700);
    const uint64_t c = takeXID(h, "c");
    ASSERT_TRUE(indexed(h, {a, b, c})) << h.helper.log();
    const std::string uuid = h.volumeUUID();

    auto search = h.call(kSearch, {uuid, "needle", kRequest}, other.uid());
    ASSERT_TRUE(h.answered(search));
    const json found = dataJSON(search[0]);
    EXPECT_EQ(paths(found["items"]), std::set<std::string>{"/open/needle-visible"}) << search.dump().substr(0, 500);
    EXPECT_EQ(found["hasMore"], false);
    auto asRoot = dataJSON(h.call(kSearch, {uuid, "needle", kRequest})[0]);
    EXPECT_EQ(asRoot["items"].size(), 2000u);
    EXPECT_EQ(asRoot["hasMore"], true);

    auto deleted = h.call(kDeleted, {uuid, 10}, other.uid());
    ASSERT_TRUE(h.answered(deleted));
    EXPECT_EQ(paths(dataJSON(deleted[0])), std::set<std::string>{"/open/needle-visible"});

    auto space = h.call(kSpace, {uuid, 0}, other.uid());
    ASSERT_TRUE(h.answered(space));
    EXPECT_EQ(paths(dataJSON(space[0])["rows"]), std::set<std::string>{"/open/needle-visible"});
    EXPECT_EQ(dataJSON(h.call(kSpace, {uuid, 0})[0])["rows"].size(), 500u);
}

// Counts and totals are of what the caller sees: names in a folder they may
// not open neither fill the snapshot entry search's limit nor add to the
// space report's figures, so a query that matches only hidden names answers
// as one that matches nothing.
TEST(HistoryQueryMethods, CountsAndTotalsAreOfWhatTheCallerSees) {
    TemporaryAccount other;
    ServiceHarness h;
    const std::string root = volumeWithRootOnlyFolder(h);
    constexpr int kHidden = 5100;  // past the entry search's 5000
    for (int i = 0; i < kHidden; ++i) writeFile(root + "/closed/bulk-" + std::to_string(10000 + i), "1234567");
    fs::create_directories(root + "/open");
    writeFile(root + "/open/bulk-visible", "x");
    const uint64_t a = takeXID(h, "a");
    for (int i = 0; i < kHidden; ++i) fs::remove(root + "/closed/bulk-" + std::to_string(10000 + i));
    fs::remove(root + "/open/bulk-visible");
    const uint64_t b = takeXID(h, "b");
    ASSERT_TRUE(indexed(h, {a, b})) << h.helper.log();
    const std::string uuid = h.volumeUUID();

    auto asRoot = h.call(kEntrySearch, {uuid, a, "bulk"});
    ASSERT_TRUE(h.answered(asRoot));
    EXPECT_EQ(code(asRoot[1]) != 0 ? description(asRoot[1]) : asRoot.dump().substr(0, 300),
              "More than 5000 snapshot entries match. Refine the search to avoid an incomplete result.");
    const std::pair<const char*, std::set<std::string>> searches[] = {
        {"bulk", {"/open/bulk-visible"}},
        {"bulk-1", {}},  // hidden names only
        {"no-such-name", {}},
    };
    for (const auto& [query, shown] : searches) {
        SCOPED_TRACE(query);
        auto reply = h.call(kEntrySearch, {uuid, a, query}, other.uid());
        ASSERT_TRUE(h.answered(reply));
        if (!reply[1].is_null()) {
            ADD_FAILURE() << reply.dump().substr(0, 300);
            continue;
        }
        EXPECT_EQ(paths(dataJSON(reply[0])), shown);
    }

    auto space = h.call(kSpace, {uuid, 0}, other.uid());
    ASSERT_TRUE(h.answered(space));
    const json report = dataJSON(space[0]);
    EXPECT_EQ(paths(report["rows"]), std::set<std::string>{"/open/bulk-visible"});
    const int64_t held = heldByRows(report);
    EXPECT_EQ(report["totalHeldEstimate"].get<int64_t>(), held) << report.dump().substr(0, 500);
    EXPECT_LE(report.value("reclaimEstimate", int64_t(0)), held);
    for (const auto& rollup : report["folderRollups"]) EXPECT_LE(rollup["bytes"].get<int64_t>(), held);
    const json whole = dataJSON(h.call(kSpace, {uuid, 0})[0]);
    EXPECT_EQ(whole["totalHeldEstimate"].get<int64_t>(), 7 * kHidden + 1);
}

// A folder open in the snapshot that held it, deleted since, below a folder
// closed since: its files are the caller's to see as the snapshot had them,
// however many such folders one answer judges.
TEST(HistoryQueryMethods, DeletedFoldersBelowAFolderClosedSinceStayVisibleInAnyNumber) {
    TemporaryAccount other;
    ServiceHarness h;
    makeReachableByOthers(h.volume.volume(), h.volume.directory());
    const std::string root = h.volume.volume();
    const std::pair<const char*, int> trees[] = {{"/few", 10}, {"/many", 70}};
    std::set<std::string> files;
    for (const auto& [tree, count] : trees) {
        fs::create_directories(root + tree);
        ::chmod((root + tree).c_str(), 0755);
        for (int i = 0; i < count; ++i) {
            const std::string folder = fmt::format("{}/d{:03}", tree, i);
            fs::create_directories(root + folder);
            ::chmod((root + folder).c_str(), 0755);
            writeFile(root + folder + "/gone-file", "x");
            files.insert(folder + "/gone-file");
        }
    }
    const uint64_t one = takeXID(h, "one");
    for (const auto& [tree, count] : trees) {
        for (int i = 0; i < count; ++i) fs::remove_all(root + fmt::format("{}/d{:03}", tree, i));
        ::chmod((root + tree).c_str(), 0700);
    }
    const uint64_t two = takeXID(h, "two");
    ASSERT_TRUE(indexed(h, {one, two})) << h.helper.log();
    const std::string uuid = h.volumeUUID();

    struct Case {
        const char* name;
        const char* method;
        json args;
        std::function<std::set<std::string>(const json&)> shown;
    };
    const Case cases[] = {
        {"deleted files", kDeleted, {uuid, 1000}, [](const json& j) { return paths(j); }},
        {"search", kSearch, {uuid, "gone-file", kRequest}, [](const json& j) { return paths(j["items"]); }},
        {"space report", kSpace, {uuid, 0}, [](const json& j) { return paths(j["rows"]); }},
        {"subtree comparison", kSubtree, {uuid, "/", one, two},
         [](const json& j) {
             // The deleted files only, not their folders.
             std::set<std::string> out;
             for (const auto& path : paths(j["rows"]))
                 if (path.ends_with("/gone-file")) out.insert(path);
             return out;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = h.call(c.method, c.args, other.uid());
        ASSERT_TRUE(h.answered(reply));
        ASSERT_TRUE(reply[1].is_null()) << reply.dump().substr(0, 300);
        const auto shown = c.shown(dataJSON(reply[0]));
        for (const auto& [tree, count] : trees) {
            size_t inTree = 0;
            for (const auto& path : shown) inTree += path.starts_with(std::string(tree) + "/");
            EXPECT_EQ(inTree, size_t(count)) << tree;
        }
        EXPECT_EQ(shown, files) << reply.dump().substr(0, 600);
    }
    EXPECT_TRUE(mountedBelowHelper(h).empty());
}

// A gone tree hides all below it only as the snapshots its folders are
// judged by had it: a folder deleted while the tree was open stays the
// caller's to see, though the tree was closed in every later snapshot that
// held it; what went with the closed tree stays hidden. So too when more
// snapshots judge the tree than one query mounts (a folder below it gone
// between each two), while the queries judge it in parts: the open one is
// the oldest, judged last.
TEST(HistoryQueryMethods, AGoneTreeIsDecidedByTheSnapshotsThatJudgeItsFolders) {
    struct Case {
        const char* name;
        int closedSnapshots;
        bool subfolderGoneBetween;
    };
    for (const Case& c : {Case{"a few judges", 3, false}, Case{"more judges than a query mounts", 34, true}}) {
        SCOPED_TRACE(c.name);
        TemporaryAccount other;
        ServiceHarness h;
        const std::string root = h.volume.volume();
        makeReachableByOthers(root, h.volume.directory());
        for (const char* folder : {"/tree/early", "/tree/late"}) {
            fs::create_directories(root + folder);
            ::chmod((root + folder).c_str(), 0755);
        }
        ::chmod((root + "/tree").c_str(), 0755);
        writeFile(root + "/tree/early/early-file", "x");
        writeFile(root + "/tree/late/late-file", "x");
        const uint64_t one = takeXID(h, "one");
        fs::remove_all(root + "/tree/early");
        ::chmod((root + "/tree").c_str(), 0700);
        std::set<uint64_t> taken{one};
        for (int s = 0; s < c.closedSnapshots; ++s) {
            if (c.subfolderGoneBetween) {
                if (s > 0) fs::remove_all(fmt::format("{}/tree/late/sub-{}", root, s - 1));
                fs::create_directories(fmt::format("{}/tree/late/sub-{}", root, s));
            }
            taken.insert(takeXID(h, fmt::format("closed-{}", s)));
        }
        fs::remove_all(root + "/tree");
        const uint64_t gone = takeXID(h, "gone");
        taken.insert(gone);
        ASSERT_TRUE(indexed(h, taken, std::chrono::seconds(180))) << h.helper.log();
        const std::string uuid = h.volumeUUID();

        const std::set<std::string> early{"/tree/early/early-file"};
        for (int asking = 0; asking < 3; ++asking) {
            SCOPED_TRACE(fmt::format("asking {}", asking + 1));
            auto entries = h.call(kEntrySearch, {uuid, one, "-file"}, other.uid());
            ASSERT_TRUE(h.answered(entries));
            ASSERT_TRUE(entries[1].is_null()) << entries.dump();
            EXPECT_EQ(paths(dataJSON(entries[0])), early) << entries.dump().substr(0, 300);
            auto every = h.call(kSearch, {uuid, "-file", kRequest}, other.uid());
            ASSERT_TRUE(h.answered(every));
            ASSERT_TRUE(every[1].is_null()) << every.dump();
            EXPECT_EQ(paths(dataJSON(every[0])["items"]), early) << every.dump().substr(0, 300);
        }
        EXPECT_TRUE(mountedBelowHelper(h).empty());
    }
}

// A live folder speaks for a path's history only while it is the folder
// the index holds; one deleted, recreated by someone else or renamed away
// counts as deleted and shows its history to those who could open every
// folder on its way in the newest snapshot that held it. One whose mode
// changed is still itself.
TEST(HistoryQueryMethods, DeletedAndRecreatedFoldersAreJudgedAsTheSnapshotHadThem) {
    TemporaryAccount owner, other;
    ServiceHarness h;
    makeReachableByOthers(h.volume.volume(), h.volume.directory());
    const std::string shared = h.volume.volume() + "/shared";
    fs::create_directories(shared);
    ::chmod(shared.c_str(), 01777);
    const char* folders[] = {"gone", "recreated", "renamed", "chmodded", "owned"};
    for (const char* name : folders) {
        const std::string folder = shared + "/" + name;
        fs::create_directories(folder);
        writeFile(folder + "/secret-" + name, "s");
        ASSERT_EQ(::chown(folder.c_str(), owner.uid(), owner.primaryGroup()), 0);
        ASSERT_EQ(::chown((folder + "/secret-" + name).c_str(), owner.uid(), owner.primaryGroup()), 0);
        ::chmod(folder.c_str(), 0700);
    }
    // Root's private folder inside the owner's own.
    ::chmod((shared + "/owned").c_str(), 0755);
    fs::create_directories(shared + "/owned/rootsub");
    ::chmod((shared + "/owned/rootsub").c_str(), 0700);
    writeFile(shared + "/owned/rootsub/secret-rootsub", "r");
    const uint64_t a = takeXID(h, "a");
    fs::remove_all(shared + "/gone");
    fs::remove_all(shared + "/recreated");
    fs::rename(shared + "/renamed", shared + "/renamed-now");
    ::chmod((shared + "/chmodded").c_str(), 0755);
    fs::remove_all(shared + "/owned/rootsub");
    const uint64_t b = takeXID(h, "b");
    ASSERT_TRUE(indexed(h, {a, b})) << h.helper.log();
    // Recreated by another user, open to all, after the last snapshot, with
    // a file of the same name.
    fs::create_directories(shared + "/recreated");
    writeFile(shared + "/recreated/secret-recreated", "theirs");
    ASSERT_EQ(::chown((shared + "/recreated/secret-recreated").c_str(), other.uid(), other.primaryGroup()), 0);
    ASSERT_EQ(::chown((shared + "/recreated").c_str(), other.uid(), other.primaryGroup()), 0);
    ::chmod((shared + "/recreated").c_str(), 0755);

    using Set = std::set<std::string>;
    const std::pair<uid_t, Set> expected[] = {
        {other.uid(), {"/shared/chmodded/secret-chmodded", "/shared/owned/secret-owned"}},
        {owner.uid(),
         {"/shared/chmodded/secret-chmodded", "/shared/owned/secret-owned", "/shared/gone/secret-gone",
          "/shared/recreated/secret-recreated", "/shared/renamed/secret-renamed",
          "/shared/renamed-now/secret-renamed"}},
    };
    for (const auto& [uid, seen] : expected) {
        SCOPED_TRACE(uid == owner.uid() ? "the owner" : "the other");
        auto search = h.call(kSearch, {h.volumeUUID(), "secret", kRequest}, uid);
        ASSERT_TRUE(h.answered(search));
        EXPECT_EQ(paths(dataJSON(search[0])["items"]), seen);
        auto deleted = h.call(kDeleted, {h.volumeUUID(), 100}, uid);
        ASSERT_TRUE(h.answered(deleted));
        for (const auto& path : paths(dataJSON(deleted[0]))) EXPECT_TRUE(seen.contains(path)) << path;
        auto versions = h.call(kVersions, {h.volumeUUID(), "/shared/recreated/secret-recreated"}, uid);
        ASSERT_TRUE(h.answered(versions));
        EXPECT_EQ(code(versions[1]), uid == owner.uid() ? 0 : 1040) << versions.dump();
    }
    EXPECT_TRUE(mountedBelowHelper(h).empty());
}

// A root-only folder deleted and made again open to all, with a snapshot
// holding the new one: what the snapshots before held in it stays root's,
// through every history read, also under a name that is live again.
TEST(HistoryQueryMethods, AFolderRecreatedOpenKeepsTheOldFoldersHistoryHidden) {
    TemporaryAccount other;
    ServiceHarness h;
    makeReachableByOthers(h.volume.volume(), h.volume.directory());
    const std::string vault = h.volume.volume() + "/vault";
    fs::create_directories(vault);
    ::chmod(vault.c_str(), 0700);
    writeFile(vault + "/secret-plans", "0123456789");
    writeFile(vault + "/secret-again", "0123456");
    const uint64_t a = takeXID(h, "a");
    fs::remove_all(vault);
    fs::create_directories(vault);
    ::chmod(vault.c_str(), 0777);
    writeFile(vault + "/secret-again", "new");
    ASSERT_EQ(::chown((vault + "/secret-again").c_str(), other.uid(), other.primaryGroup()), 0);
    const uint64_t b = takeXID(h, "b");
    fs::remove(vault + "/secret-again");
    writeFile(vault + "/secret-again", "newer");
    ASSERT_EQ(::chown((vault + "/secret-again").c_str(), other.uid(), other.primaryGroup()), 0);
    ASSERT_TRUE(indexed(h, {a, b})) << h.helper.log();
    const std::string uuid = h.volumeUUID();
    const std::string old = "/vault/secret-plans";

    // Root sees the old names: the fixture holds what the user must not.
    auto asRoot = h.call(kSearch, {uuid, "secret", kRequest});
    ASSERT_TRUE(h.answered(asRoot));
    ASSERT_TRUE(paths(dataJSON(asRoot[0])["items"]).contains(old)) << asRoot.dump();

    struct Case {
        const char* name;
        const char* method;
        json args;
        std::function<std::set<std::string>(const json&)> shown;
    };
    auto whole = [](const json& j) { return paths(j); };
    const Case cases[] = {
        {"search", kSearch, {uuid, "secret", kRequest}, [](const json& j) { return paths(j["items"]); }},
        {"union", kUnion, {uuid, "/vault"}, whole},
        {"deleted files", kDeleted, {uuid, 100}, whole},
        {"space report rows", kSpace, {uuid, 0}, [](const json& j) { return paths(j["rows"]); }},
        {"space report rollups", kSpace, {uuid, 0},
         [](const json& j) {
             auto out = paths(j["folderRollups"]);
             // A rollup of the folder tells its old sizes.
             if (out.contains("/vault")) out.insert("/vault/secret-plans");
             return out;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = h.call(c.method, c.args, other.uid());
        ASSERT_TRUE(h.answered(reply));
        if (!reply[1].is_null()) {
            EXPECT_EQ(code(reply[1]), 1040) << reply.dump();
            continue;
        }
        EXPECT_FALSE(c.shown(dataJSON(reply[0])).contains(old)) << reply.dump().substr(0, 800);
    }
    // The versions of a name gone, and of one live again in the new folder:
    // none of the old folder's.
    for (const char* path : {"/vault/secret-plans", "/vault/secret-again"}) {
        SCOPED_TRACE(path);
        auto reply = h.call(kVersions, {uuid, path}, other.uid());
        ASSERT_TRUE(h.answered(reply));
        if (!reply[1].is_null()) {
            EXPECT_EQ(code(reply[1]), 1040) << reply.dump();
            continue;
        }
        for (const auto& version : dataJSON(reply[0])["versions"])
            EXPECT_NE(version["fromXID"].get<uint64_t>(), a) << reply.dump();
    }
    EXPECT_TRUE(mountedBelowHelper(h).empty());
}

// A search stops judging at its bound of rows; the rows it left unread may
// all be hidden ones, so only items the caller sees beyond the limit say
// there is more: a query matching only hidden names answers as one that
// matches nothing.
TEST(HistoryQueryMethods, OnlyItemsTheCallerSeesSayThereIsMore) {
    TemporaryAccount other;
    ServiceHarness h;
    const std::string root = volumeWithRootOnlyFolder(h);
    // Deleted rows are judged one by one: more of them than the bound.
    for (int i = 0; i < 20500; ++i) {
        const std::string path = root + "/closed/gone-" + std::to_string(100000 + i);
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << path;
        ::close(fd);
    }
    fs::create_directories(root + "/open");
    for (int i = 0; i < 2001; ++i) writeFile(root + "/open/shown-" + std::to_string(10000 + i), "x");
    const uint64_t a = takeXID(h, "a");
    fs::remove_all(root + "/closed");
    const uint64_t b = takeXID(h, "b");
    ASSERT_TRUE(indexed(h, {a, b}, std::chrono::seconds(300))) << h.helper.log();
    const std::string uuid = h.volumeUUID();

    struct Case {
        const char* query;
        size_t items;
        bool more;
    };
    for (const auto& c : {Case{"gone-1", 0, false}, Case{"gone-x", 0, false}, Case{"shown-1", 2000, true}}) {
        SCOPED_TRACE(c.query);
        auto reply = h.call(kSearch, {uuid, c.query, kRequest}, other.uid());
        ASSERT_TRUE(h.answered(reply));
        ASSERT_TRUE(reply[1].is_null()) << reply.dump().substr(0, 300);
        const json found = dataJSON(reply[0]);
        EXPECT_EQ(found["items"].size(), c.items);
        EXPECT_EQ(found["hasMore"], c.more);
    }
    // Root sees the hidden names: the fixture holds what the user must not.
    auto asRoot = dataJSON(h.call(kSearch, {uuid, "gone-1", kRequest})[0]);
    EXPECT_EQ(asRoot["items"].size(), 2000u);
}

// A check of a gone tree that did not answer (it overran its deadline)
// decides nothing: the next query judges the tree again and shows the
// caller's own rows, where a remembered "hidden" kept them out a minute.
TEST(HistoryQueryMethods, AGoneTreeCheckThatDidNotAnswerIsAskedAgain) {
    TemporaryAccount other;
    ServiceHarness h;
    const std::string root = h.volume.volume();
    makeReachableByOthers(root, h.volume.directory());
    fs::create_directories(root + "/shared/inner");
    writeFile(root + "/shared/inner/notes-kept.txt", "x");
    const uint64_t one = takeXID(h, "one");
    fs::remove_all(root + "/shared");
    const uint64_t two = takeXID(h, "two");
    ASSERT_TRUE(indexed(h, {one, two})) << h.helper.log();
    const std::string uuid = h.volumeUUID();
    const std::set<std::string> mine{"/shared/inner/notes-kept.txt"};

    // The helper's checks in its own snapshot mounts wait while this exists.
    auto hold = std::make_optional<SwitchFile>(h.helper.under("/etc/com.brambleoak.tessarune.snapshot-check-hold"));
    auto first = h.call(kEntrySearch, {uuid, one, "notes-kept"}, other.uid());
    hold.reset();
    ASSERT_TRUE(h.answered(first));
    EXPECT_NE(h.helper.log().find("did not answer"), std::string::npos) << "no check overran";

    auto again = h.call(kEntrySearch, {uuid, one, "notes-kept"}, other.uid());
    ASSERT_TRUE(h.answered(again));
    ASSERT_TRUE(again[1].is_null()) << again.dump();
    EXPECT_EQ(paths(dataJSON(again[0])), mine) << again.dump().substr(0, 300);
    EXPECT_TRUE(mountedBelowHelper(h).empty());
}

// The kernel's own answer: whether the user may pass through the folder.
bool searchableAs(const std::string& folder, const TemporaryAccount& user) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user.primaryGroup(), user.primaryGroup(),
                                                         user.primaryGroup()) != 0 ||
            ::setresuid(user.uid(), user.uid(), user.uid()) != 0)
            ::_exit(2);
        ::_exit(::access(folder.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A hidden name's call and its twin's for a name that lies nowhere, sample
// by sample: the same mounts and checks made for the user, the reads within
// a constant. Counted by a test installation, so a loaded machine moves none
// of it.
void expectCallsWorkAlike(const char* fixture, const HiddenNameWork& calls) {
    for (const auto& wrong : calls.wrongReplies) ADD_FAILURE() << wrong;
    ASSERT_EQ(calls.hidden.size(), calls.absent.size());
    std::vector<double> hiddenRead, absentRead;
    for (size_t i = 0; i < calls.hidden.size(); ++i) {
        const auto &hidden = calls.hidden[i], &absent = calls.absent[i];
        std::cout << fixture << ", " << calls.listing << (calls.later ? ", later" : ", first") << ": mounts "
                  << hidden.mounts << " against " << absent.mounts << ", checks " << hidden.checks << " against "
                  << absent.checks << ", thousands of instructions " << hidden.readThousands << " against "
                  << absent.readThousands << std::endl;
        EXPECT_EQ(hidden.mounts, absent.mounts) << "sample " << i;
        EXPECT_EQ(hidden.checks, absent.checks) << "sample " << i;
        hiddenRead.push_back(double(hidden.readThousands));
        absentRead.push_back(double(absent.readThousands));
    }
    EXPECT_LE(median(hiddenRead), 1.5 * median(absentRead) + 10);
}

// Every listing that answers names for a user costs the same work for names
// that lie only in trees the caller could never open as for names that exist
// nowhere, on each tree's first asking and later: what the caller may see
// there is decided at folder level before the rows are read, whatever the
// query asks, so what a call costs tells nothing of what the trees hold.
// Each name is asked once, by a user whose first call judged the trees,
// then a second name in each tree by the same user. What the caller sees
// stays. Timed before (medians of 15 names within 3x): on a loaded machine
// a listing of about a millisecond went past it with the same work.
void expectHiddenNamesCostWhatNoNameCosts(const std::vector<HiddenTreeFixture>& fixtures) {
    // Outlasts the case: no verdict goes stale between a name and its twin.
    constexpr int kVerdictSeconds = 900;
    for (const auto& fixture : fixtures) {
        SCOPED_TRACE(fixture.name);
        TemporaryAccount other;
        HelperWork work;
        ServiceHarness h{BtrfsFixture(),
                         InstalledHelper(InstalledHelper::Options{.environment = work.environment(kVerdictSeconds)})};
        const std::string root = h.volume.volume();
        const auto volume = buildHiddenTreeVolume(h, fixture);
        ASSERT_TRUE(volume) << h.helper.log();
        work.watch(h);
        const std::string& uuid = volume->uuid;
        const uint64_t one = volume->one;
        // The kernel's own answer as the user: none of those trees opens.
        for (int d = 0; d < fixture.trees; ++d)
            EXPECT_FALSE(searchableAs(root + fixture.tree(d), other)) << fixture.tree(d);

        for (const auto& calls : workOfHiddenNames(h, fixture, *volume, work)) {
            SCOPED_TRACE(calls.listing);
            SCOPED_TRACE(calls.later ? "later asking" : "first asking");
            expectCallsWorkAlike(fixture.name, calls);
        }

        // The caller still sees what they saw, and root sees the trees.
        auto mine = h.call(kEntrySearch, {uuid, one, "file-"}, other.uid());
        ASSERT_TRUE(h.answered(mine));
        EXPECT_EQ(paths(dataJSON(mine[0])), std::set<std::string>{"/open/file-open.txt"})
            << mine.dump().substr(0, 300);
        auto everyVersion = h.call(kSearch, {uuid, "file-", kRequest}, other.uid());
        ASSERT_TRUE(h.answered(everyVersion));
        EXPECT_EQ(paths(dataJSON(everyVersion[0])["items"]), std::set<std::string>{"/open/file-open.txt"})
            << everyVersion.dump().substr(0, 300);
        auto roots = h.call(kEntrySearch, {uuid, one, "file-1-3.txt"});
        ASSERT_TRUE(h.answered(roots));
        EXPECT_EQ(paths(dataJSON(roots[0])), std::set<std::string>{fixture.tree(1) + "/file-1-3.txt"});
        auto rootsEvery = h.call(kSearch, {uuid, "file-1-3.txt", kRequest});
        ASSERT_TRUE(h.answered(rootsEvery));
        EXPECT_EQ(paths(dataJSON(rootsEvery[0])["items"]), std::set<std::string>{fixture.tree(1) + "/file-1-3.txt"});
        // The closed folder opened since: what stays in it shows at once,
        // what was gone from it while it was closed stays hidden.
        if (volume->staysThere) {
            ::chmod((root + "/secret").c_str(), 0755);
            auto opened = h.call(kEntrySearch, {uuid, one, "file-"}, other.uid());
            ASSERT_TRUE(h.answered(opened));
            const std::set<std::string> seen{"/open/file-open.txt", HiddenTreeVolume::kStays};
            EXPECT_EQ(paths(dataJSON(opened[0])), seen) << opened.dump().substr(0, 300);
            auto openedEvery = h.call(kSearch, {uuid, "file-", kRequest}, other.uid());
            ASSERT_TRUE(h.answered(openedEvery));
            EXPECT_EQ(paths(dataJSON(openedEvery[0])["items"]), seen) << openedEvery.dump().substr(0, 300);
        }
        // The closed folder that stays whole opened: all it holds shows at
        // once, though the caller's reads above learned that it hid all.
        if (fixture.deleted.empty()) {
            ::chmod((root + "/secret").c_str(), 0755);
            const std::string shown = fixture.tree(1) + "/file-1-3.txt";
            auto entry = h.call(kEntrySearch, {uuid, one, "file-1-3.txt"}, other.uid());
            ASSERT_TRUE(h.answered(entry));
            EXPECT_EQ(paths(dataJSON(entry[0])), std::set<std::string>{shown}) << entry.dump().substr(0, 300);
            auto every = h.call(kSearch, {uuid, "file-1-3.txt", kRequest}, other.uid());
            ASSERT_TRUE(h.answered(every));
            EXPECT_EQ(paths(dataJSON(every[0])["items"]), std::set<std::string>{shown}) << every.dump().substr(0, 300);
            auto listed = h.call(kEntries, {uuid, one, fixture.tree(1)}, other.uid());
            ASSERT_TRUE(h.answered(listed));
            EXPECT_EQ(dataJSON(listed[0]).size(), size_t(fixture.filesPerTree)) << listed.dump().substr(0, 300);
        }
        EXPECT_TRUE(mountedBelowHelper(h).empty());
    }
}

// The hidden folder present, gone whole (one and many), gone and back
// (closed and open), and open folders gone below a closed folder that stays,
// and a closed folder present with many full subfolders.
TEST(HistoryQueryMethods, ListingsOfNamesInAHiddenTreeCostTheWorkOfOnesForNoName) {
    std::vector<std::string> goneWhole, below;
    for (int d = 0; d < 20; ++d) {
        goneWhole.push_back(fmt::format("/secret-{}", d));
        below.push_back(fmt::format("/secret/d{}", d));
    }
    expectHiddenNamesCostWhatNoNameCosts({
        {"a closed folder present", inSecret, {"/secret"}, {}, std::nullopt},
        {"one closed folder gone whole", inSecret, {"/secret"}, {"/secret"}, std::nullopt},
        {"many closed folders gone whole", [](int d) { return fmt::format("/secret-{}", d); }, goneWhole, goneWhole,
         std::nullopt},
        {"open folders gone below a closed folder that stays", inSecret, {"/secret"}, below, std::nullopt},
        {"a closed folder gone and back closed", inSecret, {"/secret"}, {"/secret"}, mode_t(0700)},
        {"a closed folder gone and back open", inSecret, {"/secret"}, {"/secret"}, mode_t(0755)},
        // Held by more snapshots than a tree's check mounts: each query
        // that met a name there paid for judging its folder.
        {"a closed folder present with many full subfolders in many snapshots", inSecret, {"/secret"}, {}, std::nullopt,
         60, 200, 32, true},
    });
}

// The work of each listing that answers names, for a name that lies in
// trees the caller could never open against one that lies nowhere, each the
// first call of a new account, and again by the same account once its
// verdicts are stale: the mounts and the checks made for the user are the
// same, the reads within a constant. Counted by a test installation, so a
// loaded machine moves none of it. Before, the first query that met a name
// in a closed tree paid for judging it (one or two mounts and checks as the
// user) where a name that lies nowhere paid nothing: 4 to 24 times as long,
// one query enough to tell; a median of 15 names asked by one account
// hid it, the first name alone paying (`workOfHiddenNames` leaves that
// call out).
void expectFirstCallsWorkAlike(const std::vector<HiddenTreeFixture>& fixtures) {
    constexpr int kVerdictSeconds = 3;
    for (const auto& fixture : fixtures) {
        SCOPED_TRACE(fixture.name);
        HelperWork work;
        ServiceHarness h{BtrfsFixture(),
                         InstalledHelper(InstalledHelper::Options{.environment = work.environment(kVerdictSeconds)})};
        const auto volume = buildHiddenTreeVolume(h, fixture);
        ASSERT_TRUE(volume) << h.helper.log();
        work.watch(h);
        for (const auto& calls : firstCallsOfNewAccounts(h, fixture, *volume, work, 3, kVerdictSeconds)) {
            SCOPED_TRACE(calls.listing);
            SCOPED_TRACE(calls.later ? "after the verdicts' minute" : "first call");
            expectCallsWorkAlike(fixture.name, calls);
        }
        EXPECT_TRUE(mountedBelowHelper(h).empty());
    }
}

// The same for exact names in a root-only folder held by more snapshots than
// are mounted to decide a tree: present, gone whole, gone and back closed and
// open. Only the present one was decided (by its live folders); each query
// that met a name in a gone one mounted a snapshot to judge its folder, on
// every asking (2.3 to 6.9 times as long as one for no name).
TEST(HistoryQueryMethods, NamesInAClosedFolderHeldByManySnapshotsCostTheWorkOfOnesForNoName) {
    expectFirstCallsWorkAlike({
        {"a closed folder present in many snapshots", inSecret, {"/secret"}, {}, std::nullopt, 60, 100, 33},
        {"a closed folder gone whole in many snapshots", inSecret, {"/secret"}, {"/secret"}, std::nullopt, 60, 100,
         33},
        {"a closed folder gone and back closed in many snapshots", inSecret, {"/secret"}, {"/secret"},
         mode_t(0700), 60, 100, 33},
        {"a closed folder gone and back open in many snapshots", inSecret, {"/secret"}, {"/secret"}, mode_t(0755),
         60, 100, 33},
    });
}

// The report's folders in two snapshots: a closed folder present, gone whole
// (one and many), gone and made again closed and open.
TEST(HistoryQueryMethods, ANewAccountsFirstCallForAHiddenNameDoesTheWorkOfOneForNoName) {
    std::vector<std::string> goneWhole;
    for (int d = 0; d < 20; ++d) goneWhole.push_back(fmt::format("/secret-{}", d));
    expectFirstCallsWorkAlike({
        {"a closed folder present", inSecret, {"/secret"}, {}, std::nullopt},
        {"one closed folder gone whole", inSecret, {"/secret"}, {"/secret"}, std::nullopt},
        {"many closed folders gone whole", [](int d) { return fmt::format("/secret-{}", d); }, goneWhole, goneWhole,
         std::nullopt},
        {"a closed folder gone and back closed", inSecret, {"/secret"}, {"/secret"}, mode_t(0700)},
        {"a closed folder gone and back open", inSecret, {"/secret"}, {"/secret"}, mode_t(0755)},
    });
}

// The same for a root-only folder that changed inside between each two of
// the snapshots that held it (a file written there each hour) and went
// after: a file written ends no folder's life, so those changes leave the
// tree to the snapshot that last held it. Each was counted as a snapshot
// that judges the tree: more than are mounted for one, so the tree was
// never decided and each query that met a name in it mounted a snapshot to
// judge that name's folder (the entry listing, the entry search, the
// search over all versions and versions 2.2 to 4.2 times as long as one for
// no name, on a loaded machine).
TEST(HistoryQueryMethods, NamesInAClosedFolderEditedBetweenManySnapshotsCostTheWorkOfOnesForNoName) {
    expectHiddenNamesCostWhatNoNameCosts({
        {"a closed folder edited between many snapshots, gone whole", inSecret, {"/secret"}, {"/secret"},
         std::nullopt, 60, 100, 33, false, true},
        {"a closed folder edited between many snapshots, gone and back closed", inSecret, {"/secret"}, {"/secret"},
         mode_t(0700), 60, 100, 33, false, true},
    });
}

// What each listing that answers names reads for a user (the thousands of
// SQLite instructions of the helper's reads for the call, counted by a test
// installation: no time) for exact names in the folders of a closed folder
// gone, against names that exist nowhere, on each folder's first asking and
// later. The names lie in folders past the first in path order, which the
// entry search leaves out in its statement: there each name it matched,
// shown or not, cost a walk of every change the volume held, where a name
// matched nowhere cost none (the entry search of the newest snapshot 4.3 to
// 7 times as long at full size, 24 to 130 times the instructions here).
TEST(HistoryQueryMethods, NamesInAHiddenTreeReadWhatNamesFoundNowhereRead) {
    const std::string counted = "/tmp/tr-read-steps-" + std::to_string(::getpid());
    struct RemoveCount {
        std::string path;
        ~RemoveCount() { fs::remove(path); }
    } removeCount{counted};
    const auto lastFirst = [](int d) { return fmt::format("/secret/d{:03}", 999 - d); };
    const HiddenTreeFixture fixtures[] = {
        {"gone and back open, 2 snapshots", lastFirst, {"/secret"}, {"/secret"}, mode_t(0755), 40, 200},
        {"gone and back open, 35 snapshots", lastFirst, {"/secret"}, {"/secret"}, mode_t(0755), 40, 200, 33},
        {"gone whole, 2 snapshots", lastFirst, {"/secret"}, {"/secret"}, std::nullopt, 40, 200},
        {"present, 2 snapshots", lastFirst, {"/secret"}, {}, std::nullopt, 40, 200},
    };
    for (const auto& fixture : fixtures) {
        SCOPED_TRACE(fixture.name);
        fs::remove(counted);
        ServiceHarness h{BtrfsFixture(), InstalledHelper(InstalledHelper::Options{
                                             .environment = {"TESSARUNE_TEST_READ_STEPS_FILE=" + counted}})};
        const auto volume = buildHiddenTreeVolume(h, fixture);
        ASSERT_TRUE(volume) << h.helper.log();
        const auto readBy = [&](uid_t uid) {
            uint64_t sum = 0;
            std::ifstream in(counted);
            for (uid_t who = 0; in >> who;) {
                uint64_t thousands = 0;
                in >> thousands;
                if (who == uid) sum += thousands;
            }
            return sum;
        };
        using Call = std::pair<std::string, json>;
        struct Listing {
            const char* name;
            std::function<Call(const std::string& tree, const std::string& file)> ask;
        };
        const std::string& uuid = volume->uuid;
        const uint64_t one = volume->one, two = volume->two;
        const Listing listings[] = {
            {"entry listing", [&](const auto& tree, const auto&) { return Call{kEntries, {uuid, one, tree}}; }},
            {"entry search", [&](const auto&, const auto& file) { return Call{kEntrySearch, {uuid, one, file}}; }},
            {"entry search of the newest snapshot",
             [&](const auto&, const auto& file) { return Call{kEntrySearch, {uuid, two, file}}; }},
            {"search over all versions",
             [&](const auto&, const auto& file) { return Call{kSearch, {uuid, file, kRequest}}; }},
            {"versions",
             [&](const auto& tree, const auto& file) { return Call{kVersions, {uuid, tree + "/" + file}}; }},
        };
        for (const auto& listing : listings) {
            SCOPED_TRACE(listing.name);
            // A user for whom nothing was judged yet, then the same user
            // for a second name in each folder.
            TemporaryAccount user;
            for (int later = 0; later < 2; ++later) {
                SCOPED_TRACE(later ? "later asking" : "first asking");
                std::vector<double> hidden, absent;
                for (int i = 0; i < 15; ++i) {
                    const std::string file = fmt::format("file-{}-{}.txt", i, 3 * i + later);
                    const std::string nowhere = fmt::format("file-{}-{}.tx_", i, 3 * i + later);
                    json replies[2];
                    for (const bool found : {true, false}) {
                        const auto [method, args] =
                            listing.ask(fixture.tree(i) + (found ? "" : "x"), found ? file : nowhere);
                        const uint64_t before = readBy(user.uid());
                        replies[found] = h.call(method, args, user.uid());
                        ASSERT_TRUE(replies[found].is_array() && replies[found].size() == 2) << replies[found].dump();
                        (found ? hidden : absent).push_back(double(readBy(user.uid()) - before));
                    }
                    // The hidden name answers what the absent one does.
                    EXPECT_EQ(code(replies[1][1]), code(replies[0][1])) << replies[1].dump().substr(0, 300);
                    if (replies[1][1].is_null()) {
                        const json found = dataJSON(replies[1][0]);
                        EXPECT_TRUE(found.is_object() ? found["items"].empty() : found.empty()) << found.dump();
                    }
                }
                const double hiddenRead = median(hidden), absentRead = median(absent);
                std::cout << fixture.name << ", " << listing.name << (later ? ", later" : ", first")
                          << ": thousands of instructions read for a hidden name " << hiddenRead
                          << ", for an absent one " << absentRead << std::endl;
                EXPECT_LE(hiddenRead, 1.5 * absentRead + 10);
            }
        }
        EXPECT_TRUE(mountedBelowHelper(h).empty());
    }
}

// A root-only folder in which a subfolder went away (deleted, or replaced)
// between each two of its 35 snapshots is judged by 33 of them, more than
// one check mounts. It was never decided: each query that met a name in it
// mounted a snapshot to judge that name's folder, on every asking, where a
// name that exists nowhere mounted none. The tree is judged in parts before
// the reads, whatever they ask, so from the third query on neither mounts.
// The folder gone whole, gone and made again, and staying; each listing
// that judges names, each by a user for whom nothing was judged yet.
TEST(HistoryQueryMethods, AClosedFolderJudgedByManySnapshotsIsDecidedOverQueries) {
    using Churn = HiddenTreeFixture::SubfolderChurn;
    HiddenTreeFixture fixtures[] = {
        {"gone whole, a subfolder deleted between each two snapshots", inSecret, {"/secret"}, {"/secret"},
         std::nullopt, 20, 10, 33},
        {"gone and back closed, a subfolder replaced between each two snapshots", inSecret, {"/secret"},
         {"/secret"}, mode_t(0700), 20, 10, 33},
        {"staying, a subfolder deleted between each two snapshots", inSecret, {"/secret"}, {}, std::nullopt, 20, 10,
         33},
    };
    fixtures[0].subfoldersBetweenSnapshots = Churn::deleted;
    fixtures[1].subfoldersBetweenSnapshots = Churn::replaced;
    fixtures[2].subfoldersBetweenSnapshots = Churn::deleted;
    for (const auto& fixture : fixtures) {
        SCOPED_TRACE(fixture.name);
        ServiceHarness h;
        const auto volume = buildHiddenTreeVolume(h, fixture, std::chrono::seconds(180));
        ASSERT_TRUE(volume) << h.helper.log();
        const std::string& uuid = volume->uuid;
        MountsMade mounts(h);
        ASSERT_TRUE(mounts.watching());
        struct Listing {
            const char* name;
            std::function<std::pair<std::string, json>(const std::string& tree, const std::string& file)> ask;
        };
        const Listing listings[] = {
            {"entry listing", [&](const std::string& tree, const std::string&) {
                 return std::pair<std::string, json>{kEntries, {uuid, volume->one, tree}};
             }},
            {"entry search", [&](const std::string&, const std::string& file) {
                 return std::pair<std::string, json>{kEntrySearch, {uuid, volume->one, file}};
             }},
            {"search over all versions", [&](const std::string&, const std::string& file) {
                 return std::pair<std::string, json>{kSearch, {uuid, file, kRequest}};
             }},
            {"versions", [&](const std::string& tree, const std::string& file) {
                 return std::pair<std::string, json>{kVersions, {uuid, tree + "/" + file}};
             }},
        };
        // Each listing by its own user: a uid freed is soon given again.
        TemporaryAccount users[std::size(listings)];
        for (size_t l = 0; l < std::size(listings); ++l) {
            const Listing& listing = listings[l];
            const TemporaryAccount& other = users[l];
            SCOPED_TRACE(listing.name);
            mounts.take();
            // A name in each tree, then the same spelled so that it exists
            // nowhere, by turns.
            int hidden = 0, absent = 0;
            std::string made;
            for (int i = 0; i < 8; ++i) {
                const std::string tree = fixture.tree(i), file = fmt::format("file-{}-{}.txt", i, 2 * i);
                for (const bool exists : {true, false}) {
                    const auto [method, args] = exists ? listing.ask(tree, file) : listing.ask(tree + "x", file + "x");
                    auto reply = h.call(method, args, other.uid());
                    ASSERT_TRUE(h.answered(reply));
                    const int now = mounts.take();
                    made += fmt::format("{}{} ", exists ? "" : "~", now);
                    if (i == 0) continue;
                    (exists ? hidden : absent) += now;
                    // Nothing of the trees shows, either way.
                    if (method == kVersions) {
                        EXPECT_EQ(code(reply[1]), 1040) << reply.dump().substr(0, 300);
                        continue;
                    }
                    ASSERT_TRUE(reply[1].is_null()) << reply.dump().substr(0, 300);
                    const json found = dataJSON(reply[0]);
                    EXPECT_TRUE(found.is_object() ? found["items"].empty() : found.empty())
                        << reply.dump().substr(0, 300);
                }
            }
            std::cout << fixture.name << ", " << listing.name << ": mounts a call " << made << std::endl;
            EXPECT_EQ(hidden, 0) << made;
            EXPECT_EQ(absent, 0) << made;
        }
        // Root sees the trees: the fixture holds what the user must not.
        auto roots = h.call(kEntrySearch, {uuid, volume->one, "file-1-3.txt"});
        ASSERT_TRUE(h.answered(roots));
        EXPECT_EQ(paths(dataJSON(roots[0])), std::set<std::string>{fixture.tree(1) + "/file-1-3.txt"});
        EXPECT_TRUE(mountedBelowHelper(h).empty());
    }
}

// A gone tree judged in parts keeps only the snapshots that refused the
// caller: one that could not be mounted (its mount folder taken by another
// mount) is asked again, so once it can be, the tree it lets the caller
// into shows the caller's file. Kept as a refusal, it would have closed the
// tree, and hidden the file, for a minute.
TEST(HistoryQueryMethods, AJudgeThatCouldNotBeMountedIsAskedAgain) {
    TemporaryAccount other, first;
    ServiceHarness h;
    const std::string root = h.volume.volume();
    makeReachableByOthers(root, h.volume.directory());
    fs::create_directories(root + "/tree/late");
    ::chmod((root + "/tree/late").c_str(), 0755);
    ::chmod((root + "/tree").c_str(), 0700);
    writeFile(root + "/tree/late/late-file", "x");
    std::set<uint64_t> taken;
    const uint64_t one = takeXID(h, "one");
    taken.insert(one);
    // A folder gone below the closed tree between each two snapshots; the
    // newest that holds it has it open.
    for (int s = 0; s < 34; ++s) {
        if (s > 0) fs::remove_all(fmt::format("{}/tree/late/sub-{}", root, s - 1));
        fs::create_directories(fmt::format("{}/tree/late/sub-{}", root, s));
        taken.insert(takeXID(h, fmt::format("closed-{}", s)));
    }
    fs::remove_all(root + "/tree/late/sub-33");
    ::chmod((root + "/tree").c_str(), 0755);
    const uint64_t open = takeXID(h, "open");
    taken.insert(open);
    fs::remove_all(root + "/tree");
    taken.insert(takeXID(h, "gone"));
    ASSERT_TRUE(indexed(h, taken, std::chrono::seconds(180))) << h.helper.log();
    const std::string uuid = h.volumeUUID();
    const std::set<std::string> late{"/tree/late/late-file"};
    const auto shown = [&](uid_t uid) {
        auto reply = h.call(kEntrySearch, {uuid, one, "late-file"}, uid);
        EXPECT_TRUE(h.answered(reply));
        EXPECT_TRUE(reply[1].is_null()) << reply.dump();
        return reply[1].is_null() ? paths(dataJSON(reply[0])) : std::set<std::string>{};
    };

    // Another user's query names the mount folders, the open snapshot's too.
    MountsMade mounts(h);
    ASSERT_TRUE(mounts.watching());
    EXPECT_EQ(shown(first.uid()), late);
    mounts.take();
    const std::string suffix = fmt::format("-{}", open);
    std::string occupiedAt;
    for (const auto& name : mounts.names())
        if (name.ends_with(suffix)) occupiedAt = h.helper.under("/run/com.brambleoak.tessarune/mounts") + "/" + name;
    ASSERT_FALSE(occupiedAt.empty()) << "the open snapshot was not mounted";
    {
        struct Occupied {
            std::string at;
            bool made = false;
            explicit Occupied(std::string path) : at(std::move(path)) {
                fs::create_directories(at);
                made = ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") == 0;
            }
            ~Occupied() {
                if (made) ::umount2(at.c_str(), MNT_DETACH);
                std::error_code ignored;
                fs::remove(at, ignored);
            }
        } occupied(occupiedAt);
        ASSERT_TRUE(occupied.made) << occupiedAt;
        // Neither query can judge the open snapshot: the file stays hidden,
        // erring on hiding, while every other judge is judged.
        for (int asking = 0; asking < 2; ++asking) EXPECT_EQ(shown(other.uid()), std::set<std::string>{});
    }
    EXPECT_EQ(shown(other.uid()), late);
    EXPECT_TRUE(mountedBelowHelper(h).empty());
}

// A check that failed for the machine's sake tells nothing of the caller's
// rights: no thread for it (a machine out of threads), no descriptor to hand
// it, the user's ids not taken (setgroups without memory), the open as the
// user out of descriptors. Kept as a refusal, it hid the caller's own file
// for a minute after the machine was back. A gone tree judged by one
// snapshot, and one judged in parts by 35; a fresh account for each step,
// since what is kept is kept per caller.
TEST(HistoryQueryMethods, ACheckThatCouldNotStartIsAskedAgain) {
    const char* const steps[] = {"thread", "dup", "become-user", "open"};
    for (const int judges : {1, 35}) {
        SCOPED_TRACE(fmt::format("{} judges", judges));
        std::vector<std::unique_ptr<TemporaryAccount>> users;
        for (size_t i = 0; i < std::size(steps); ++i) users.push_back(std::make_unique<TemporaryAccount>());
        ServiceHarness h;
        const std::string root = h.volume.volume();
        makeReachableByOthers(root, h.volume.directory());
        fs::create_directories(root + "/tree/late");
        writeFile(root + "/tree/late/late-file", "x");
        std::set<uint64_t> taken;
        const uint64_t one = takeXID(h, "one");
        taken.insert(one);
        // A folder gone below the tree between each two snapshots makes
        // each a judge.
        for (int s = 1; s < judges; ++s) {
            if (s > 1) fs::remove_all(fmt::format("{}/tree/late/sub-{}", root, s - 1));
            fs::create_directories(fmt::format("{}/tree/late/sub-{}", root, s));
            taken.insert(takeXID(h, fmt::format("judge-{}", s)));
        }
        fs::remove_all(root + "/tree");
        taken.insert(takeXID(h, "gone"));
        ASSERT_TRUE(indexed(h, taken, std::chrono::seconds(180))) << h.helper.log();
        const std::set<std::string> late{"/tree/late/late-file"};
        for (size_t i = 0; i < std::size(steps); ++i) {
            SCOPED_TRACE(steps[i]);
            const uid_t uid = users[i]->uid();
            const auto shown = [&] {
                auto reply = h.call(kEntrySearch, {h.volumeUUID(), one, "late-file"}, uid);
                EXPECT_TRUE(h.answered(reply));
                EXPECT_TRUE(reply[1].is_null()) << reply.dump();
                return reply[1].is_null() ? paths(dataJSON(reply[0])) : std::set<std::string>{};
            };
            {
                // That step fails in every check in the helper's snapshot mounts.
                const SwitchFile failing(h.helper.under("/etc/com.brambleoak.tessarune.check-fails"), steps[i]);
                // Erring on hiding while no check can run.
                for (int asking = 0; asking < 2; ++asking) EXPECT_EQ(shown(), std::set<std::string>{});
            }
            EXPECT_EQ(shown(), late);
        }
        EXPECT_TRUE(mountedBelowHelper(h).empty());
    }
}

// A gone tree judged by 34 snapshots, judged in parts, whose first judge's
// check does not answer (held) leaves the tree undecided: nothing is left
// for the other judges to tell, and nobody to tell it to once the caller has
// gone. Each of the 31 others was mounted all the same, one after the other,
// and released unasked. The caller who stays, and one who goes while the
// first check waits; and one who goes while a batch of trees, each judged
// by a snapshot of its own, is judged: each snapshot after the close was
// mounted for nobody.
TEST(HistoryQueryMethods, AGoneTreeLeftUndecidedMountsNoMoreOfItsJudges) {
    TemporaryAccount other;
    ServiceHarness h;
    const std::string root = h.volume.volume();
    makeReachableByOthers(root, h.volume.directory());
    std::set<uint64_t> taken;
    // Closed trees each gone after a snapshot of its own: each judged by
    // one snapshot, all of them in one batch.
    constexpr int kTrees = 8;
    for (int t = 0; t < kTrees; ++t) {
        fs::create_directories(fmt::format("{}/t{}", root, t));
        ::chmod(fmt::format("{}/t{}", root, t).c_str(), 0700);
        writeFile(fmt::format("{}/t{}/t-file", root, t), "x");
    }
    const uint64_t trees = takeXID(h, "trees");
    taken.insert(trees);
    for (int t = 0; t < kTrees; ++t) {
        fs::remove_all(fmt::format("{}/t{}", root, t));
        taken.insert(takeXID(h, fmt::format("trees-{}", t)));
    }
    fs::create_directories(root + "/tree/late");
    ::chmod((root + "/tree").c_str(), 0700);
    writeFile(root + "/tree/late/late-file", "x");
    const uint64_t one = takeXID(h, "one");
    taken.insert(one);
    // A folder gone below the closed tree between each two snapshots.
    for (int s = 0; s < 34; ++s) {
        if (s > 0) fs::remove_all(fmt::format("{}/tree/late/sub-{}", root, s - 1));
        fs::create_directories(fmt::format("{}/tree/late/sub-{}", root, s));
        taken.insert(takeXID(h, fmt::format("closed-{}", s)));
    }
    fs::remove_all(root + "/tree");
    taken.insert(takeXID(h, "gone"));
    ASSERT_TRUE(indexed(h, taken, std::chrono::seconds(180))) << h.helper.log();
    const json search{h.volumeUUID(), one, "late-file"};
    MountsMade mounts(h);
    ASSERT_TRUE(mounts.watching());
    // The helper's checks in its own snapshot mounts wait while this exists.
    const std::string holdAt = h.helper.under("/etc/com.brambleoak.tessarune.snapshot-check-hold");

    {
        SCOPED_TRACE("the caller stays");
        TemporaryAccount stays;
        SwitchFile hold(holdAt);
        auto reply = h.call(kEntrySearch, search, stays.uid());
        ASSERT_TRUE(h.answered(reply));
        EXPECT_EQ(reply[1].is_null() ? paths(dataJSON(reply[0])) : std::set<std::string>{},
                  std::set<std::string>{});
        // The first judge, then the folder's newest holder for its own row;
        // a first call judges every gone tree of the volume, whatever it
        // asks: each of the other trees' one judge as well, and none of
        // this tree's 31 others.
        EXPECT_LE(mounts.take(), 2 + kTrees);
    }
    struct Going {
        const char* name;
        json search;
        const TemporaryAccount& user;
    };
    TemporaryAccount another;
    const Going goings[] = {
        {"the caller goes", search, other},
        {"the caller goes, trees of a snapshot each", {h.volumeUUID(), trees, "t-file"}, another},
    };
    for (const auto& going : goings) {
        SCOPED_TRACE(going.name);
        SwitchFile hold(holdAt);
        int beforeClose = 0;
        {
            BackgroundClient caller(h, {"--flood", "1", "1", "600000", kEntrySearch, going.search.dump()},
                                    going.user.uid());
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while ((beforeClose += mounts.take()) == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            beforeClose += mounts.take();
        }
        ASSERT_EQ(beforeClose, 1) << "the first judge's check did not hold the call";
        std::this_thread::sleep_for(std::chrono::seconds(5));
        EXPECT_EQ(mounts.take(), 0);
    }
    // The helper gives its mounts back soon after their checks.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!mountedBelowHelper(h).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(mountedBelowHelper(h).empty());
}

// A folder replaced four times: rows it held are judged by each earlier
// folder at its path, in the newest snapshot before each replacement, and
// the first of them, closed, already hides them. The other three were
// mounted all the same and released unasked, by each listing.
TEST(HistoryQueryMethods, AFolderHiddenByOneEarlierFolderMountsNoOther) {
    TemporaryAccount other;
    ServiceHarness h;
    const std::string root = h.volume.volume();
    makeReachableByOthers(root, h.volume.directory());
    std::set<uint64_t> taken;
    fs::create_directories(root + "/x");
    ::chmod((root + "/x").c_str(), 0700);
    writeFile(root + "/x/wanted-f", "x");
    const uint64_t closed = takeXID(h, "closed");
    taken.insert(closed);
    for (int r = 0; r < 4; ++r) {
        fs::remove_all(root + "/x");
        fs::create_directories(root + "/x");
        ::chmod((root + "/x").c_str(), 0755);
        writeFile(root + "/x/wanted-f", "x");
        taken.insert(takeXID(h, fmt::format("replaced-{}", r)));
    }
    ASSERT_TRUE(indexed(h, taken, std::chrono::seconds(180))) << h.helper.log();
    MountsMade mounts(h);
    ASSERT_TRUE(mounts.watching());
    const std::string uuid = h.volumeUUID();
    const std::pair<std::string, json> calls[] = {
        {kEntrySearch, json{uuid, closed, "wanted-f"}},
        {kVersions, json{uuid, "/x/wanted-f"}},
        {kSearch, json{uuid, "wanted-f", kRequest}},
    };
    for (const auto& [method, args] : calls) {
        SCOPED_TRACE(method);
        mounts.take();
        auto reply = h.call(method, args, other.uid());
        ASSERT_TRUE(h.answered(reply));
        EXPECT_EQ(mounts.take(), 1) << reply.dump().substr(0, 300);
    }
    EXPECT_TRUE(mountedBelowHelper(h).empty());
}

// A volume where `hidden` files in the root-only "/closed" and one in
// "/open" were deleted between snapshots A and B, indexed. Each hidden file
// holds `content`.
std::pair<uint64_t, uint64_t> manyHiddenDeletionsHolding(ServiceHarness& h, int hidden, std::string_view content) {
    const std::string root = volumeWithRootOnlyFolder(h);
    for (int i = 0; i < hidden; ++i) {
        const std::string path = root + "/closed/deleted-" + std::to_string(1000000 + i);
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << path;
        if (!content.empty()) {
            EXPECT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size())) << path;
        }
        ::close(fd);
    }
    fs::create_directories(root + "/open");
    writeFile(root + "/open/deleted-visible", "x");
    const uint64_t a = takeXID(h, "a");
    fs::remove_all(root + "/closed");
    fs::remove(root + "/open/deleted-visible");
    const uint64_t b = takeXID(h, "b");
    EXPECT_TRUE(indexed(h, {a, b}, std::chrono::seconds(600))) << h.helper.log();
    return {a, b};
}

// The same with empty files.
std::pair<uint64_t, uint64_t> manyHiddenDeletions(ServiceHarness& h, int hidden) {
    return manyHiddenDeletionsHolding(h, hidden, {});
}

// A volume where `hidden` files were added to the root-only "/closed" and
// one to "/open" between snapshots A and B, indexed.
std::pair<uint64_t, uint64_t> manyHiddenAdditions(ServiceHarness& h, int hidden) {
    const std::string root = volumeWithRootOnlyFolder(h);
    fs::create_directories(root + "/open");
    const uint64_t a = takeXID(h, "a");
    for (int i = 0; i < hidden; ++i) {
        const std::string path = root + "/closed/added-" + std::to_string(1000000 + i);
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << path;
        ::close(fd);
    }
    writeFile(root + "/open/added-visible", "x");
    const uint64_t b = takeXID(h, "b");
    EXPECT_TRUE(indexed(h, {a, b}, std::chrono::seconds(600))) << h.helper.log();
    return {a, b};
}

// The helper's CPU seconds once a whole second passed in which it spent
// less than 0.05 s, looked at for at most `patience`.
double cpuOnceIdle(ServiceHarness& h, std::chrono::seconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    double last = h.helper.cpuSeconds();
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double now = h.helper.cpuSeconds();
        if (now - last < 0.05) return now;
        last = now;
    }
    return last;
}

// Waits until the helper has spent `seconds` of CPU since `from`.
bool spentSince(ServiceHarness& h, double from, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (h.helper.cpuSeconds() - from < seconds)
        if (std::chrono::steady_clock::now() >= deadline) return false;
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
}

// Each long call, as root and as a user who sees one name among very many,
// made on two connections at once that never read and are closed once the
// calls have begun: the helper's CPU after the close is a small part of
// what one such call costs when its caller waits for it. The work stops
// with its callers; it does not run on to answers nobody reads. CPU time,
// not wall time: a loaded machine stretches both alike. A stopped call
// leaves nothing behind that changes the caller's next answer.
TEST(HistoryQueryMethods, EveryLongCallStopsWhenItsCallerGoes) {
    TemporaryAccount other;
    ServiceHarness h;
    // Files that hold a byte are old versions the space report counts.
    const auto [a, b] = manyHiddenDeletionsHolding(h, 150000, "x");
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::string uuid = h.volumeUUID();
    std::map<uint64_t, std::string> names;
    for (const auto& r : dataJSON(h.call(kList, {uuid, false, false})[0]))
        names[r["xid"].get<uint64_t>()] = r["name"].get<std::string>();
    // A snapshot comparison answers a repeat from the answers it keeps: its
    // files, and root's tree answer, which another tree answer replaces.
    const std::string artifacts = h.helper.root() + "/var/lib/Tessarune/diff-cache";
    const auto forgetArtifacts = [&] {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(artifacts, ignored)) fs::remove_all(entry.path(), ignored);
    };
    const json snapshotDiff = {uuid, a, names[a], b, names[b], true, false};
    struct LongCall {
        const char* method;
        json args;
        bool asUser;
        // Makes the next call compute its answer again.
        std::function<void()> forgetAnswer = {};
        // The part of a call's CPU spent when its callers close.
        double closeAt = 0.1;
    };
    const std::vector<LongCall> calls = {
        // Closed once the reads are done and the answer is being made.
        {kSnapshotDiff, snapshotDiff, false,
         [&] {
             EXPECT_TRUE(h.answered(h.call(kSnapshotDiff, {uuid, b, names[b], a, names[a], true, false})));
             forgetArtifacts();
         },
         0.6},
        {kSnapshotDiff, snapshotDiff, true, forgetArtifacts, 0.6},
        {kSearch, {uuid, "deleted", kRequest}, true},
        // Root sees every name: at A its search is refused past the limit
        // after two slices (under 0.1 CPU s, a third of it below what an idle
        // second may hold); at B it walks every name and finds them gone.
        {kEntrySearch, {uuid, b, "deleted"}, false},
        {kEntrySearch, {uuid, a, "deleted"}, true},
        {kEntries, {uuid, a, "/closed"}, false},
        {kUnion, {uuid, "/closed"}, false},
        {kDeleted, {uuid, 100000}, false},
        {kDeleted, {uuid, 100000}, true},
        {kSubtree, {uuid, "/", a, b}, false},
        {kSubtree, {uuid, "/", a, b}, true},
        // Closed once its read is done, while it sorts and sums the versions.
        {kSpace, {uuid, 0}, false, {}, 0.6},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(fmt::format("{} as {}, closed at {:.0f}%", call.method, call.asUser ? "a user" : "root",
                                 call.closeAt * 100));
        const std::optional<uid_t> as = call.asUser ? std::optional<uid_t>(other.uid()) : std::nullopt;
        const double idle = cpuOnceIdle(h, std::chrono::seconds(120));
        const auto answer = h.call(call.method, call.args, as);
        const double one = h.helper.cpuSeconds() - idle;
        ASSERT_TRUE(h.answered(answer));

        if (call.forgetAnswer) call.forgetAnswer();
        const double again = cpuOnceIdle(h, std::chrono::seconds(120));
        double atClose = 0;
        {
            BackgroundClient callers(
                h, {"--flood", "2", "1", "600000", call.method, call.args.dump()}, as.value_or(0));
            ASSERT_TRUE(spentSince(h, again, one * call.closeAt));
            atClose = h.helper.cpuSeconds();
        }
        const auto closed = std::chrono::steady_clock::now();
        const double after = cpuOnceIdle(h, std::chrono::seconds(300)) - atClose;
        std::cout << call.method << (call.asUser ? " as a user" : " as root") << ", closed at "
                  << call.closeAt * 100 << "%: " << one << " CPU s a call, " << after << " s after the close, idle "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed)
                         .count()
                  << " ms after it" << std::endl;
        EXPECT_LT(after, one / 3) << "CPU seconds spent after the callers went";
        const auto next = h.call(call.method, call.args, as);
        ASSERT_TRUE(h.answered(next));
        EXPECT_TRUE(next == answer) << next.dump().substr(0, 400) << "\nbefore: " << answer.dump().substr(0, 400);
    }
}

// Many catalog calls of a user who may see one deleted row among very many
// take one user's share of the helper: its memory stays bounded and root's
// call is served beside them.
TEST(HistoryQueryMethods, AUserWhoSeesLittleCannotFloodTheHelperWithCatalogReads) {
    TemporaryAccount other;
    ServiceHarness h;
    manyHiddenDeletions(h, 200000);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::string uuid = h.volumeUUID();

    // Sampled while the calls run.
    AnonymousMemoryPeak memory(h.helper.pid());
    std::vector<std::thread> callers;
    std::vector<json> replies(16);
    for (size_t i = 0; i < replies.size(); ++i)
        callers.emplace_back([&, i] {
            // A throw on this thread would end the whole test program.
            try {
                replies[i] = h.call(kDeleted, {uuid, 100000}, other.uid());
            } catch (const std::exception& e) {
                replies[i] = json{{"thrown", e.what()}};
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    auto asRoot = h.call(kDeleted, {uuid, 10});
    const auto rootTook = std::chrono::steady_clock::now() - start;
    for (auto& t : callers) t.join();
    memory.stop();

    ASSERT_TRUE(h.answered(asRoot));
    EXPECT_EQ(dataJSON(asRoot[0]).size(), 10u);
    EXPECT_LT(rootTook, std::chrono::seconds(15));
    // Each answers what its bounded read found: never a hidden row.
    for (const auto& reply : replies) {
        ASSERT_TRUE(h.answered(reply));
        for (const auto& path : paths(dataJSON(reply[0]))) EXPECT_EQ(path, "/open/deleted-visible");
    }
    // About 140 MB with the bounds, over 320 MB without them.
    EXPECT_LT(memory.peakKB(), 220L * 1024) << "peak anonymous resident kB";
}

// Subtree comparisons of a user who may see one changed row among very
// many wait in that user's one comparison place, and their rows are
// judged as they are read: the helper does not grow with the hidden rows,
// and root's search is served beside them.
TEST(HistoryQueryMethods, SubtreeComparisonsOfAUserWhoSeesLittleStayBounded) {
    TemporaryAccount other;
    ServiceHarness h;
    const auto [a, b] = manyHiddenDeletions(h, 150000);
    const std::string uuid = h.volumeUUID();

    AnonymousMemoryPeak memory(h.helper.pid());
    const double cpuBefore = h.helper.cpuSeconds();
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::thread> callers;
    std::vector<json> replies(16);
    std::atomic<size_t> answered{0};
    for (size_t i = 0; i < replies.size(); ++i)
        callers.emplace_back([&, i] {
            // A throw on this thread would end the whole test program.
            try {
                replies[i] = h.call(kSubtree, {uuid, "/", a, b}, other.uid());
            } catch (const std::exception& e) {
                replies[i] = json{{"thrown", e.what()}};
            }
            ++answered;
        });
    // Root asks again and again until every comparison of the user has come
    // back: each answer comes within the bound, not only the first.
    std::chrono::steady_clock::duration rootSlowest{};
    size_t rootSearches = 0;
    json asRoot;
    do {
        const auto start = std::chrono::steady_clock::now();
        asRoot = h.call(kSearch, {uuid, "deleted-visible", kRequest});
        rootSlowest = std::max(rootSlowest, std::chrono::steady_clock::now() - start);
        ++rootSearches;
        // No assertion that returns here: the callers must be joined first.
        if (!h.answered(asRoot)) break;
        EXPECT_EQ(paths(dataJSON(asRoot[0])["items"]), std::set<std::string>{"/open/deleted-visible"});
        // A pause between asks, so root's own searches do not become the load.
        if (answered.load() < replies.size()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (answered.load() < replies.size());
    for (auto& t : callers) t.join();
    memory.stop();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const double cores = (h.helper.cpuSeconds() - cpuBefore) / seconds;

    ASSERT_TRUE(h.answered(asRoot));
    std::cout << "root searched " << rootSearches << " times while the user's comparisons ran, the slowest in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(rootSlowest).count()
              << " ms; the helper grew by " << (memory.peakKB() - memory.startKB()) / 1024 << " MB and used "
              << cores << " cores for " << seconds << " s" << std::endl;
    // Root waits for none of the user's calls: milliseconds here, and 15 s
    // when all 16 ran at once (5 s is generous for a loaded machine).
    EXPECT_LT(rootSlowest, std::chrono::seconds(5));
    for (const auto& reply : replies) {
        ASSERT_TRUE(h.answered(reply));
        ASSERT_TRUE(reply[1].is_null()) << reply.dump().substr(0, 400);
        const json result = dataJSON(reply[0]);
        std::set<std::string> files;
        for (const auto& row : result["rows"])
            if (row["path"].get<std::string>().find("deleted-") != std::string::npos) files.insert(row["path"]);
        EXPECT_EQ(files, std::set<std::string>{"/open/deleted-visible"});
        EXPECT_EQ(result["truncated"], false);
    }
    EXPECT_LT(memory.peakKB() - memory.startKB(), 512L * 1024) << "growth of anonymous resident kB";
}

// A local comparison by a user who may see a few rows of two trees whose
// private folder holds very many files reads nothing inside that folder:
// the helper does not grow with the rows it would only drop, and the user
// gets the rows root gets outside it.
TEST(HistoryQueryMethods, ALocalComparisonOfAUserWhoSeesLittleDoesNotGrowWithHiddenRows) {
    TemporaryAccount other;
    ServiceHarness h;
    const std::string root = h.volume.volume();
    makeReachableByOthers(root, h.volume.directory());
    const std::string left = root + "/left", right = root + "/right";
    ASSERT_EQ(run({"btrfs", "subvolume", "create", left}).status, 0);
    fs::create_directories(left + "/secret");
    ::chmod((left + "/secret").c_str(), 0700);
    for (int d = 0; d < 250; ++d) {
        const std::string folder = fmt::format("{}/secret/d{}", left, d);
        fs::create_directories(folder);
        for (int f = 0; f < 1000; ++f) {
            // Names past the inline buffer of a string, as most are.
            const std::string path = fmt::format("{}/a-file-whose-name-is-as-long-as-most-names-are-{:06}", folder, f);
            const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0) << path;
            ::close(fd);
        }
    }
    fs::create_directories(left + "/open");
    for (const char* name : {"changed", "gone", "kept"}) writeFile(left + "/open/" + name, "x");
    // The right tree shares the left one's files, as a snapshot does.
    ASSERT_EQ(run({"btrfs", "subvolume", "snapshot", left, right}).status, 0);
    writeFile(right + "/open/changed", "changed");
    fs::remove(right + "/open/gone");
    writeFile(right + "/open/new-1", "x");
    writeFile(right + "/open/new-2", "x");
    const json args = {left, right, false, nullptr};

    AnonymousMemoryPeak memory(h.helper.pid());
    auto mine = h.call(kLocal, args, other.uid());
    memory.stop();
    ASSERT_TRUE(h.answered(mine));
    ASSERT_TRUE(mine[1].is_null()) << mine.dump().substr(0, 400);
    const auto roots = h.call(kLocal, args);
    ASSERT_TRUE(h.answered(roots));
    const json shown = dataJSON(mine[0]), all = dataJSON(roots[0]);
    EXPECT_EQ(paths(shown["rows"]),
              (std::set<std::string>{"/open/changed", "/open/gone", "/open/new-1", "/open/new-2"}));
    EXPECT_EQ(shown["rows"], all["rows"]);
    std::cout << "the helper grew by " << (memory.peakKB() - memory.startKB()) / 1024 << " MB" << std::endl;
    // About 100 MB when both trees were read whole.
    EXPECT_LT(memory.peakKB() - memory.startKB(), 64L * 1024) << "growth of anonymous resident kB";
}

// One user's 64 connections that each ask for two large local comparisons
// and never read the answers hold at most that user's share of reply
// bytes: the answers waiting and those being made count together, an
// answer that would not fit the share is refused, and a comparison past
// the share is refused before any tree is read. The user is served again
// once those connections are gone.
TEST(HistoryQueryMethods, LargeAnswersThatAUserNeverReadsHoldAtMostTheirShare) {
    TemporaryAccount other;
    const OnTwoCPUs twoCPUs;
    ServiceHarness h;
    const std::string root = h.volume.volume();
    makeReachableByOthers(root, h.volume.directory());
    const json args = largeLocalComparison(root);
    ASSERT_FALSE(::testing::Test::HasFailure());

    AnonymousMemoryPeak memory(h.helper.pid());
    auto flood = h.runClient({"--flood", "64", "2", "150000", kLocal, args.dump()}, other.uid());
    memory.stop();
    ASSERT_EQ(flood.status, 0) << flood.err;
    const long grownMB = (memory.peakKB() - memory.startKB()) / 1024;
    std::cout << flood.out << "the helper grew by " << grownMB << " MB" << std::endl;
    // docs/helper.md: a user's share of reply bytes and small frames behind
    // others (about 160 MiB), beside the walk of the comparison running
    // (here about twice its answer's text, 90 MB) and the 64 connections'
    // own cost (about 60 MB): 226-269 MB measured. 357-392 MB when answers
    // and walks could begin whenever the user held less than the share.
    EXPECT_LT(grownMB, 320) << "growth of anonymous resident MB";

    json again;
    for (int attempt = 0; attempt < 300; ++attempt) {
        again = h.call(kLocal, args, other.uid());
        if (h.answered(again) && again[1].is_null()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(h.answered(again));
    ASSERT_TRUE(again[1].is_null()) << again.dump().substr(0, 400);
    EXPECT_EQ(dataJSON(again[0])["rows"].size(), size_t(kLargeComparisonFiles + 14));
}

// Users whose 64 connections each leave two large comparisons unread and
// then close: the helper's anonymous memory goes back within 64 MB of what
// it was before the burst. The wait is far past what a loaded machine needs
// (how soon it goes back is bench/unread-burst-memory's figure). Each row
// has a helper of its own, so nothing one row left counts in the next.
TEST(HistoryQueryMethods, MemoryABurstOfUnreadComparisonsTookGoesBackAfterItsClientsClose) {
    const OnTwoCPUs twoCPUs;
    for (const size_t users : {size_t(1), size_t(4), size_t(9)}) {
        SCOPED_TRACE(fmt::format("{} users", users));
        std::vector<std::unique_ptr<TemporaryAccount>> accounts;
        std::vector<uid_t> uids;
        for (size_t u = 0; u < users; ++u) {
            accounts.push_back(std::make_unique<TemporaryAccount>());
            uids.push_back(accounts.back()->uid());
        }
        ServiceHarness h;
        const std::string root = h.volume.volume();
        makeReachableByOthers(root, h.volume.directory());
        const json args = largeLocalComparison(root);
        const auto burst = unreadComparisonBurst(h, uids, args, std::chrono::seconds(120));
        ASSERT_EQ(burst.clientError, "");
        std::cout << users << " users: " << burst.beforeKB / 1024 << " MB before, " << burst.peakKB / 1024
                  << " MB at most, " << burst.afterKB / 1024 << " MB " << burst.afterClose.count()
                  << " ms after the last close" << std::endl;
        // One row whose memory stays up says it: the next would only wait as long.
        ASSERT_TRUE(burst.back) << "anonymous resident kB " << burst.afterKB - burst.beforeKB << " above before, "
                                << burst.afterClose.count() << " ms after the burst";
    }
}

// A comparison of two indexed snapshots by a user who may see one changed
// row among very many judges the rows as it reads them: the helper does not
// grow with the hidden rows, and the user gets root's rows less the hidden
// ones, in either order of the two snapshots.
TEST(HistoryQueryMethods, ASnapshotComparisonOfAUserWhoSeesLittleDoesNotGrowWithHiddenRows) {
    TemporaryAccount other;
    ServiceHarness h;
    const auto [a, b] = manyHiddenDeletions(h, 150000);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::string uuid = h.volumeUUID();
    std::map<uint64_t, std::string> names;
    for (const auto& r : dataJSON(h.call(kList, {uuid, false, false})[0]))
        names[r["xid"].get<uint64_t>()] = r["name"].get<std::string>();
    const auto diff = [&](uint64_t first, uint64_t second) {
        return json{uuid, first, names[first], second, names[second], false, false};
    };
    const auto rows = [](const json& reply) {
        std::vector<DiffResult::Row> out;
        if (!reply.is_array() || !reply[0].is_string()) return out;
        auto result = DiffResult::readTemporaryArtifact(reply[0].get<std::string>());
        EXPECT_TRUE(result.ok()) << reply.dump();
        if (result.ok()) out = std::move(result->rows);
        return out;
    };

    AnonymousMemoryPeak memory(h.helper.pid());
    auto mine = h.call(kSnapshotDiff, diff(a, b), other.uid());
    memory.stop();
    ASSERT_TRUE(h.answered(mine));
    ASSERT_TRUE(mine[1].is_null()) << mine.dump().substr(0, 400);
    std::cout << "the helper grew by " << (memory.peakKB() - memory.startKB()) / 1024 << " MB" << std::endl;
    // About 140 MB when every row of the volume was held for the filter.
    EXPECT_LT(memory.peakKB() - memory.startKB(), 64L * 1024) << "growth of anonymous resident kB";

    for (const auto& [first, second] : {std::pair{a, b}, std::pair{b, a}}) {
        SCOPED_TRACE(first == a ? "older first" : "newer first");
        auto shown = rows(first == a ? mine : h.call(kSnapshotDiff, diff(first, second), other.uid()));
        std::vector<DiffResult::Row> expected;
        for (auto& row : rows(h.call(kSnapshotDiff, diff(first, second))))
            if (!row.path.starts_with("/closed/")) expected.push_back(std::move(row));
        EXPECT_EQ(shown, expected);
        EXPECT_TRUE(std::any_of(shown.begin(), shown.end(),
                                [](const auto& row) { return row.path == "/open/deleted-visible"; }));
    }
}

// The same with the tree: its entries are judged as they are read too, so
// the helper does not grow with the hidden ones, and the user gets root's
// rows and tree less the hidden ones, in either order, whether the hidden
// folder is gone in B or there in both.
TEST(HistoryQueryMethods, ASnapshotComparisonWithTheTreeOfAUserWhoSeesLittleDoesNotGrowWithHiddenEntries) {
    struct Case {
        const char* name;
        std::pair<uint64_t, uint64_t> (*fixture)(ServiceHarness&, int);
        const char* visibleRow;
    };
    const Case cases[] = {
        {"hidden files deleted with their folder", manyHiddenDeletions, "/open/deleted-visible"},
        {"hidden files added to a folder that stays", manyHiddenAdditions, "/open/added-visible"},
    };
    TemporaryAccount other;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceHarness h;
        const auto [a, b] = c.fixture(h, 200000);
        const std::string uuid = h.volumeUUID();
        std::map<uint64_t, std::string> names;
        for (const auto& r : dataJSON(h.call(kList, {uuid, false, false})[0]))
            names[r["xid"].get<uint64_t>()] = r["name"].get<std::string>();
        const auto diff = [&](uint64_t first, uint64_t second) {
            return json{uuid, first, names[first], second, names[second], true, false};
        };
        const auto artifact = [](const json& reply) {
            DiffResult out;
            if (!reply.is_array() || !reply[0].is_string()) return out;
            auto result = DiffResult::readTemporaryArtifact(reply[0].get<std::string>());
            EXPECT_TRUE(result.ok()) << reply.dump();
            if (result.ok()) out = std::move(*result);
            return out;
        };
        const auto hidden = [](const std::string& path) { return path.starts_with("/closed/"); };

        AnonymousMemoryPeak memory(h.helper.pid());
        auto mine = h.call(kSnapshotDiff, diff(a, b), other.uid());
        memory.stop();
        ASSERT_TRUE(h.answered(mine));
        ASSERT_TRUE(mine[1].is_null()) << mine.dump().substr(0, 400);
        std::cout << c.name << ": the helper grew by " << (memory.peakKB() - memory.startKB()) / 1024 << " MB"
                  << std::endl;
        // 133-144 MB when the whole tree was built for the filter.
        EXPECT_LT(memory.peakKB() - memory.startKB(), 64L * 1024) << "growth of anonymous resident kB";

        for (const auto& [first, second] : {std::pair{a, b}, std::pair{b, a}}) {
            SCOPED_TRACE(first == a ? "older first" : "newer first");
            const auto shown = artifact(first == a ? mine : h.call(kSnapshotDiff, diff(first, second), other.uid()));
            const auto all = artifact(h.call(kSnapshotDiff, diff(first, second)));
            std::vector<DiffResult::Row> rows;
            for (const auto& row : all.rows)
                if (!hidden(row.path)) rows.push_back(row);
            std::vector<DiffResult::TreeEntry> tree;
            for (const auto& entry : all.treeEntries)
                if (!hidden(entry.path)) tree.push_back(entry);
            EXPECT_GT(all.treeEntries.size(), 200000u);
            EXPECT_EQ(shown.rows, rows);
            EXPECT_EQ(shown.treeEntries, tree);
            EXPECT_TRUE(std::any_of(shown.rows.begin(), shown.rows.end(),
                                    [&](const auto& row) { return row.path == c.visibleRow; }));
        }
    }
}

// A user who writes searches faster than they are served, and never reads
// the answers, has a bounded number waiting: the rest are refused at once,
// and the helper's memory stays flat.
TEST(HistoryQueryMethods, SearchesQueuedWithoutReadingStayBounded) {
    TemporaryAccount other;
    ServiceHarness h;
    const std::string root = volumeWithRootOnlyFolder(h);
    fs::create_directories(root + "/open");
    for (int i = 0; i < 5000; ++i) writeFile(root + "/open/file-" + std::to_string(i), "x");
    const uint64_t a = takeXID(h, "a");
    for (int i = 0; i < 5000; i += 2) fs::remove(root + "/open/file-" + std::to_string(i));
    const uint64_t b = takeXID(h, "b");
    ASSERT_TRUE(indexed(h, {a, b})) << h.helper.log();
    const std::string uuid = h.volumeUUID();

    // Each search reads every name and finds none: slow to serve, short to
    // answer; a long query, as a hostile user would choose.
    AnonymousMemoryPeak memory(h.helper.pid());
    const json search = {uuid, "no-such-name-" + std::string(240, 'q'), kRequest};
    auto flood = h.runClient({"--flood", "16", "40000", "3000", kSearch, search.dump()}, other.uid());
    memory.stop();
    ASSERT_EQ(flood.status, 0) << flood.err;
    std::cout << flood.out << "the helper grew by " << (memory.peakKB() - memory.startKB()) / 1024 << " MB"
              << std::endl;
    EXPECT_EQ(flood.out.rfind("sent ", 0), 0u) << flood.out;
    // Refused at once past what one user may leave waiting (the calls in
    // flight reach their bound before the gate's waiting list does).
    EXPECT_NE(flood.out.find("already, the most one user may have. Try again in a moment."), std::string::npos)
        << flood.out;
    EXPECT_LT(memory.peakKB() - memory.startKB(), 256L * 1024) << "growth of anonymous resident kB" << [&] {
        std::string warned;
        std::istringstream log(h.helper.log());
        for (std::string line; std::getline(log, line);)
            if (line.find("WARN") != std::string::npos || line.find("ERROR") != std::string::npos) warned += line + "\n";
        return warned.substr(0, 4000);
    }();

    // Root is served, and so is the user once what they left waiting is gone.
    auto asRoot = h.call(kSearch, {uuid, "file-1", kRequest});
    ASSERT_TRUE(h.answered(asRoot));
    EXPECT_FALSE(dataJSON(asRoot[0])["items"].empty());
    json again;
    for (int attempt = 0; attempt < 600; ++attempt) {
        again = h.call(kSearch, search, other.uid());
        if (h.answered(again) && again[1].is_null()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(h.answered(again));
    EXPECT_TRUE(again[1].is_null()) << again.dump().substr(0, 400);
}

}  // namespace
}  // namespace tr::testing
