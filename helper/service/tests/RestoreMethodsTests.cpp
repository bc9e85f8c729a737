// Restores through the installed helper on a btrfs volume, each job
// followed to its end, as root and as a throw-away local account.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <acl/libacl.h>
#include <sys/acl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "helper/service/tests/ServiceTestSupport.hpp"
#include "shared/core/UniqueFd.hpp"
#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/HeldLease.hpp"
#include "tests/support/HeldWrite.hpp"
#include "tests/support/InstalledHelper.hpp"
#include "tests/support/OpenWatch.hpp"
#include "tests/support/RestoreCopyPause.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TemporaryAccount.hpp"

namespace tr::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kStart =
    "startFileRestoreOnVolume:path:snapshotXID:replaceOriginal:takeSafetySnapshot:destinationPath:snapshotSourcePath:"
    "reply:";
constexpr const char* kStatus = "restoreJobStatusWithJobID:reply:";
constexpr const char* kActive = "activeRestoreJobsWithReply:";
constexpr const char* kCancel = "cancelRestoreJobWithJobID:reply:";

struct stat lstatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

std::string linkTarget(const std::string& path) {
    std::string buffer(8192, '\0');
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    buffer.resize(n < 0 ? 0 : size_t(n));
    return buffer;
}

std::vector<std::string> stagingIn(const std::string& folder) {
    std::vector<std::string> out;
    if (!fs::is_directory(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().rfind(".tessarune-restore-", 0) == 0) out.push_back(e.path());
    return out;
}

struct Restores {
    ServiceHarness h;
    std::string volume() const { return h.volume.volume(); }
    std::string live(const std::string& path) const { return volume() + path; }

    uint64_t snapshot() {
        auto made = h.call("createSnapshotOnVolume:label:reply:", {h.volumeUUID(), "restore"});
        EXPECT_TRUE(h.answered(made));
        auto listed =
            h.call("listSnapshotsOnVolume:includeSizes:forceSizeRefresh:reply:", {h.volumeUUID(), false, false});
        uint64_t xid = 0;
        for (const auto& r : dataJSON(listed[0])) xid = std::max<uint64_t>(xid, r["xid"].get<uint64_t>());
        return xid;
    }

    json start(const std::string& path, uint64_t xid, bool replace, bool safety, std::optional<uid_t> as,
               std::optional<std::string> destination = std::nullopt,
               std::optional<std::string> source = std::nullopt) {
        return h.call(kStart,
                      {h.volumeUUID(), path, xid, replace, safety, destination ? json(*destination) : json(nullptr),
                       source ? json(*source) : json(nullptr)},
                      as);
    }

    json status(const std::string& job, std::optional<uid_t> as) {
        auto r = h.call(kStatus, {job}, as);
        return r[0].is_null() ? json{{"error", r[1]}} : dataJSON(r[0]);
    }

    // Polls until the job reaches done, failed or cancelled (a user's
    // restore past their burst of safety snapshots waits for its pace).
    json follow(const std::string& job, std::optional<uid_t> as) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < until) {
            auto s = status(job, as);
            const std::string phase = s.value("phase", "");
            if (phase == "done" || phase == "failed" || phase == "cancelled" || (s.contains("error") && !s.contains("phase")))
                return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "job " << job << " never ended\n" << h.helper.log();
        return {};
    }

    // Waits until the job has copied at least one item.
    void waitUntilCopying(const std::string& job) {
        for (int i = 0; i < 600; ++i) {
            auto s = status(job, std::nullopt);
            if (s.value("phase", "") == "copying" && s.value("filesCopied", 0) > 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "job " << job << " never copied\n" << h.helper.log();
    }

    json restore(const std::string& path, uint64_t xid, bool replace, bool safety, std::optional<uid_t> as,
                 std::optional<std::string> destination = std::nullopt,
                 std::optional<std::string> source = std::nullopt) {
        auto started = start(path, xid, replace, safety, as, destination, source);
        if (!started[0].is_string()) return json{{"startError", started[1]}};
        return follow(started[0], as);
    }

    size_t snapshotsNamed(const std::string& part) {
        size_t n = 0;
        for (const auto& name : h.snapshotNames()) n += name.find(part) != std::string::npos;
        return n;
    }
};

// One account's home on the volume, and the items the table restores.
void populate(const std::string& home, uid_t uid, gid_t gid) {
    fs::create_directories(home + "/docs/folder/sub");
    writeFile(home + "/docs/report.pdf", "old report");
    writeFile(home + "/docs/folder/a", "old a");
    writeFile(home + "/docs/folder/sub/b", "old b");
    writeFile(home + "/docs/tool", "#!/bin/sh\n");
    ::chmod((home + "/docs/tool").c_str(), 04755);
    ::symlink((std::string(1999, 'x') + "y").c_str(), (home + "/docs/long-link").c_str());
    ::symlink("caf\xe9-\xff", (home + "/docs/bytes-link").c_str());
    writeFile(home + "/docs/tagged", "t");
    ::setxattr((home + "/docs/tagged").c_str(), "user.colour", "blue", 4, 0);
    acl_t acl = acl_from_text("u::rw-,u:4242:r--,g::r--,m::r--,o::r--");
    acl_set_file((home + "/docs/tagged").c_str(), ACL_TYPE_ACCESS, acl);
    acl_free(acl);
    fs::create_directories(home + "/docs/with-fifo");
    ::mkfifo((home + "/docs/with-fifo/pipe").c_str(), 0644);
    for (const auto& e : fs::recursive_directory_iterator(home))
        ::lchown(e.path().c_str(), uid, gid);
    ::lchown(home.c_str(), uid, gid);
}

TEST(RestoreJobs, TheRestoreTableAsRootAndAsAUser) {
    Restores r;
    TemporaryAccount account;
    ASSERT_EQ(::chmod(r.h.volume.directory().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(r.volume().c_str(), 0755), 0);
    struct Who {
        const char* name;
        std::optional<uid_t> uid;
        uid_t owner;
        gid_t group;
    };
    const Who people[] = {{"root", std::nullopt, 0, 0},
                          {"user", account.uid(), account.uid(), account.primaryGroup()}};
    for (const auto& who : people) {
        populate(r.live(std::string("/") + who.name), who.owner, who.group);
        // Someone else's file in the folder: a user's copy of it is theirs.
        writeFile(r.live(std::string("/") + who.name + "/docs/given"), "given");
        ASSERT_EQ(::chown(r.live(std::string("/") + who.name + "/docs/given").c_str(), 4321, 4321), 0);
    }
    const uint64_t xid = r.snapshot();
    for (const auto& who : people) {
        SCOPED_TRACE(who.name);
        const std::string home = std::string("/") + who.name;
        writeFile(r.live(home + "/docs/report.pdf"), "new report");
        writeFile(r.live(home + "/docs/folder/c"), "new c");
        ::lchown(r.live(home + "/docs/folder/c").c_str(), who.owner, who.group);

        // A copy beside the original, then the next free name.
        auto first = r.restore(home + "/docs/report.pdf", xid, false, false, who.uid);
        ASSERT_EQ(first.value("phase", ""), "done") << first.dump() << r.h.helper.log();
        const std::string restored = first["restoredPath"];
        EXPECT_NE(restored.find("report (from "), std::string::npos) << restored;
        EXPECT_EQ(readFile(restored), "old report");
        auto second = r.restore(home + "/docs/report.pdf", xid, false, false, who.uid);
        const std::string second_path = second.value("restoredPath", "");
        EXPECT_EQ(second_path.substr(second_path.size() - 7), ") 2.pdf") << second_path;
        EXPECT_EQ(lstatOf(restored).st_uid, who.owner);
        auto given = r.restore(home + "/docs/given", xid, false, false, who.uid);
        ASSERT_EQ(given.value("phase", ""), "done") << given.dump();
        EXPECT_EQ(lstatOf(given["restoredPath"]).st_uid, who.uid ? who.owner : 4321u);
        EXPECT_EQ(lstatOf(given["restoredPath"]).st_gid, who.uid ? who.group : 4321u);

        // An explicit destination that exists: code 22, left as it was.
        writeFile(r.live(home + "/taken"), "mine");
        auto taken = r.restore(home + "/docs/report.pdf", xid, false, false, who.uid, r.live(home + "/taken"));
        EXPECT_EQ(taken.value("phase", ""), "failed");
        EXPECT_NE(taken.value("error", "").find("choose another destination"), std::string::npos) << taken.dump();
        EXPECT_EQ(readFile(r.live(home + "/taken")), "mine");

        // Missing destination folders: created, and the user's.
        auto deep = r.restore(home + "/docs/folder", xid, false, false, who.uid, r.live(home + "/new/deeper/copy"));
        ASSERT_EQ(deep.value("phase", ""), "done") << deep.dump();
        EXPECT_EQ(lstatOf(r.live(home + "/new")).st_uid, who.owner);
        EXPECT_EQ(lstatOf(r.live(home + "/new/deeper")).st_gid, who.group);
        EXPECT_EQ(readFile(r.live(home + "/new/deeper/copy/sub/b")), "old b");

        // Replacing a file: no staging left; "PreRestore" only when asked.
        const size_t before = r.snapshotsNamed("PreRestore");
        auto file = r.restore(home + "/docs/report.pdf", xid, true, false, who.uid);
        ASSERT_EQ(file.value("phase", ""), "done") << file.dump();
        EXPECT_EQ(readFile(r.live(home + "/docs/report.pdf")), "old report");
        EXPECT_TRUE(stagingIn(r.live(home + "/docs")).empty());
        EXPECT_EQ(r.snapshotsNamed("PreRestore"), before);
        ASSERT_EQ(r.restore(home + "/docs/report.pdf", xid, true, true, who.uid).value("phase", ""), "done");
        EXPECT_EQ(r.snapshotsNamed("PreRestore"), before + 1);

        // Replacing a folder: always "PreRestore", with its audit record; a
        // user's restore takes its own too, as a folder is not looked through
        // for changes since their last.
        auto folder = r.restore(home + "/docs/folder", xid, true, false, who.uid);
        ASSERT_EQ(folder.value("phase", ""), "done") << folder.dump();
        EXPECT_FALSE(fs::exists(r.live(home + "/docs/folder/c")));
        const size_t safetyTaken = 2;
        EXPECT_EQ(r.snapshotsNamed("PreRestore"), before + safetyTaken);
        size_t safetyRecords = 0;
        for (const auto& e : r.h.activity())
            safetyRecords += e.value("detail", "") == "Safety snapshot before replacing a file with a restored version";
        EXPECT_EQ(safetyRecords, before + safetyTaken);

        // An original deleted together with its folder.
        fs::remove_all(r.live(home + "/docs/folder"));
        auto again = r.restore(home + "/docs/folder/sub/b", xid, true, false, who.uid);
        ASSERT_EQ(again.value("phase", ""), "done") << again.dump();
        EXPECT_EQ(readFile(r.live(home + "/docs/folder/sub/b")), "old b");
        EXPECT_EQ(lstatOf(r.live(home + "/docs/folder")).st_uid, who.owner);

        // A FIFO in the tree fails the copy.
        auto fifo = r.restore(home + "/docs/with-fifo", xid, false, false, who.uid);
        EXPECT_EQ(fifo.value("error", ""), "pipe is a special file and cannot be restored") << fifo.dump();

        // A setuid file loses the bit, keeps its owner; links, attributes
        // and access lists arrive exactly.
        for (const char* item : {"/docs/tool", "/docs/long-link", "/docs/bytes-link", "/docs/tagged"}) {
            ::unlink(r.live(home + item).c_str());
            auto back = r.restore(home + item, xid, true, false, who.uid);
            ASSERT_EQ(back.value("phase", ""), "done") << item << back.dump();
        }
        EXPECT_EQ(lstatOf(r.live(home + "/docs/tool")).st_mode & 07777, 0755u);
        EXPECT_EQ(lstatOf(r.live(home + "/docs/tool")).st_uid, who.owner);
        EXPECT_EQ(linkTarget(r.live(home + "/docs/long-link")), std::string(1999, 'x') + "y");
        EXPECT_EQ(linkTarget(r.live(home + "/docs/bytes-link")), "caf\xe9-\xff");
        char value[8] = {};
        EXPECT_EQ(::getxattr(r.live(home + "/docs/tagged").c_str(), "user.colour", value, sizeof value), 4);
        acl_t acl = acl_get_file(r.live(home + "/docs/tagged").c_str(), ACL_TYPE_ACCESS);
        char* text = acl_to_any_text(acl, nullptr, ',', 0);
        EXPECT_NE(std::string(text).find("user:4242:r--"), std::string::npos) << text;
        acl_free(text);
        acl_free(acl);

        // Nothing is left running.
        auto active = r.h.call(kActive, json::array(), who.uid);
        EXPECT_TRUE(dataJSON(active[0]).empty()) << active.dump();
    }
}

TEST(RestoreJobs, AnOriginalChangedDuringTheCopyAndCancellations) {
    Restores r;
    fs::create_directories(r.live("/big"));
    for (int i = 0; i < 30; ++i) writeFile(r.live("/big/f" + std::to_string(i)), "old");
    const uint64_t xid = r.snapshot();
    CopyPause pause(100);

    // Changed between two items: nothing is replaced.
    auto started = r.start("/big", xid, true, false, std::nullopt);
    ASSERT_TRUE(started[0].is_string()) << started.dump();
    r.waitUntilCopying(started[0]);
    writeFile(r.live("/big/f3"), "edited during the copy");
    auto changed = r.follow(started[0], std::nullopt);
    EXPECT_EQ(changed.value("error", ""),
              "The original changed while the restore was being prepared; no files were replaced");
    EXPECT_EQ(readFile(r.live("/big/f3")), "edited during the copy");
    EXPECT_TRUE(stagingIn(r.volume()).empty());

    // Cancelled during the copy.
    auto cancelled = r.start("/big", xid, false, false, std::nullopt);
    ASSERT_TRUE(cancelled[0].is_string());
    r.waitUntilCopying(cancelled[0]);
    auto active = r.h.call(kActive, json::array());
    EXPECT_EQ(dataJSON(active[0]).size(), 1u) << active.dump();
    EXPECT_TRUE(r.h.call(kCancel, json::array({cancelled[0]}))[0].is_null());
    auto ended = r.follow(cancelled[0], std::nullopt);
    EXPECT_EQ(ended.value("phase", ""), "cancelled") << ended.dump();
    EXPECT_GT(ended.value("filesCopied", 0), 0);
    EXPECT_LT(ended.value("filesCopied", 0), 31);
    EXPECT_TRUE(stagingIn(r.volume()).empty());
    // Cancelling an unknown job, or one that ended, still answers success.
    EXPECT_TRUE(r.h.call(kCancel, {"NO-SUCH-JOB"})[0].is_null());
    EXPECT_TRUE(r.h.call(kCancel, json::array({cancelled[0]}))[0].is_null());
    bool cancelRecord = false;
    for (const auto& e : r.h.activity())
        cancelRecord |= e.value("kind", "") == "restoreFile" && e.value("errorMessage", "") == "Cancelled";
    EXPECT_TRUE(cancelRecord);
}

// One user's flood of restores: four run, 32 wait and the rest are refused
// at once; root's restore runs beside them and ends while theirs still copy.
TEST(RestoreJobs, OneUsersRestoresAreBoundedAndRootsRunBesideThem) {
    Restores r;
    TemporaryAccount account;
    makeReachableByOthers(r.volume(), r.h.volume.directory());
    // Their restores copy 21 items each, root's one: a second before each.
    const std::string folder = r.live("/flood");
    fs::create_directories(folder + "/dir");
    for (int i = 0; i < 20; ++i) writeFile(folder + "/dir/f" + std::to_string(i), "old");
    for (const auto& e : fs::recursive_directory_iterator(folder))
        ASSERT_EQ(::chown(e.path().c_str(), account.uid(), account.primaryGroup()), 0);
    ASSERT_EQ(::chown(folder.c_str(), account.uid(), account.primaryGroup()), 0);
    const uint64_t xid = r.snapshot();
    CopyPause pause(1000);

    const json args = {r.h.volumeUUID(), "/flood/dir", xid, false, false, nullptr, nullptr};
    const auto replies = r.h.calls(std::vector<std::pair<std::string, json>>(100, {kStart, args}), account.uid());
    ASSERT_EQ(replies.size(), 100u);
    size_t accepted = 0;
    for (const auto& reply : replies) {
        if (reply[0].is_string()) {
            ++accepted;
            continue;
        }
        EXPECT_EQ(description(reply[1]),
                  "You have 4 restores running and 32 waiting already, the most one user may have. Start this one "
                  "when one of them has finished.")
            << reply.dump();
    }
    EXPECT_EQ(accepted, 36u);

    auto mine = r.restore("/flood/dir/f0", xid, false, false, std::nullopt);
    EXPECT_EQ(mine.value("phase", ""), "done") << mine.dump();
    const auto theirs = r.h.call(kActive, json::array(), account.uid());
    EXPECT_GT(dataJSON(theirs[0]).size(), 4u) << "the user's restores ended before root's";
}

// A user's replace-restores of files started together take one safety
// snapshot (one "Created snapshot" line, one record) and share it; root's
// takes its own.
TEST(RestoreJobs, AUsersRestoresShareASafetySnapshotThatHoldsTheirItems) {
    Restores r;
    TemporaryAccount account;
    makeReachableByOthers(r.volume(), r.h.volume.directory());
    const std::string home = r.live("/mine");
    for (int i = 0; i < 4; ++i) writeCreatingFolders(home + "/f" + std::to_string(i), "old");
    writeFile(r.live("/roots"), "old");
    for (const auto& e : fs::recursive_directory_iterator(home))
        ASSERT_EQ(::chown(e.path().c_str(), account.uid(), account.primaryGroup()), 0);
    ASSERT_EQ(::chown(home.c_str(), account.uid(), account.primaryGroup()), 0);
    // The files were last changed well before any safety snapshot.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint64_t xid = r.snapshot();
    auto createdLines = [&] {
        const std::string log = r.h.helper.log();
        size_t n = 0;
        for (size_t at = log.find("Created snapshot"); at != std::string::npos; at = log.find("Created snapshot", at + 1))
            ++n;
        return n;
    };
    auto safetyRecords = [&] {
        size_t n = 0;
        for (const auto& e : r.h.activity())
            n += e.value("detail", "") == "Safety snapshot before replacing a file with a restored version";
        return n;
    };
    const size_t linesBefore = createdLines();

    std::vector<std::pair<std::string, json>> starts;
    for (int i = 0; i < 4; ++i)
        starts.push_back({kStart, {r.h.volumeUUID(), "/mine/f" + std::to_string(i), xid, true, true, nullptr, nullptr}});
    const auto started = r.h.calls(starts, account.uid());
    ASSERT_EQ(started.size(), 4u);
    for (const auto& reply : started) {
        ASSERT_TRUE(reply[0].is_string()) << reply.dump();
        EXPECT_EQ(r.follow(reply[0], account.uid()).value("phase", ""), "done") << r.h.helper.log();
    }
    EXPECT_EQ(r.snapshotsNamed("PreRestore"), 1u);
    EXPECT_EQ(safetyRecords(), 1u);
    EXPECT_EQ(createdLines(), linesBefore + 1) << r.h.helper.log();

    // An edit after the fresh snapshot is not overwritten without a copy:
    // the next restore of that file takes its own.
    writeFile(home + "/f0", "edited");
    auto again = r.restore("/mine/f0", xid, true, true, account.uid());
    ASSERT_EQ(again.value("phase", ""), "done") << again.dump();
    EXPECT_EQ(readFile(home + "/f0"), "old");
    EXPECT_EQ(r.snapshotsNamed("PreRestore"), 2u);
    bool editKept = false;
    for (const auto& name : r.h.snapshotNames())
        if (name.find("PreRestore") != std::string::npos) {
            const std::string copy = r.volume() + "/.tessarune-snapshots/" + name + "/mine/f0";
            editKept = editKept || (fs::exists(copy) && readFile(copy) == "edited");
        }
    EXPECT_TRUE(editKept);

    ASSERT_EQ(r.restore("/roots", xid, true, true, std::nullopt).value("phase", ""), "done");
    EXPECT_EQ(r.snapshotsNamed("PreRestore"), 3u);
    EXPECT_EQ(safetyRecords(), 3u);
}


// The user's files on the volume, owned by the account.
void giveToAccount(const std::string& top, const TemporaryAccount& account) {
    for (const auto& e : fs::recursive_directory_iterator(top))
        ASSERT_EQ(::lchown(e.path().c_str(), account.uid(), account.primaryGroup()), 0);
    ASSERT_EQ(::chown(top.c_str(), account.uid(), account.primaryGroup()), 0);
}

// Whether a safety snapshot holds this text at the volume path.
bool heldBySafetySnapshot(const Restores& r, const std::string& path, const std::string& text) {
    const std::string store = r.volume() + "/.tessarune-snapshots";
    for (const auto& e : fs::directory_iterator(store)) {
        if (e.path().filename().string().find("PreRestore") == std::string::npos) continue;
        const std::string copy = e.path().string() + path;
        if (fs::exists(copy) && readFile(copy) == text) return true;
    }
    return false;
}

size_t safetySnapshotsInStore(const Restores& r) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(r.volume() + "/.tessarune-snapshots"))
        n += e.path().filename().string().find("PreRestore") != std::string::npos;
    return n;
}

// One user starts five replace-restores at once: four folders of many
// subfolders hold the user's four running places while the fifth, a
// document, waits its turn. The document is edited after the first safety
// snapshot appears and before its restore runs: when the restore overwrites
// it, a snapshot holds the edit.
TEST(RestoreJobs, AQueuedReplaceNeverOverwritesAnEditWithoutACopy) {
    Restores r;
    TemporaryAccount account;
    makeReachableByOthers(r.volume(), r.h.volume.directory());
    const std::string home = r.live("/mine");
    for (int f = 0; f < 4; ++f)
        for (int d = 0; d < 200; ++d) fs::create_directories(home + "/folder" + std::to_string(f) + "/d" + std::to_string(d));
    writeFile(home + "/document", "old text");
    giveToAccount(home, account);
    const uint64_t xid = r.snapshot();
    writeFile(home + "/document", "text before the restores");
    CopyPause pause(25);

    std::vector<std::pair<std::string, json>> starts;
    for (const char* path : {"/mine/folder0", "/mine/folder1", "/mine/folder2", "/mine/folder3", "/mine/document"})
        starts.push_back({kStart, {r.h.volumeUUID(), path, xid, true, true, nullptr, nullptr}});
    const auto started = r.h.calls(starts, account.uid());
    ASSERT_EQ(started.size(), 5u);
    for (const auto& reply : started) ASSERT_TRUE(reply[0].is_string()) << reply.dump();

    for (int i = 0; i < 600 && r.snapshotsNamed("PreRestore") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GT(r.snapshotsNamed("PreRestore"), 0u) << r.h.helper.log();
    writeFile(home + "/document", "edited after the safety snapshot");
    // The document's restore has not run yet: the four folders still hold
    // every running place.
    for (int i = 0; i < 4; ++i) {
        const auto s = r.status(started[i][0], account.uid());
        ASSERT_TRUE(s.value("phase", "") == "preparing" || s.value("phase", "") == "copying") << s.dump();
    }

    for (const auto& reply : started)
        EXPECT_EQ(r.follow(reply[0], account.uid()).value("phase", ""), "done") << r.h.helper.log();
    EXPECT_EQ(readFile(home + "/document"), "old text");
    EXPECT_TRUE(heldBySafetySnapshot(r, "/mine/document", "edited after the safety snapshot"))
        << "the edit is in no snapshot\n" << r.h.helper.log();
}

// A restore waiting for its user's next safety snapshot ends at once, with
// no snapshot, when its user cancels it and when the helper quits.
TEST(RestoreJobs, AWaitForTheNextSafetySnapshotEndsOnCancelAndQuit) {
    Restores r;
    TemporaryAccount account;
    makeReachableByOthers(r.volume(), r.h.volume.directory());
    const std::string home = r.live("/mine");
    for (const char* folder : {"/f0", "/f1", "/f2", "/f3", "/cancelled", "/quit"})
        writeCreatingFolders(home + folder + "/file", "old");
    giveToAccount(home, account);
    const uint64_t xid = r.snapshot();

    // Four folder replaces with a safety snapshot take the user's burst: two
    // snapshots each, one before the copy and one at the exchange.
    std::vector<std::pair<std::string, json>> starts;
    for (int i = 0; i < 4; ++i)
        starts.push_back({kStart, {r.h.volumeUUID(), "/mine/f" + std::to_string(i), xid, true, true, nullptr, nullptr}});
    for (const auto& reply : r.h.calls(starts, account.uid())) {
        ASSERT_TRUE(reply[0].is_string()) << reply.dump();
        ASSERT_EQ(r.follow(reply[0], account.uid()).value("phase", ""), "done") << r.h.helper.log();
    }
    const size_t burst = r.snapshotsNamed("PreRestore");
    EXPECT_EQ(burst, 8u);

    // The next one waits for the pace: the helper names the wait.
    const std::string waitLine = "a restore of uid " + std::to_string(account.uid()) + " waits";
    auto waits = [&](size_t n) {
        for (int i = 0; i < 100; ++i) {
            const std::string log = r.h.helper.log();
            size_t seen = 0;
            for (size_t at = log.find(waitLine); at != std::string::npos; at = log.find(waitLine, at + 1)) ++seen;
            if (seen >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    auto cancelled = r.start("/mine/cancelled", xid, true, true, account.uid());
    ASSERT_TRUE(cancelled[0].is_string()) << cancelled.dump();
    EXPECT_TRUE(waits(1)) << r.h.helper.log();
    EXPECT_TRUE(r.h.call(kCancel, json::array({cancelled[0]}), account.uid())[0].is_null());
    EXPECT_EQ(r.follow(cancelled[0], account.uid()).value("phase", ""), "cancelled") << r.h.helper.log();
    EXPECT_EQ(r.snapshotsNamed("PreRestore"), burst);
    EXPECT_EQ(readFile(home + "/cancelled/file"), "old");

    auto quit = r.start("/mine/quit", xid, true, true, account.uid());
    ASSERT_TRUE(quit[0].is_string()) << quit.dump();
    EXPECT_TRUE(waits(2)) << r.h.helper.log();
    EXPECT_EQ(r.h.call("requestQuitWithReply:", json::array())[0], true);
    EXPECT_EQ(r.h.helper.waitForExit(std::chrono::seconds(90)), 0) << r.h.helper.log();
    EXPECT_EQ(safetySnapshotsInStore(r), burst);
    size_t cancelRecords = 0;
    for (const auto& e : r.h.activity())
        cancelRecords += e.value("kind", "") == "restoreFile" && e.value("errorMessage", "") == "Cancelled";
    EXPECT_EQ(cancelRecords, 2u);
}

TEST(RestoreJobs, WhatAUserWhoIsNoAdministratorIsRefused) {
    Restores r;
    TemporaryAccount account, other;
    const uid_t user = account.uid();
    ASSERT_EQ(::chmod(r.h.volume.directory().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(r.volume().c_str(), 0755), 0);
    fs::create_directories(r.live("/mine"));
    ::chown(r.live("/mine").c_str(), user, account.primaryGroup());
    // Another user's private folder holding a file anyone could read.
    fs::create_directories(r.live("/theirs"));
    writeFile(r.live("/theirs/open"), "their words");
    ::chmod(r.live("/theirs/open").c_str(), 0644);
    ::chown(r.live("/theirs").c_str(), other.uid(), other.primaryGroup());
    ::chmod(r.live("/theirs").c_str(), 0700);
    // A link inside the snapshot that leads out of it.
    ::symlink("/", r.live("/mine/escape").c_str());
    ::lchown(r.live("/mine/escape").c_str(), user, account.primaryGroup());
    // A shared sticky folder with another user's file.
    fs::create_directories(r.live("/shared"));
    ::chmod(r.live("/shared").c_str(), 01777);
    writeFile(r.live("/shared/their-file"), "v1");
    ::chown(r.live("/shared/their-file").c_str(), other.uid(), other.primaryGroup());
    ::chmod(r.live("/shared/their-file").c_str(), 0666);
    const uint64_t xid = r.snapshot();
    // The live folder opens up later; the snapshot keeps the old rights.
    ::chmod(r.live("/theirs").c_str(), 0755);
    writeFile(r.live("/shared/their-file"), "v2");

    const std::string target = r.live("/mine/out");
    auto below = r.restore("/theirs/open", xid, false, false, user, target);
    EXPECT_EQ(below.value("phase", ""), "failed") << below.dump();
    EXPECT_EQ(below.value("error", ""), "You do not have permission to read this item's history at " +
                                            r.live("/theirs/open") + ".");
    auto escape = r.restore("/mine/shadow", xid, false, false, user, target, "/mine/escape/etc/shadow");
    EXPECT_EQ(escape.value("phase", ""), "failed") << escape.dump();
    // Refused as unreadable, not merely missing: the walk stopped at the link.
    EXPECT_EQ(escape.value("error", ""), "You do not have permission to read this item's history at " +
                                             r.live("/mine/escape/etc/shadow") + ".");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(stagingIn(r.live("/mine")).empty());

    auto sticky = r.start("/shared/their-file", xid, true, false, user);
    EXPECT_EQ(code(sticky[1]), 1040) << sticky.dump();
    EXPECT_EQ(readFile(r.live("/shared/their-file")), "v2");

    // Another user's job looks like no job; root sees it.
    auto job = r.start("/mine", xid, false, false, user, r.live("/mine/copy"));
    ASSERT_TRUE(job[0].is_string()) << job.dump();
    r.follow(job[0], user);
    auto foreign = r.h.call(kStatus, json::array({job[0]}), other.uid());
    EXPECT_EQ(description(foreign[1]), "Unknown restore job");
    EXPECT_TRUE(r.h.call(kStatus, json::array({job[0]}))[1].is_null());
}

// The shared activity log is readable by everyone: a restore names its
// volume there, and its paths only in the requester's own log.
TEST(RestoreJobs, AnotherUserReadsNoRestoredPathInTheActivityLog) {
    Restores r;
    TemporaryAccount account, other;
    ASSERT_EQ(::chmod(r.h.volume.directory().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(r.volume().c_str(), 0755), 0);
    fs::create_directories(r.live("/mine"));
    writeFile(r.live("/mine/user-secret.txt"), "u");
    ::chown(r.live("/mine/user-secret.txt").c_str(), account.uid(), account.primaryGroup());
    ::chown(r.live("/mine").c_str(), account.uid(), account.primaryGroup());
    fs::create_directories(r.live("/admin"));
    writeFile(r.live("/admin/root-secret.txt"), "r");
    const uint64_t xid = r.snapshot();
    ASSERT_EQ(r.restore("/mine/user-secret.txt", xid, false, false, account.uid()).value("phase", ""), "done");
    ASSERT_EQ(r.restore("/admin/root-secret.txt", xid, true, false, std::nullopt).value("phase", ""), "done");
    ASSERT_EQ(r.restore("/mine/missing-secret", xid, false, false, account.uid()).value("phase", ""), "failed");

    makeReachableByOthers(r.h.helper.under("/var/lib/Tessarune"), r.h.helper.root());
    auto readAs = [&](const std::string& path, const TemporaryAccount& who) {
        return r.h.helper.runClient({"/bin/cat", r.h.helper.under(path)}, who.uid(), who.primaryGroup());
    };
    const auto shared = readAs("/var/lib/Tessarune/activity.log", other);
    ASSERT_EQ(shared.status, 0) << shared.err;
    EXPECT_NE(shared.out.find("restoreFile"), std::string::npos) << shared.out;
    for (const char* name : {"user-secret", "root-secret", "missing-secret"})
        EXPECT_EQ(shared.out.find(name), std::string::npos) << name << "\n" << shared.out;

    const std::string own = "/var/lib/Tessarune/users/" + std::to_string(account.uid()) + "/activity.log";
    const auto mine = readAs(own, account);
    ASSERT_EQ(mine.status, 0) << mine.err;
    EXPECT_NE(mine.out.find("Restored copy of \\/mine\\/user-secret.txt"), std::string::npos) << mine.out;
    EXPECT_NE(mine.out.find("missing-secret"), std::string::npos) << mine.out;
    EXPECT_EQ(mine.out.find("root-secret"), std::string::npos) << mine.out;
    EXPECT_NE(readAs(own, other).status, 0);
    EXPECT_EQ(lstatOf(r.h.helper.under(own)).st_mode & 07777, 0600u);
    EXPECT_EQ(lstatOf(r.h.helper.under("/var/lib/Tessarune/activity.log")).st_mode & 07777, 0644u);
}

// The replaced original is removed after the exchange: a replace whose
// removal would reach a mount or a nested subvolume (neither of which the
// safety snapshot holds), or, for a user who is no administrator, a folder
// that user could not empty, is refused before anything moves.
TEST(RestoreJobs, AReplaceThatWouldRemoveMoreThanItMayIsRefused) {
    Restores r;
    TemporaryAccount account, other;
    MountSweep mounts;
    ASSERT_EQ(::chmod(r.h.volume.directory().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(r.volume().c_str(), 0755), 0);
    fs::create_directories(r.live("/proj"));
    writeFile(r.live("/proj/a"), "a");
    runChecked({"btrfs", "subvolume", "create", r.live("/proj/sub")});
    writeFile(r.live("/proj/sub/kept"), "in the subvolume");
    fs::create_directories(r.live("/mine/folder/theirs"));
    writeFile(r.live("/mine/folder/theirs/kept"), "their file");
    for (const char* path : {"/mine", "/mine/folder"})
        ASSERT_EQ(::chown(r.live(path).c_str(), account.uid(), account.primaryGroup()), 0);
    ASSERT_EQ(::chown(r.live("/mine/folder/theirs").c_str(), other.uid(), other.primaryGroup()), 0);
    const uint64_t xid = r.snapshot();
    fs::create_directories(r.live("/proj/mnt"));
    runChecked({"mount", "-t", "tmpfs", "tmpfs", r.live("/proj/mnt")});
    mounts.paths.push_back(r.live("/proj/mnt"));
    writeFile(r.live("/proj/mnt/kept"), "in the mount");

    struct Case {
        const char* what;
        std::string path;
        std::optional<uid_t> as;
        std::vector<std::string> named;  // one of these is the refusal's path
        std::vector<std::string> kept;
    };
    const std::string separate =
        " is a mount point or a separate subvolume, which a safety snapshot does not hold; nothing was replaced.";
    const Case cases[] = {
        {"a mount and a subvolume below, as root", "/proj", std::nullopt,
         {r.live("/proj/mnt") + separate, r.live("/proj/sub") + separate},
         {"/proj/mnt/kept", "/proj/sub/kept", "/proj/a"}},
        {"another user's folder below, as a user", "/mine/folder", account.uid(),
         {"You do not have permission to replace this item at " + r.live("/mine/folder/theirs") + "."},
         {"/mine/folder/theirs/kept"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t safety = r.snapshotsNamed("PreRestore");
        auto ended = r.restore(c.path, xid, true, false, c.as);
        EXPECT_EQ(ended.value("phase", ""), "failed") << ended.dump();
        EXPECT_NE(std::find(c.named.begin(), c.named.end(), ended.value("error", "")), c.named.end())
            << ended.dump();
        for (const auto& kept : c.kept) EXPECT_TRUE(fs::exists(r.live(kept))) << kept;
        EXPECT_EQ(r.snapshotsNamed("PreRestore"), safety);
        EXPECT_TRUE(stagingIn(r.live(c.path.substr(0, c.path.rfind('/')))).empty());
    }
    EXPECT_EQ(readFile(r.live("/proj/mnt/kept")), "in the mount");
    EXPECT_EQ(readFile(r.live("/proj/sub/kept")), "in the subvolume");
}

// A safety snapshot holds the volume's own subvolume only. An item in a
// nested subvolume or below a mount (the boundary above it), or one that is
// itself a mount (the boundary at it), is refused before any snapshot is
// taken or anything moves, for root and for a user; boundaries below a
// folder item are the test above.
TEST(RestoreJobs, AnItemInANestedSubvolumeOrBelowAMountIsNeverReplaced) {
    Restores r;
    TemporaryAccount account;
    MountSweep mounts;
    makeReachableByOthers(r.volume(), r.h.volume.directory());
    for (const char* path :
         {"/mine/proj/doc", "/mine/t/doc", "/mine/file", "/mine/plain", "/rootsv/deeper/doc", "/bound/doc"})
        writeCreatingFolders(r.live(path), "snapshot text");
    fs::create_directories(r.live("/elsewhere"));
    giveToAccount(r.live("/mine"), account);
    const uint64_t xid = r.snapshot();

    const auto give = [&](const std::string& path) {
        ASSERT_EQ(::chown(r.live(path).c_str(), account.uid(), account.primaryGroup()), 0) << path;
    };
    // The folder becomes a nested subvolume with new text in it.
    fs::remove_all(r.live("/mine/proj"));
    runChecked({"btrfs", "subvolume", "create", r.live("/mine/proj")});
    writeFile(r.live("/mine/proj/doc"), "current text");
    give("/mine/proj");
    give("/mine/proj/doc");
    fs::remove_all(r.live("/rootsv"));
    runChecked({"btrfs", "subvolume", "create", r.live("/rootsv")});
    writeCreatingFolders(r.live("/rootsv/deeper/doc"), "current text");
    runChecked({"mount", "-t", "tmpfs", "-o",
                "size=1m,mode=0755,uid=" + std::to_string(account.uid()) + ",gid=" +
                    std::to_string(account.primaryGroup()),
                "tmpfs", r.live("/mine/t")});
    mounts.paths.push_back(r.live("/mine/t"));
    writeFile(r.live("/mine/t/doc"), "current text");
    give("/mine/t/doc");
    runChecked({"mount", "--bind", r.live("/elsewhere"), r.live("/bound")});
    mounts.paths.push_back(r.live("/bound"));
    writeFile(r.live("/bound/doc"), "current text");
    writeFile(r.live("/mine/bound-file"), "current text");
    give("/mine/bound-file");
    runChecked({"mount", "--bind", r.live("/mine/bound-file"), r.live("/mine/file")});
    mounts.paths.push_back(r.live("/mine/file"));
    writeFile(r.live("/mine/plain"), "current text");

    struct Case {
        const char* what;
        std::string path;
        std::optional<uid_t> as;
        std::string boundary;
    };
    const Case cases[] = {
        {"a nested subvolume above, as a user", "/mine/proj/doc", account.uid(), "/mine/proj"},
        {"a nested subvolume two folders above, as root", "/rootsv/deeper/doc", std::nullopt, "/rootsv"},
        {"a tmpfs above, as a user", "/mine/t/doc", account.uid(), "/mine/t"},
        {"a bind mount above, as root", "/bound/doc", std::nullopt, "/bound"},
        {"the item itself a mount, as a user", "/mine/file", account.uid(), "/mine/file"},
    };
    const std::string separate =
        " is a mount point or a separate subvolume, which a safety snapshot does not hold; nothing was replaced.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t safety = safetySnapshotsInStore(r);
        auto ended = r.restore(c.path, xid, true, true, c.as);
        EXPECT_EQ(ended.value("phase", ""), "failed") << ended.dump();
        EXPECT_EQ(ended.value("error", ""), r.live(c.boundary) + separate) << ended.dump();
        EXPECT_EQ(readFile(r.live(c.path)), "current text");
        EXPECT_EQ(safetySnapshotsInStore(r), safety);
        EXPECT_TRUE(stagingIn(r.live(c.path.substr(0, c.path.rfind('/')))).empty());
    }
    // Boundaries beside the item (a subvolume, a tmpfs, a bound file in its
    // folder) do not stop it.
    auto beside = r.restore("/mine/plain", xid, true, true, account.uid());
    EXPECT_EQ(beside.value("phase", ""), "done") << beside.dump();
    EXPECT_EQ(readFile(r.live("/mine/plain")), "snapshot text");
    EXPECT_TRUE(heldBySafetySnapshot(r, "/mine/plain", "current text"));
}

// Whether a user's earlier safety snapshot holds an item is read from the
// snapshot's copy, never from the clock. The helper's clock runs an hour
// ahead of the file times (the machine's clock stepped back after the
// snapshot): an edit made after the shared snapshot still gets one of its
// own, and an untouched file still shares.
TEST(RestoreJobs, AnEditAfterASharedSafetySnapshotGetsItsOwnWhateverTheClockSays) {
    Restores r{ServiceHarness{BtrfsFixture(),
                              InstalledHelper(InstalledHelper::Options{
                                  .environment = {"LD_PRELOAD=" TESSARUNE_REALTIME_OFFSET,
                                                  "TESSARUNE_REALTIME_OFFSET_SECONDS=3600"}})}};
    TemporaryAccount account;
    makeReachableByOthers(r.volume(), r.h.volume.directory());
    for (const char* name : {"a", "b", "c"}) writeCreatingFolders(r.live("/mine/") + name, "old");
    giveToAccount(r.live("/mine"), account);
    const uint64_t xid = r.snapshot();

    ASSERT_EQ(r.restore("/mine/a", xid, true, true, account.uid()).value("phase", ""), "done") << r.h.helper.log();
    ASSERT_EQ(safetySnapshotsInStore(r), 1u);
    writeFile(r.live("/mine/b"), "edited after the shared safety snapshot");
    auto edited = r.restore("/mine/b", xid, true, true, account.uid());
    ASSERT_EQ(edited.value("phase", ""), "done") << edited.dump();
    EXPECT_EQ(readFile(r.live("/mine/b")), "old");
    EXPECT_TRUE(heldBySafetySnapshot(r, "/mine/b", "edited after the shared safety snapshot"))
        << "the edit is in no snapshot\n" << r.h.helper.log();
    EXPECT_EQ(safetySnapshotsInStore(r), 2u);
    ASSERT_EQ(r.restore("/mine/c", xid, true, true, account.uid()).value("phase", ""), "done");
    EXPECT_EQ(safetySnapshotsInStore(r), 2u) << "an untouched file took a snapshot of its own";
}

// The original is read before its safety snapshot is chosen: an edit made
// right after that choice, before the copy, stops the replace at the
// exchange, whether the snapshot was fresh (root) or shared (a user).
TEST(RestoreJobs, AnEditRightAfterTheSafetySnapshotStopsTheReplace) {
    Restores r;
    TemporaryAccount account;
    makeReachableByOthers(r.volume(), r.h.volume.directory());
    for (const char* path : {"/mine/a", "/mine/b", "/roots"}) writeCreatingFolders(r.live(path), "old");
    giveToAccount(r.live("/mine"), account);
    const uint64_t xid = r.snapshot();
    // The user's first restore takes the snapshot the second shares.
    ASSERT_EQ(r.restore("/mine/a", xid, true, true, account.uid()).value("phase", ""), "done") << r.h.helper.log();
    const std::string reuses = "reuses the safety snapshot";
    const auto count = [&](const std::string& text) {
        const std::string log = r.h.helper.log();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    SafetySnapshotPause pause(5000);

    struct Case {
        const char* what;
        std::string path;
        std::optional<uid_t> as;
    };
    const Case cases[] = {
        {"root's fresh snapshot", "/roots", std::nullopt},
        {"a user's shared snapshot", "/mine/b", account.uid()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t safety = safetySnapshotsInStore(r);
        const size_t reused = count(reuses);
        auto started = r.start(c.path, xid, true, true, c.as);
        ASSERT_TRUE(started[0].is_string()) << started.dump();
        bool chosen = false;
        for (int i = 0; i < 1200 && !chosen; ++i) {
            chosen = safetySnapshotsInStore(r) > safety || count(reuses) > reused;
            if (!chosen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(chosen) << r.h.helper.log();
        writeFile(r.live(c.path), "edited right after the safety snapshot");
        auto ended = r.follow(started[0], c.as);
        EXPECT_EQ(ended.value("phase", ""), "failed") << ended.dump();
        EXPECT_EQ(ended.value("error", ""),
                  "The original changed while the restore was being prepared; no files were replaced");
        EXPECT_EQ(readFile(r.live(c.path)), "edited right after the safety snapshot");
        EXPECT_TRUE(stagingIn(r.live(c.path.substr(0, c.path.rfind('/')))).empty());
    }
}

// A write sets the file's times when it begins; a snapshot taken while its
// data is still being copied in has the finished file's inode, times and
// size but only part of its data. Each write here is 2 MiB of B over 2 MiB
// of A, its second MiB held back until the snapshot is made. A user's
// snapshot taken meanwhile (for another file) never stands for the written
// file: its restore takes one that holds all of the write, whether the
// write ended a second or at once after the snapshot. Root's snapshot of
// the file itself, or of a folder holding it, taken during the write stops
// the replace and the write stays. A preallocated file has no map that
// proves it (nor has a compressed one): its copy is compared byte for byte,
// however large.
TEST(RestoreJobs, ASnapshotTakenDuringAWriteNeverStandsForTheWrittenFile) {
    Restores r;
    TemporaryAccount account;
    makeReachableByOthers(r.volume(), r.h.volume.directory());
    const std::string before(2 << 20, 'A'), written(2 << 20, 'B');
    for (const char* path : {"/mine/a1", "/mine/a2", "/roots/folder/small"}) writeCreatingFolders(r.live(path), "old");
    for (const char* path : {"/mine/big1", "/mine/big2", "/roots/big", "/roots/folder/big"})
        writeCreatingFolders(r.live(path), before);
    {
        UniqueFd preallocated(::open(r.live("/roots/preallocated").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(preallocated);
        ASSERT_EQ(::fallocate(preallocated.get(), 0, 0, off_t(before.size())), 0);
    }
    giveToAccount(r.live("/mine"), account);
    const uint64_t xid = r.snapshot();

    struct Case {
        const char* what;
        std::string other;  // a restore of this takes the snapshot during the write
        std::string restored;
        std::string big;
        std::optional<uid_t> as;
        std::chrono::milliseconds heldAfter;
        size_t snapshotsDuringWrite;
        std::string error;  // "": the restore is done
    };
    const std::string prepared = "The original changed while the restore was being prepared; no files were replaced";
    const std::string atCommit = "The original changed at the restore commit point; no files were replaced";
    const Case cases[] = {
        {"a user's snapshot, the write ending a second after it", "/mine/a1", "/mine/big1", "/mine/big1",
         account.uid(), std::chrono::milliseconds(1000), 1, ""},
        {"a user's snapshot, the write ending at once after it", "/mine/a2", "/mine/big2", "/mine/big2",
         account.uid(), std::chrono::milliseconds(0), 1, ""},
        {"root's snapshot of the file", "", "/roots/big", "/roots/big", std::nullopt, std::chrono::milliseconds(0), 1,
         prepared},
        {"root's snapshots of a folder holding it", "", "/roots/folder", "/roots/folder/big", std::nullopt,
         std::chrono::milliseconds(0), 2, atCommit},
        {"root's snapshot of a preallocated file", "", "/roots/preallocated", "/roots/preallocated", std::nullopt,
         std::chrono::milliseconds(0), 1, prepared},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An earlier row's snapshot must not hold it: this row takes its own.
        if (!c.other.empty()) writeFile(r.live(c.other), "edited before this row");
        const size_t safety = safetySnapshotsInStore(r);
        HeldWrite write(r.live(c.big), 'B', 1 << 20, 'B', 1 << 20);
        ASSERT_TRUE(write.waitUntilHeld(std::chrono::seconds(10)));
        std::optional<json> started;
        if (c.other.empty()) {
            started = r.start(c.restored, xid, true, true, c.as);
            ASSERT_TRUE((*started)[0].is_string()) << started->dump();
        } else {
            ASSERT_EQ(r.restore(c.other, xid, true, true, c.as).value("phase", ""), "done") << r.h.helper.log();
        }
        for (int i = 0; i < 1200 && safetySnapshotsInStore(r) < safety + c.snapshotsDuringWrite; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(safetySnapshotsInStore(r), safety + c.snapshotsDuringWrite) << r.h.helper.log();
        std::this_thread::sleep_for(c.heldAfter);
        ASSERT_EQ(write.release(), ssize_t(written.size()));

        const auto ended = started ? r.follow((*started)[0], c.as) : r.restore(c.restored, xid, true, true, c.as);
        if (c.error.empty()) {
            EXPECT_EQ(ended.value("phase", ""), "done") << ended.dump();
            EXPECT_TRUE(readFile(r.live(c.big)) == before) << "the snapshot's version was not restored";
            EXPECT_TRUE(heldBySafetySnapshot(r, c.big, written)) << "the write is in no snapshot\n" << r.h.helper.log();
        } else {
            EXPECT_EQ(ended.value("phase", ""), "failed") << ended.dump();
            EXPECT_EQ(ended.value("error", ""), c.error) << ended.dump();
            EXPECT_TRUE(readFile(r.live(c.big)) == written) << "the write was replaced";
        }
        EXPECT_TRUE(stagingIn(r.live(c.restored.substr(0, c.restored.rfind('/')))).empty());
    }
}

// A folder's exchange is undone when a file that went out was still being
// written; meanwhile the restored folder was live, and what a program saved
// into it then is kept, its place named, never removed with the copy.
TEST(RestoreJobs, AnUndoneFolderExchangeKeepsWhatWasSavedIntoTheRestoredFolder) {
    Restores r;
    const std::string before(2 << 20, 'A'), written(2 << 20, 'B');
    writeCreatingFolders(r.live("/roots/folder/small"), "old");
    writeCreatingFolders(r.live("/roots/folder/big"), before);
    const uint64_t xid = r.snapshot();
    const ino_t original = lstatOf(r.live("/roots/folder")).st_ino;
    const size_t safety = safetySnapshotsInStore(r);

    HeldWrite write(r.live("/roots/folder/big"), 'B', 1 << 20, 'B', 1 << 20);
    ASSERT_TRUE(write.waitUntilHeld(std::chrono::seconds(10)));
    auto started = r.start("/roots/folder", xid, true, true, std::nullopt);
    ASSERT_TRUE(started[0].is_string()) << started.dump();
    // Both snapshots taken during the write, then the exchange: the proof
    // of the file that went out waits for the write to end.
    bool exchanged = false;
    for (int i = 0; i < 1200 && !exchanged; ++i) {
        struct stat now {};
        exchanged = safetySnapshotsInStore(r) == safety + 2 && ::lstat(r.live("/roots/folder").c_str(), &now) == 0 &&
                    now.st_ino != original;
        if (!exchanged) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(exchanged) << r.h.helper.log();
    writeFile(r.live("/roots/folder/saved"), "saved into the restored folder");
    ASSERT_EQ(write.release(), ssize_t(written.size()));

    const auto ended = r.follow(started[0], std::nullopt);
    EXPECT_EQ(ended.value("phase", ""), "failed") << ended.dump();
    EXPECT_TRUE(readFile(r.live("/roots/folder/big")) == written) << "the write was replaced";
    const auto staging = stagingIn(r.live("/roots"));
    ASSERT_EQ(staging.size(), 1u) << "the restored folder was removed with what was saved into it";
    EXPECT_EQ(readFile(staging[0] + "/item/saved"), "saved into the restored folder");
    EXPECT_EQ(ended.value("error", ""),
              "The original changed at the restore commit point; no files were replaced. What was saved into the "
              "restored copy meanwhile is at " +
                  staging[0] + "/item.")
        << ended.dump();
}

// The original is read for the last time through the folder the exchange
// goes through; an edit that lands after that reading, right before the
// exchange (an edit in place, an editor's save over it, a file inside a
// folder), is put back in place and the replace fails, for root and a user.
// So is an edit in place whose times are then put back (`rsync --inplace
// -t`, `cp -p` over the file): what went out is proven by its data, and a
// file the proof cannot open (the user's lease refusing) proves nothing.
TEST(RestoreJobs, AnEditAtTheExchangeIsPutBack) {
    Restores r;
    TemporaryAccount account;
    makeReachableByOthers(r.volume(), r.h.volume.directory());
    const std::string oldLarge(256 << 10, 'o'), currentLarge(256 << 10, 'c');
    const auto documents = {"/roots/doc", "/mine/doc", "/mine/leased", "/mine/folder/inner"};
    for (const char* path : documents) writeCreatingFolders(r.live(path), "old");
    writeFile(r.live("/roots/large"), oldLarge);
    giveToAccount(r.live("/mine"), account);
    const uint64_t xid = r.snapshot();
    for (const char* path : documents) writeFile(r.live(path), "current");
    writeFile(r.live("/roots/large"), currentLarge);
    const std::string pauseLine = "a replace holds";
    const auto pauses = [&] {
        const std::string log = r.h.helper.log();
        size_t n = 0;
        for (size_t at = log.find(pauseLine); at != std::string::npos; at = log.find(pauseLine, at + 1)) ++n;
        return n;
    };
    ExchangePause pause(3000);

    struct Case {
        const char* what;
        std::string path;
        std::string edited;
        std::optional<uid_t> as;
        std::function<void(const std::string&)> edit;
        std::string expected;  // the edited file's data at the end
        bool leased = false;   // the user holds a write lease on it through the exchange
    };
    const auto inPlace = [](const std::string& file) { std::ofstream(file, std::ios::app) << " and an edit"; };
    const auto savedOver = [&](const std::string& file) {
        writeFile(file + ".saving", "current and an edit");
        ::chown((file + ".saving").c_str(), account.uid(), account.primaryGroup());
        ASSERT_EQ(::rename((file + ".saving").c_str(), file.c_str()), 0);
    };
    // The same inode, size and modification time: only the data tells.
    const auto inPlaceTimesPutBack = [](const std::string& file) {
        const struct stat before = lstatOf(file);
        UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::pwrite(fd.get(), "CURRENT", 7, 0), 7);
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::futimens(fd.get(), times), 0);
    };
    const std::string editedLarge = "CURRENT" + currentLarge.substr(7);
    const Case cases[] = {
        {"root's file edited in place", "/roots/doc", "/roots/doc", std::nullopt, inPlace, "current and an edit"},
        {"a user's file saved over", "/mine/doc", "/mine/doc", account.uid(), savedOver, "current and an edit"},
        {"a file inside a user's folder", "/mine/folder", "/mine/folder/inner", account.uid(), inPlace,
         "current and an edit"},
        {"root's file edited in place, its times put back", "/roots/doc", "/roots/doc", std::nullopt,
         inPlaceTimesPutBack, "CURRENT and an edit"},
        {"root's file of mapped extents edited in place, its times put back", "/roots/large", "/roots/large",
         std::nullopt, inPlaceTimesPutBack, editedLarge},
        {"a user's file edited in place, its times put back", "/mine/doc", "/mine/doc", account.uid(),
         inPlaceTimesPutBack, "CURRENT and an edit"},
        {"a user's file edited in place, its times put back, under the user's lease", "/mine/leased", "/mine/leased",
         account.uid(), inPlaceTimesPutBack, "CURRENT", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t seen = pauses();
        auto started = r.start(c.path, xid, true, true, c.as);
        ASSERT_TRUE(started[0].is_string()) << started.dump();
        bool paused = false;
        for (int i = 0; i < 3000 && !paused; ++i) {
            paused = pauses() > seen;
            if (!paused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(paused) << r.h.helper.log();
        c.edit(r.live(c.edited));
        std::optional<HeldLease> lease;
        if (c.leased) {
            lease.emplace(r.live(c.edited), account.uid(), account.primaryGroup());
            ASSERT_TRUE(lease->held());
        }
        const double cpu = r.h.helper.cpuSeconds();
        const auto ended = r.follow(started[0], c.as);
        // A refused open is no reason to ask again until the lease breaks.
        EXPECT_LT(r.h.helper.cpuSeconds() - cpu, 10.0);
        lease.reset();
        EXPECT_EQ(ended.value("phase", ""), "failed") << ended.dump();
        EXPECT_EQ(ended.value("error", ""), "The original changed at the restore commit point; no files were replaced")
            << ended.dump();
        EXPECT_TRUE(readFile(r.live(c.edited)) == c.expected) << "the edit was replaced";
        EXPECT_TRUE(stagingIn(r.live(c.path.substr(0, c.path.rfind('/')))).empty());
    }
}

// The helper with no descriptor left: its soft limit lowered below every
// descriptor it holds, so each open it makes fails with EMFILE, until put
// back (at the latest when destroyed).
class NoDescriptorLeft {
public:
    explicit NoDescriptorLeft(pid_t pid) : pid_(pid) {}
    ~NoDescriptorLeft() { restore(); }
    NoDescriptorLeft(const NoDescriptorLeft&) = delete;
    NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;

    bool drop() {
        std::lock_guard lock(lock_);
        if (dropped_) return true;
        if (::prlimit(pid_, RLIMIT_NOFILE, nullptr, &saved_) != 0) return false;
        const struct rlimit none {0, saved_.rlim_max};
        dropped_ = ::prlimit(pid_, RLIMIT_NOFILE, &none, nullptr) == 0;
        return dropped_;
    }
    void restore() {
        std::lock_guard lock(lock_);
        if (dropped_) {
            EXPECT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &saved_, nullptr), 0);
        }
        dropped_ = false;
    }
    bool dropped() {
        std::lock_guard lock(lock_);
        return dropped_;
    }

private:
    pid_t pid_;
    std::mutex lock_;
    struct rlimit saved_ {};
    bool dropped_ = false;
};

// Where the process's descriptors that lead below any of `places` lead
// (a pool's database connections, its sockets and the like left out).
std::multiset<std::string> descriptorsInto(pid_t pid, const std::vector<std::string>& places) {
    std::multiset<std::string> out;
    std::error_code ignored;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
        const std::string target = fs::read_symlink(e.path(), ignored).string();
        for (const auto& place : places)
            if (target.rfind(place, 0) == 0) {
                out.insert(target);
                break;
            }
    }
    return out;
}

std::string keptSince(const std::multiset<std::string>& before, const std::multiset<std::string>& now) {
    std::vector<std::string> kept;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(kept));
    std::string text;
    for (const auto& k : kept) text += k + "\n";
    return text;
}

// A proof of what an exchange moved out that the system keeps from opening
// a file (no descriptor left) proves nothing: the exchange is undone, the
// edit whose times were put back stays in place, and the job fails with the
// system's sentence, never a change nobody made, for root and a user. The
// run ends with its failure missing from the activity log, said in the
// helper log, keeping no descriptor into the volume or its mounts; with its
// limit back the helper serves again. The limit drops when the proof opens the file that went out
// (so its next open, the snapshot's copy, fails), or from the exchange pause
// on (so the snapshot's copy folder fails); a folder's undone exchange whose
// restored copy then cannot be read back keeps that copy and names where it
// is.
TEST(RestoreJobs, AProofWithNoDescriptorLeftKeepsTheOriginal) {
    Restores r;
    TemporaryAccount account;
    makeReachableByOthers(r.volume(), r.h.volume.directory());
    const auto documents = {"/roots/doc", "/roots/other", "/roots/folder/inner", "/mine/doc"};
    for (const char* path : documents) writeCreatingFolders(r.live(path), "old");
    giveToAccount(r.live("/mine"), account);
    const uint64_t xid = r.snapshot();
    for (const char* path : documents) writeFile(r.live(path), "current");
    const auto count = [&](const std::string& line) {
        const std::string log = r.h.helper.log();
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    };
    const std::string pauseLine = "a replace holds", endLine = "is missing from the activity log";
    const auto waitFor = [&](const std::string& line, size_t seen) {
        for (int i = 0; i < 6000; ++i) {
            if (count(line) > seen) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    ExchangePause pause(3000);
    const pid_t helper = r.h.helper.pid();
    // What a restore opens: the volume, its snapshots, the read mounts.
    const std::vector<std::string> places = {r.h.volume.directory(), r.h.helper.under("/run")};
    const std::string noneLeft = "The original could not be checked at the restore commit point: ";

    struct Case {
        const char* what;
        std::string path;
        std::string file;  // the file the limit watches, edited unless in a folder
        bool atProofOpen;  // else from the pause on
        std::string errorStart, errorEnd;
        bool restoredKept;
        std::optional<uid_t> as;
    };
    const Case cases[] = {
        {"a file, the snapshot's copy of it", "/roots/doc", "/roots/doc", true,
         noneLeft + "Too many open files; no files were replaced", "", false},
        {"a file, the snapshot's folder", "/roots/other", "/roots/other", false, noneLeft,
         "Too many open files; no files were replaced", false},
        {"a folder, the snapshot's copy of a file in it", "/roots/folder", "/roots/folder/inner", true,
         noneLeft + "Too many open files; no files were replaced. What came back from the exchange could not be "
                    "read (",
         "", true},
        {"a user's file, the snapshot's copy of it", "/mine/doc", "/mine/doc", true,
         noneLeft + "Too many open files; no files were replaced", "", false, account.uid()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto held = descriptorsInto(helper, places);
        const size_t paused = count(pauseLine), ended = count(endLine);
        auto started = r.start(c.path, xid, true, true, c.as);
        ASSERT_TRUE(started[0].is_string()) << started.dump();
        ASSERT_TRUE(waitFor(pauseLine, paused)) << r.h.helper.log();
        // The same inode, size and modification time: only the data tells.
        // A file in a folder is left as it is: an edit sets its status time,
        // which the folder's tree check sees before any proof.
        const std::string file = r.live(c.file);
        const bool edited = c.path == c.file;
        const struct stat before = lstatOf(file);
        if (edited) {
            UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
            ASSERT_TRUE(fd);
            ASSERT_EQ(::pwrite(fd.get(), "CURRENT", 7, 0), 7);
            const struct timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(::futimens(fd.get(), times), 0);
        }
        NoDescriptorLeft limit(helper);
        std::optional<OpenWatch> watch;
        if (c.atProofOpen) {
            watch.emplace(file, helper, [&] { limit.drop(); });
            ASSERT_TRUE(watch->watching());
        } else {
            ASSERT_TRUE(limit.drop());
        }
        // Every step after the proof runs with no descriptor left, up to
        // the activity log that cannot take the failure.
        EXPECT_TRUE(waitFor(endLine, ended)) << "the run did not fail\n" << r.h.helper.log();
        EXPECT_TRUE(limit.dropped());
        limit.restore();
        watch.reset();

        const auto job = r.follow(started[0], c.as);
        EXPECT_EQ(job.value("phase", ""), "failed") << job.dump();
        const std::string error = job.value("error", "");
        EXPECT_EQ(error.rfind(c.errorStart, 0), 0u) << error;
        EXPECT_TRUE(error.size() >= c.errorEnd.size() && error.substr(error.size() - c.errorEnd.size()) == c.errorEnd)
            << error;
        EXPECT_EQ(readFile(file), edited ? "CURRENT" : "current") << "the original was replaced";
        const auto staging = stagingIn(r.live(c.path.substr(0, c.path.rfind('/'))));
        if (c.restoredKept) {
            ASSERT_EQ(staging.size(), 1u);
            EXPECT_EQ(readFile(staging[0] + "/item/inner"), "old");
            EXPECT_NE(error.find("and is kept at " + staging[0] + "/item."), std::string::npos) << error;
            fs::remove_all(staging[0]);
        } else {
            EXPECT_TRUE(staging.empty());
        }
        // The history's indexing of the new snapshots ends on its own.
        auto now = descriptorsInto(helper, places);
        for (int i = 0; i < 1000 && !keptSince(held, now).empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            now = descriptorsInto(helper, places);
        }
        EXPECT_EQ(keptSince(held, now), "") << "descriptors kept";
    }
    // With its limit back it serves: the same replace completes.
    const auto done = r.restore("/roots/doc", xid, true, true, std::nullopt);
    EXPECT_EQ(done.value("phase", ""), "done") << done.dump() << r.h.helper.log();
    EXPECT_EQ(readFile(r.live("/roots/doc")), "old");
}

// A cancel that comes once the copy is done leaves the replace to complete,
// whether the proof of what goes out reads bytes (an inline file) or only
// maps (a file of mapped extents).
TEST(RestoreJobs, ACancelAfterTheCopyLeavesTheReplaceToComplete) {
    Restores r;
    const std::string oldLarge(256 << 10, 'o'), currentLarge(256 << 10, 'c');
    writeCreatingFolders(r.live("/roots/doc"), "old");
    writeFile(r.live("/roots/large"), oldLarge);
    const uint64_t xid = r.snapshot();
    writeFile(r.live("/roots/doc"), "current");
    writeFile(r.live("/roots/large"), currentLarge);
    const std::string pauseLine = "a replace holds";
    const auto pauses = [&] {
        const std::string log = r.h.helper.log();
        size_t n = 0;
        for (size_t at = log.find(pauseLine); at != std::string::npos; at = log.find(pauseLine, at + 1)) ++n;
        return n;
    };
    ExchangePause pause(3000);
    for (const auto& [path, restored] : {std::pair{"/roots/doc", std::string("old")}, {"/roots/large", oldLarge}}) {
        SCOPED_TRACE(path);
        const size_t seen = pauses();
        auto started = r.start(path, xid, true, true, std::nullopt);
        ASSERT_TRUE(started[0].is_string()) << started.dump();
        bool paused = false;
        for (int i = 0; i < 3000 && !paused; ++i) {
            paused = pauses() > seen;
            if (!paused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(paused) << r.h.helper.log();
        EXPECT_TRUE(r.h.call(kCancel, json::array({started[0]}))[0].is_null());
        EXPECT_EQ(r.follow(started[0], std::nullopt).value("phase", ""), "done") << r.h.helper.log();
        EXPECT_TRUE(readFile(r.live(path)) == restored) << "the snapshot's version was not restored";
        EXPECT_TRUE(stagingIn(r.live("/roots")).empty());
    }
}

// A quit during a long copy cancels the job; the helper ends once the job
// has ended (the drain also waits for history work, at most 60 seconds).
TEST(RestoreJobs, AQuitCancelsARunningCopyAndWaitsForIt) {
    Restores r;
    fs::create_directories(r.live("/big"));
    for (int i = 0; i < 40; ++i) writeFile(r.live("/big/f" + std::to_string(i)), "old");
    const uint64_t xid = r.snapshot();
    CopyPause pause(150);
    auto started = r.start("/big", xid, false, false, std::nullopt);
    ASSERT_TRUE(started[0].is_string()) << started.dump();
    r.waitUntilCopying(started[0]);
    auto quit = r.h.call("requestQuitWithReply:", json::array());
    EXPECT_EQ(quit[0], true) << quit.dump();
    EXPECT_EQ(r.h.helper.waitForExit(std::chrono::seconds(90)), 0) << r.h.helper.log();
    size_t cancelled = 0;
    for (const auto& e : r.h.activity())
        cancelled += e.value("kind", "") == "restoreFile" && e.value("errorMessage", "") == "Cancelled";
    EXPECT_EQ(cancelled, 1u) << r.h.helper.log();
    EXPECT_TRUE(stagingIn(r.volume()).empty());
}

// The staging registry as the helper finds it at start: each recorded
// folder is removed once, never across a mount, and forgotten whatever the
// removal left; a link on the way is never followed.
TEST(RestoreOrphans, TheStartUpSweep) {
    ServiceHarness h{BtrfsFixture(), InstalledHelper(InstalledHelper::Options{.start = false})};
    auto& helper = h.helper;
    TemporaryAccount account;
    MountSweep mounts;
    const std::string v = h.volume.volume();
    const std::string leftover = v + "/.tessarune-restore-LEFT";
    fs::create_directories(leftover + "/item/sub");
    writeFile(leftover + "/item/sub/f", "x");
    const std::string stuck = v + "/.tessarune-restore-STUCK";
    fs::create_directories(stuck + "/item");
    writeFile(stuck + "/item/locked", "x");
    runChecked({"chattr", "+i", stuck + "/item/locked"});
    const std::string mounted = v + "/.tessarune-restore-MOUNTED";
    fs::create_directories(mounted + "/item/mnt");
    writeFile(mounted + "/item/beside", "x");
    runChecked({"mount", "-t", "tmpfs", "tmpfs", mounted + "/item/mnt"});
    mounts.paths.push_back(mounted + "/item/mnt");
    writeFile(mounted + "/item/mnt/inside", "in the mount");
    fs::create_directories(v + "/elsewhere/.tessarune-restore-VIA");
    writeFile(v + "/elsewhere/.tessarune-restore-VIA/keep", "x");
    ::symlink((v + "/elsewhere").c_str(), (v + "/user").c_str());
    const std::string state = helper.under("/var/lib/com.brambleoak.Tessarune");
    fs::create_directories(state);
    ::chmod(state.c_str(), 0700);
    const std::string registry = state + "/restore-orphans.json";
    writeFile(registry, json::array({leftover, stuck, mounted, v + "/user/.tessarune-restore-VIA", v + "/not-staging",
                                     "relative/.tessarune-restore-X"})
                            .dump());
    ::chmod(registry.c_str(), 0600);
    helper.start();

    const json expected = json::array();
    json now;
    for (int i = 0; i < 200; ++i) {
        now = json::parse(readFile(registry), nullptr, false);
        if (now == expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(now, expected) << helper.log();
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(stuck + "/item/locked"));
    EXPECT_EQ(readFile(mounted + "/item/mnt/inside"), "in the mount");
    EXPECT_FALSE(fs::exists(mounted + "/item/beside"));
    EXPECT_EQ(readFile(v + "/elsewhere/.tessarune-restore-VIA/keep"), "x");
    const std::string log = helper.log();
    size_t invalidLines = 0;
    for (size_t at = log.find("unsafe entries were ignored"); at != std::string::npos;
         at = log.find("unsafe entries were ignored", at + 1))
        ++invalidLines;
    EXPECT_EQ(invalidLines, 1u) << log;
    for (const auto& left : {stuck, mounted})
        EXPECT_NE(log.find("restore cleanup retry failed for " + left), std::string::npos) << log;
    // What stayed is named to root; a user who started none of those
    // restores learns only how many there are.
    auto detail = [&](std::optional<uid_t> as) {
        auto reply = h.call("helperHealthWithReply:", json::array(), as);
        return h.answered(reply) ? dataJSON(reply[0])["history"].value("detail", "") : std::string();
    };
    const std::string forRoot = detail(std::nullopt), forUser = detail(account.uid());
    for (const auto& left : {stuck, mounted}) {
        EXPECT_NE(forRoot.find("Restore cleanup pending: " + left), std::string::npos) << forRoot;
        EXPECT_EQ(forUser.find(left), std::string::npos) << forUser;
    }
    EXPECT_NE(forUser.find("Restore cleanup pending: 3 folders"), std::string::npos) << forUser;
    helper.stop();
    runChecked({"chattr", "-i", stuck + "/item/locked"});
}

}  // namespace
}  // namespace tr::testing
