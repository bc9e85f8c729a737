// The history query methods through the installed helper on a real btrfs
// volume: refusals of bad input, the indexed state of the listing, and what
// each user sees of every answer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "helper/service/tests/ServiceTestSupport.hpp"
#include "tests/support/TemporaryAccount.hpp"

namespace tr::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kCreate = "createSnapshotOnVolume:label:reply:";
constexpr const char* kList = "listSnapshotsOnVolume:includeSizes:forceSizeRefresh:reply:";
constexpr const char* kIndexed = "indexedXIDsOnVolume:reply:";
constexpr const char* kVersions = "fileVersionsOnVolume:path:reply:";
constexpr const char* kUnion = "unionChildEntriesOnVolume:parentPath:reply:";
constexpr const char* kSearch = "searchAllVersionsOnVolume:query:requestID:reply:";
constexpr const char* kDeleted = "deletedFilesCatalogOnVolume:limit:reply:";
constexpr const char* kEntries = "getSnapshotEntriesOnVolume:xid:parentPath:reply:";
constexpr const char* kEntrySearch = "searchSnapshotEntriesOnVolume:xid:query:reply:";
constexpr const char* kLocal = "compareLocalPathsWithPathA:pathB:applyExclusions:subtreePath:reply:";
constexpr const char* kSubtree = "compareSubtreeOnVolume:path:xidA:xidB:reply:";
constexpr const char* kRequest = "0A1B2C3D-0000-4000-8000-0000000000AA";

int64_t code(const json& slot) { return slot.is_object() ? slot.value("code", int64_t(0)) : 0; }
std::string description(const json& slot) { return slot.is_object() ? slot.value("description", "") : ""; }

void write(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    writeFile(path, content);
}

uint64_t take(ServiceHarness& h, const std::string& label) {
    auto reply = h.call(kCreate, {h.volumeUUID(), label});
    EXPECT_TRUE(reply[1].is_null()) << reply.dump();
    const std::string name = reply[0].is_string() ? reply[0].get<std::string>() : "";
    for (const auto& r : dataJSON(h.call(kList, {h.volumeUUID(), false, false})[0]))
        if (r["name"] == name) return r["xid"].get<uint64_t>();
    ADD_FAILURE() << "not listed: " << name;
    return 0;
}

// Waits for the helper's background indexing of `xids`.
bool indexed(ServiceHarness& h, const std::set<uint64_t>& xids) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
        std::set<uint64_t> ready;
        for (const auto& x : dataJSON(h.call(kIndexed, {h.volumeUUID()})[0])) ready.insert(x.get<uint64_t>());
        if (std::includes(ready.begin(), ready.end(), xids.begin(), xids.end())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

std::set<std::string> paths(const json& records) {
    std::set<std::string> out;
    for (const auto& r : records) out.insert(r["path"].get<std::string>());
    return out;
}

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

TEST(HistoryQueryMethods, EachUserSeesOnlyWhatTheyCouldRead) {
    TemporaryAccount account;
    ServiceHarness h;
    for (auto p = fs::path(h.volume.volume()); p != p.root_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
    const std::string root = h.volume.volume();
    for (auto [folder, mode, owner] : {std::tuple{"closed", 0700, uid_t(0)}, {"open", 0755, uid_t(0)},
                                       {"mine", 0700, account.uid()}}) {
        fs::create_directories(root + "/" + folder);
        ::chmod((root + "/" + folder).c_str(), mode);
        ASSERT_EQ(::chown((root + "/" + folder).c_str(), owner, owner), 0);
        write(root + "/" + folder + "/needle-kept", "k");
        write(root + "/" + folder + "/needle-gone", "g");
        ASSERT_EQ(::chown((root + "/" + folder + "/needle-kept").c_str(), owner, owner), 0);
    }
    const uint64_t a = take(h, "a");
    for (const char* folder : {"closed", "open", "mine"}) fs::remove(root + "/" + folder + "/needle-gone");
    const uint64_t b = take(h, "b");
    ASSERT_TRUE(indexed(h, {a, b})) << h.helper.log();

    // The listing marks both snapshots indexed.
    for (const auto& r : dataJSON(h.call(kList, {h.volumeUUID(), false, false})[0])) EXPECT_EQ(r["isIndexed"], true);

    const std::set<std::string> everyKept{"/closed/needle-kept", "/mine/needle-kept", "/open/needle-kept"};
    const std::set<std::string> ownKept{"/mine/needle-kept", "/open/needle-kept"};
    const std::set<std::string> everyGone{"/closed/needle-gone", "/mine/needle-gone", "/open/needle-gone"};
    const std::set<std::string> ownGone{"/mine/needle-gone", "/open/needle-gone"};
    struct Case {
        const char* name;
        const char* method;
        json args;
        std::function<json(const json&)> records;  // the answer's records
        std::set<std::string> forRoot, forAccount;
    };
    auto whole = [](const json& j) { return j; };
    auto items = [](const json& j) { return j["items"]; };
    const std::string uuid = h.volumeUUID();
    std::set<std::string> every = everyKept, own = ownKept;
    every.insert(everyGone.begin(), everyGone.end());
    own.insert(ownGone.begin(), ownGone.end());
    // Two live trees whose right side adds a file in each kind of folder.
    for (const char* side : {"left", "right"})
        for (auto [folder, mode, owner] : {std::tuple{"closed", 0700, uid_t(0)}, {"open", 0755, uid_t(0)},
                                           {"mine", 0700, account.uid()}}) {
            const std::string dir = root + "/" + side + "/" + folder;
            fs::create_directories(dir);
            if (std::string(side) == "right") write(dir + "/x", "x");
            ASSERT_EQ(::chown(dir.c_str(), owner, owner), 0);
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
    auto rows = [](const json& j) { return j["rows"]; };
    const Case cases[] = {
        {"search of every version", kSearch, {uuid, "needle", kRequest}, items, every, own},
        {"deleted files", kDeleted, {uuid, 100}, whole, everyGone, ownGone},
        {"entries of a private folder", kEntries, {uuid, a, "/closed"}, whole,
         {"/closed/needle-gone", "/closed/needle-kept"}, {}},
        {"entries of one's own folder", kEntries, {uuid, a, "/mine"}, whole,
         {"/mine/needle-gone", "/mine/needle-kept"}, {"/mine/needle-gone", "/mine/needle-kept"}},
        {"entry search", kEntrySearch, {uuid, b, "needle"}, whole, everyKept, ownKept},
        {"union of one's own folder", kUnion, {uuid, "/mine"}, whole, {"/mine/needle-gone", "/mine/needle-kept"},
         {"/mine/needle-gone", "/mine/needle-kept"}},
        {"subtree comparison of the volume", kSubtree, {uuid, "/", a, b}, needleRows, everyGone, ownGone},
        {"subtree comparison of one's own folder", kSubtree, {uuid, "/mine", b, a}, needleRows, {"/needle-gone"},
         {"/needle-gone"}},
        {"local comparison", kLocal, {root + "/left", root + "/right", false, nullptr}, rows,
         {"/closed/x", "/mine/x", "/open/x"}, {"/mine/x", "/open/x"}},
    };
    for (const auto& c : cases) {
        for (auto [peer, expected] : {std::pair{std::optional<uid_t>{}, c.forRoot}, {account.uid(), c.forAccount}}) {
            SCOPED_TRACE(std::string(c.name) + (peer ? " as the account" : " as root"));
            auto reply = h.call(c.method, c.args, peer);
            ASSERT_TRUE(h.answered(reply));
            ASSERT_TRUE(reply[1].is_null()) << reply.dump();
            EXPECT_EQ(paths(c.records(dataJSON(reply[0]))), expected);
        }
    }
    // A private folder's history is refused outright.
    struct Refused {
        const char* method;
        json args;
        const char* phrase;
    } refused[] = {{kUnion, {uuid, "/closed"}, "browse this folder's history"},
                   {kVersions, {uuid, "/closed/needle-kept"}, "read this item's history"},
                   {kVersions, {uuid, "/closed/needle-gone"}, "read this item's history"},
                   {kSubtree, {uuid, "/closed", a, b}, "compare this folder's history"},
                   {kLocal, {root + "/left", root + "/right/closed", false, nullptr}, "compare this item"}};
    for (const auto& r : refused) {
        SCOPED_TRACE(r.args.dump());
        auto reply = h.call(r.method, r.args, account.uid());
        ASSERT_TRUE(h.answered(reply));
        EXPECT_EQ(code(reply[1]), 1040) << reply.dump();
        EXPECT_NE(description(reply[1]).find(r.phrase), std::string::npos);
        EXPECT_TRUE(h.call(r.method, r.args)[1].is_null());
    }
}

}  // namespace
}  // namespace tr::testing
