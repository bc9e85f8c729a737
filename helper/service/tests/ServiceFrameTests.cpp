// The shared checks of the service frame, the per-volume mutation scope and
// the coalesced snapshot-list push.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <future>
#include <thread>

#include "helper/apfs/SnapshotSizeCache.hpp"
#include "helper/daemon/tests/LogCapture.hpp"
#include "helper/service/HelperService.hpp"
#include "helper/service/PerUserGate.hpp"
#include "helper/service/ServiceFrame.hpp"
#include "helper/service/ServiceValidators.hpp"
#include "helper/service/SnapshotLookup.hpp"
#include "helper/service/SnapshotMutationScope.hpp"
#include "helper/service/SnapshotsChangedPushes.hpp"
#include "shared/protocol/TessaruneXPC.hpp"
#include "shared/runtime/FakeClock.hpp"

namespace tr::service {
namespace {

// The refused entries each break one rule: a letter past F, a last group of 11 or 13 digits, and
// an entry that still has 36 characters but carries a digit where the first hyphen belongs. A
// check of the length alone would let that one through.
TEST(ServiceValidators, VolumeUUIDs) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"0A1B2C3D-0000-0000-0000-000000000001", true},
        {"0a1b2c3d-0000-0000-0000-00000000abcd", true},
        {"0A1B2C3D-0000-0000-0000-00000000000G", false},
        {"0A1B2C3D-0000-0000-0000-00000000001", false},
        {"0A1B2C3D-0000-0000-0000-0000000000011", false},
        {"0A1B2C3D00000-0000-0000-000000000001", false},
        {"", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(isValidVolumeUUID(text), valid) << text;
}

TEST(ServiceValidators, LabelsAndNames) {
    // One character in two UTF-8 bytes. Sixty-four of them make 128 bytes but 64 characters, and
    // the label check refuses the result, so its limit counts bytes.
    const std::string twoByte = "\xC3\xA9";
    std::string label128Bytes;
    for (int i = 0; i < 64; ++i) label128Bytes += twoByte;
    struct Case {
        std::string text;
        bool label, name;
    };
    // A label may be empty and ends at 127 bytes; a name needs at least one byte and ends at 240.
    // "." and ".." pass as labels but not as names, since as a path component they would mean a
    // directory. A tab, a slash and a byte that is not UTF-8 fail both checks, while 0x7F passes
    // both.
    const std::vector<Case> cases = {
        {"", true, false},
        {std::string(127, 'a'), true, true},
        {std::string(128, 'a'), false, true},
        {label128Bytes, false, true},
        {std::string(240, 'a'), false, true},
        {std::string(241, 'a'), false, false},
        {"tab\there", false, false},
        {"a/b", false, false},
        {"del\x7F", true, true},
        {".", true, false},
        {"..", true, false},
        {"bad\xFF", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidSnapshotLabel(c.text), c.label) << c.text;
        EXPECT_EQ(isValidSnapshotName(c.text), c.name) << c.text;
    }
}

TEST(ServiceValidators, PathsAndPayloads) {
    // Two dots at the start of a longer component are part of a plain name; a component that is
    // exactly ".." is refused, at the end of the path or inside it.
    EXPECT_TRUE(isValidAbsolutePath("/a/..b"));
    EXPECT_FALSE(isValidAbsolutePath("/a/b/.."));
    EXPECT_FALSE(isValidAbsolutePath("/a/../b"));
    EXPECT_FALSE(isValidAbsolutePath("relative"));
    // The explicit length of 4 carries the NUL and the "b" into the string. Without it the string
    // would end at "/a" and the case would test an ordinary path.
    EXPECT_FALSE(isValidAbsolutePath(std::string("/a\0b", 4)));
    // One slash and 4095 letters make 4096 bytes, which is already too long.
    EXPECT_FALSE(isValidAbsolutePath("/" + std::string(4095, 'a')));

    EXPECT_TRUE(isValidFinderActionPayload("snapshot", "/home/a"));
    EXPECT_FALSE(isValidFinderActionPayload("Snapshot", "/home/a"));
    EXPECT_TRUE(isValidFinderActionPayload("snapshots", R"(["/a","/b"])"));
    // One relative entry refuses the whole list, and so does a list with no entries.
    EXPECT_FALSE(isValidFinderActionPayload("snapshots", R"(["/a","b"])"));
    EXPECT_FALSE(isValidFinderActionPayload("snapshots", "[]"));
    std::string many = "[";
    // The comma goes before each item but the first, so the 65 entries form well-formed JSON and
    // the refusal below is not a parse error.
    for (int i = 0; i < 65; ++i) many += std::string(i ? "," : "") + "\"/p\"";
    EXPECT_FALSE(isValidFinderActionPayload("snapshots", many + "]"));

    EXPECT_TRUE(isValidVolumeName("Data"));
    // Many command line tools would read a name with a leading hyphen as an option.
    EXPECT_FALSE(isValidVolumeName("-rf"));
    EXPECT_FALSE(isValidVolumeName("a/b"));
    EXPECT_FALSE(isValidVolumeName(""));
}

// The accepted form is a name, "@snap-" and a decimal number, directly under the mount root or one
// folder below it. 18446744073709551616 is 2^64, one more than 64 bits hold. A second "@" is
// refused here, in the name or in the folder, although parseUserSnapshotMountPath accepts one in
// the name.
TEST(ServiceValidators, SnapshotMountPaths) {
    // Run without TESSARUNE_ROOT: the user mount root is /media.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/media/Data-1@snap-42", true},
        {"/media/Data@snap-", false},
        {"/media/Data@snap-4a", false},
        {"/media/alice/Data-1@snap-42", true},  // a user's own folder
        {"/media/a/b/c@snap-1", false},
        {"/media/-a/b@snap-1", false},
        {"/media/../b@snap-1", false},
        {"/media/a@snap-1/b@snap-1", false},
        {"/media/a@snap-18446744073709551616", false},
        {"/media/@snap-1", false},
        {"/media/x@y@snap-1", false},
        {"/media", false},
        {"/media/", false},
        {"/mnt/Data@snap-1", false},
    };
    for (const auto& [path, valid] : cases) EXPECT_EQ(snapshotMountPathIfValid(path).has_value(), valid) << path;
}

// The parser reports what it can't read as an empty field, not as a failure: a bad number still
// leaves the volume name, and a path outside the root or two folders deep leaves all three fields
// empty. The number is taken after the last "@snap-", so "a@b" stays a name. A UUID is split off
// when a name and a hyphen stand before it, and comes back in lower case.
TEST(SnapshotLookup, ParsesUserSnapshotMountPaths) {
    // Run without TESSARUNE_ROOT: the user mount root is /media.
    const std::string uuid = "0a1b2c3d-0000-0000-0000-000000000001";
    // The length and the hyphens are right and just the last character is no hex digit, so the
    // parser has to check the digits before it cuts the name.
    const std::string notUUID = "0a1b2c3d-0000-0000-0000-00000000000z";
    const std::vector<std::pair<std::string, ParsedMountPath>> cases = {
        {TessaruneXPC::mountPath("Data", "0A1B2C3D-0000-0000-0000-000000000001", 42), {"Data", 42, uuid}},
        {"/media/Data-" + uuid + "@snap-42", {"Data", 42, uuid}},
        {"/media/Backup@snap-x", {"Backup", std::nullopt, std::nullopt}},
        {"/media/Backup@snap-", {"Backup", std::nullopt, std::nullopt}},
        {"/media/Data-" + notUUID + "@snap-7", {"Data-" + notUUID, 7, std::nullopt}},  // kept whole
        {"/media/-" + uuid + "@snap-7", {"-" + uuid, 7, std::nullopt}},                 // no name before it
        {"/media/a@b@snap-18446744073709551615", {"a@b", 18446744073709551615ull, std::nullopt}},
        {"/media/a@snap-18446744073709551616", {"a", std::nullopt, std::nullopt}},  // over 64 bits
        {"/media/Plain", {"Plain", std::nullopt, std::nullopt}},
        {"/media/alice/Data-" + uuid + "@snap-42", {"Data", 42, uuid}},
        {"/media/a/b/Data-" + uuid + "@snap-42", {}},
        {"/mnt/Data-" + uuid + "@snap-42", {}},
    };
    for (const auto& [path, expected] : cases) {
        auto parsed = parseUserSnapshotMountPath(path);
        EXPECT_EQ(parsed.volumeName, expected.volumeName) << path;
        EXPECT_EQ(parsed.xid, expected.xid) << path;
        EXPECT_EQ(parsed.volumeUUID, expected.volumeUUID) << path;
    }
    // Without a name part or an XID nothing is looked up.
    apfs::APFSManager apfs;
    EXPECT_FALSE(identifyUserSnapshotMount(apfs, {"", 42, uuid}));
    EXPECT_FALSE(identifyUserSnapshotMount(apfs, {"Data", std::nullopt, uuid}));
}

TEST(ServiceValidators, RoleAndSystemSnapshotGuards) {
    EXPECT_TRUE(allowsSnapshotRole(std::nullopt));
    EXPECT_TRUE(allowsSnapshotRole(""));
    EXPECT_TRUE(allowsSnapshotRole("DATA"));
    EXPECT_FALSE(allowsSnapshotRole("System"));

    apfs::VolumeInfo backup;
    backup.name = "Archive";
    backup.role = "Backup";
    // The second argument is the verb phrase that ends the sentence: "delete snapshots" becomes
    // "it will not delete snapshots". A returned value means refused, an empty one means the
    // action may go on.
    auto refusal = refuseBackupRoleVolume(backup, "delete snapshots");
    // This has to stop the test on an empty result, because the next lines dereference it.
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->code, 1011);
    EXPECT_EQ(refusal->description,
              "Volume \"Archive\" has the Backup role (the target disk of a backup tool). Tessarune "
              "only displays its snapshots, so it will not delete snapshots.");
    backup.role = std::nullopt;
    EXPECT_FALSE(refuseBackupRoleVolume(backup, "x"));

    // The decision rests on the snapshot's name: the operating system's update snapshot is
    // refused, while one under the application's own prefix passes.
    auto os = refuseSystemSnapshot("com.apple.os.update-1", "mount");
    ASSERT_TRUE(os);
    EXPECT_EQ(os->code, 1021);
    EXPECT_EQ(os->description, "Snapshot \"com.apple.os.update-1\" is a system snapshot, so Tessarune will not mount it.");
    EXPECT_FALSE(refuseSystemSnapshot("com.brambleoak.Tessarune.manual.x", "mount"));
}

TEST(SnapshotMutationScope, CountsPerVolumeAcrossCase) {
    SnapshotMutationScope scope;
    EXPECT_TRUE(scope.end("A")) << "an end without a begin leaves the volume out of scope";
    // Both spellings count toward one volume, so the count is now 2. The first end leaves 1 and
    // returns false; the second reaches 0 and returns true, which tells the caller that the volume
    // has left the scope.
    scope.begin("ABC");
    scope.begin("abc");
    EXPECT_TRUE(scope.isActive("aBc"));
    EXPECT_FALSE(scope.isActive("other"));
    EXPECT_FALSE(scope.end("abc"));
    EXPECT_TRUE(scope.isActive("abc"));
    EXPECT_TRUE(scope.end("ABC"));
    EXPECT_FALSE(scope.isActive("abc"));
}

// A volume's first change opens a window of 300 ms, and later changes inside it neither add a push
// nor move its end. Volume 1 is scheduled at 0 ms and again at 100 ms, volume 2 at 100 ms. Nothing
// is out at 299 ms, volume 1 goes out once at 300 ms and volume 2 at 400 ms. The key is folded to
// lower case, so the two spellings of volume 1 share a window.
TEST(SnapshotsChangedPushes, CoalescesABurstPerVolume) {
    runtime::FakeClock clock;
    std::mutex lock;
    std::vector<std::string> sent;
    SnapshotsChangedPushes pushes(
        [&](const std::string& key) {
            std::lock_guard g(lock);
            sent.push_back(key);
        },
        clock);
    // The drain comes before the lock: the push callback takes the same mutex, so draining with it
    // held could leave both sides waiting.
    auto sentNow = [&] {
        pushes.drainForTesting();
        std::lock_guard g(lock);
        return sent;
    };

    pushes.schedule("0A1B2C3D-0000-0000-0000-000000000001");
    clock.advance(std::chrono::milliseconds(100));
    pushes.schedule("0a1b2c3d-0000-0000-0000-000000000001");
    pushes.schedule("0a1b2c3d-0000-0000-0000-000000000002");
    clock.advance(std::chrono::milliseconds(199));
    EXPECT_TRUE(sentNow().empty());
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(sentNow(), std::vector<std::string>{"0a1b2c3d-0000-0000-0000-000000000001"});
    clock.advance(std::chrono::milliseconds(100));
    EXPECT_EQ(sentNow().size(), 2u) << "the second volume's window started 100 ms later";
    // A change after the flush starts a new window.
    pushes.schedule("0A1B2C3D-0000-0000-0000-000000000001");
    // The new window opened at 400 ms on the fake clock, so the third push is due at 700 ms.
    clock.advance(std::chrono::milliseconds(300));
    EXPECT_EQ(sentNow().size(), 3u);
}

// Which snapshots the size cache measures again when a volume's snapshot
// set changes: the ones without a size, the neighbours of a removed one
// (they now own the blocks it shared) and the previous newest when a newer
// one arrives.
TEST(SizeRemeasurement, SelectsMissingSizesAndTheNeighboursOfChanges) {
    using V = std::vector<uint64_t>;
    using S = std::set<uint64_t>;
    struct Case {
        const char* name;
        // The volume's XIDs before and after the change.
        V known, now;
        S givenUp;
        S stale;  // selected (all measurable here)
        // Whether the state's generation must move; a reordered or repeated list is no change.
        bool changed;
    };
    // In "middle removed" 20 goes, so 10 and 30 are selected and 40 keeps its size. In "newest
    // replaced" 30 goes and 40 arrives: 20 is selected as the neighbour of 30, and 40 because it
    // has no size yet. In "added between" the older neighbours keep their sizes, since 30 is still
    // the newest.
    const std::vector<Case> cases = {
        {"nothing", {}, {}, {}, {}, false},
        {"same set in another order", {10, 20, 30}, {30, 10, 20, 20}, {}, {}, false},
        {"newer added", {10, 20, 30}, {10, 20, 30, 40}, {}, {30, 40}, true},
        {"added between", {10, 30}, {10, 20, 30}, {}, {20}, true},
        {"middle removed", {10, 20, 30, 40}, {10, 30, 40}, {}, {10, 30}, true},
        {"newest removed", {10, 20, 30}, {10, 20}, {}, {20}, true},
        {"oldest removed", {10, 20, 30}, {20, 30}, {}, {20}, true},
        {"two adjacent removed", {10, 20, 30, 40}, {10, 40}, {}, {10, 40}, true},
        {"everything removed", {10, 20, 30}, {}, {}, {}, true},
        {"newest replaced", {10, 20, 30}, {10, 20, 40}, {}, {20, 40}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        apfs::SnapshotSizeCache::VolumeState state;
        state.knownXIDs = c.known;
        // Each known XID starts with a size, so one that is selected afterwards was selected for
        // its place in the list and not for a missing value.
        for (auto x : c.known) state.values[x] = 1;
        const auto generation = state.generation;
        // The second list is the volume's snapshots, the third the ones that can be measured; here
        // they are the same.
        apfs::SnapshotSizeCache::reconcile(state, c.now, c.now);
        EXPECT_EQ(state.stale, c.stale);
        EXPECT_EQ(state.generation != generation, c.changed);
        // A size must not outlive its snapshot, so each key left in the values has to be in the
        // new list.
        S remaining;
        for (const auto& [x, _] : state.values) remaining.insert(x);
        for (auto x : remaining) EXPECT_TRUE(std::count(c.now.begin(), c.now.end(), x)) << "removed " << x << " kept";
    }

    // A given-up XID without a size is not selected, until a neighbour goes.
    apfs::SnapshotSizeCache::VolumeState state;
    state.knownXIDs = {10, 20, 30};
    state.values = {{10, 1}, {30, 1}};
    // XID 20 has no size but has used up its attempts, so an unchanged list leaves it alone. Once
    // 30 is gone, 20 is the neighbour of a removed snapshot and is selected in spite of them.
    state.failedAttempts[20] = apfs::SnapshotSizeCache::kGiveUpAttempts;
    apfs::SnapshotSizeCache::reconcile(state, {10, 20, 30}, {10, 20, 30});
    EXPECT_TRUE(state.stale.empty());
    apfs::SnapshotSizeCache::reconcile(state, {10, 20}, {10, 20});
    EXPECT_EQ(state.stale, (S{20}));

    // A never-measured neighbour is selected and then dropped, with no
    // lower measured one in its place.
    apfs::SnapshotSizeCache::VolumeState other;
    other.knownXIDs = {10, 20, 30};
    other.values = {{10, 1}, {30, 1}, {20, 1}};
    // Removing 30 points at 20, which the third list leaves out; 10 is measurable but was no
    // neighbour of 30, so nothing is selected.
    apfs::SnapshotSizeCache::reconcile(other, {10, 20}, {10});
    EXPECT_TRUE(other.stale.empty());
}

// A session on one end of a socket pair, with its service attached.
struct FrameFixture {
    std::shared_ptr<daemon::Session> session;
    std::unique_ptr<xpc::Connection> peer;
    daemon::Dispatcher dispatcher{[] { return false; }};

    explicit FrameFixture(uid_t uid = 0, bool administrator = true) {
        int fds[2];
        // An ASSERT cannot be used here, because it returns from the function and a constructor
        // does not allow that.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        daemon::PeerInfo info;
        info.uid = uid;
        info.administrator = administrator;
        info.client = daemon::ClientKind::cli;
        // Each end of the pair is owned by its own connection, so both descriptors close with the
        // fixture.
        session = std::make_shared<daemon::Session>(std::make_unique<xpc::Connection>(UniqueFd(fds[0])), info);
        peer = std::make_unique<xpc::Connection>(UniqueFd(fds[1]));
        HelperService::attach(session);
    }
    // The test must have registered its handler for this selector on the dispatcher before it
    // calls this.
    void call() {
        dispatcher.dispatch(session, xpc::Call{1, "createSnapshotOnVolume:label:reply:", nlohmann::json::array({"u", "l"})});
    }
};

TEST(ServiceFrame, QueuedWorkOfAGoneConnectionEndsWithoutEffect) {
    struct Case {
        Capture capture;
        bool closeFirst;
        bool runs;
    };
    // Work that holds its connection weakly is skipped once the session is gone; work with a
    // strong capture, or with none, still runs.
    for (const auto& c : {Case{Capture::weak, false, true}, Case{Capture::weak, true, false},
                          Case{Capture::strong, true, true}, Case{Capture::none, true, true}}) {
        // The trace packs the row into one number: the capture's value times ten, plus 1 when the
        // session is dropped first.
        SCOPED_TRACE(static_cast<int>(c.capture) * 10 + c.closeFirst);
        FrameFixture f;
        std::atomic<bool> ran{false};
        serveQueued(f.dispatcher, "createSnapshotOnVolume:label:reply:",
                    {.queue = WorkQueue::mutation, .capture = c.capture},
                    [&ran](MethodCall& call) {
                        ran = true;
                        call.responder.reply(nlohmann::json::array({"done", nullptr}));
                    });
        // Hold the mutation queue so the call waits behind it.
        auto queue = HelperService::of(f.session)->mutationQueue;
        std::promise<void> gate;
        auto opened = gate.get_future().share();
        // This blocks the queue until the gate opens, so the call is certain to be still waiting
        // when the session is dropped. Without it the handler could run first and the weak case
        // would prove nothing.
        queue->async([opened] { opened.wait(); });
        f.call();
        if (c.closeFirst) f.session.reset();  // releases the service with it
        gate.set_value();
        // The empty work lines up behind the call, so when it returns the call has either run or
        // been skipped and the flag can be read.
        queue->sync([] {});
        EXPECT_EQ(ran.load(), c.runs);
        if (!c.closeFirst) {
            auto reply = f.peer->receive(std::chrono::seconds(10));
            ASSERT_EQ(reply.status, xpc::ReceiveStatus::message);
            EXPECT_EQ(reply.message["reply"][0], "done");
        }
    }
}

// Lines a call writes of itself: at their level for root and administrators;
// for anyone else the trace and the progress lines at debug level only, and
// failures at most once a second per uid, so a flood of calls cannot rotate
// root's lines out of the log.
TEST(ServiceFrame, PerCallLinesOfAUserCannotFloodTheLog) {
    struct Case {
        const char* name;
        uid_t uid;
        bool administrator;
        bool everyLine;
    };
    // The administrator has a uid other than 0, which shows that the flag alone is enough for full
    // logging.
    for (const auto& c : {Case{"root", 0, true, true}, Case{"administrator", 64990, true, true},
                          Case{"user", 64991, false, false}}) {
        SCOPED_TRACE(c.name);
        daemon::testing::LogCapture log;
        FrameFixture f(c.uid, c.administrator);
        serveQueued(f.dispatcher, "listSnapshotsOnVolume:includeSizes:forceSizeRefresh:reply:",
                    {.queue = WorkQueue::query,
                     .trace = [](const nlohmann::json&) -> std::optional<std::string> { return "probe(call)"; }},
                    [](MethodCall& call) {
                        call.logInfo("probe progress");
                        call.logFailure("probe failed");
                        call.responder.fail(internalError("probe"));
                    });
        // Taken before the first call, so the measured time covers each failure line that the
        // limit below has to allow.
        const auto started = std::chrono::steady_clock::now();
        constexpr int kCalls = 50;
        for (int i = 0; i < kCalls; ++i) {
            f.dispatcher.dispatch(f.session, xpc::Call{uint64_t(i + 1),
                                                       "listSnapshotsOnVolume:includeSizes:forceSizeRefresh:reply:",
                                                       nlohmann::json::array({"u", false, false})});
            // The handler writes its lines before it fails the call, so once the reply is here
            // they are in the log. Waiting also keeps the calls one at a time.
            ASSERT_EQ(f.peer->receive(std::chrono::seconds(10)).status, xpc::ReceiveStatus::message);
        }
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
        if (c.everyLine) {
            EXPECT_EQ(log.count("Call probe(call)"), size_t(kCalls));
            EXPECT_EQ(log.count("probe progress"), size_t(kCalls));
            EXPECT_EQ(log.count("probe failed"), size_t(kCalls));
        } else {
            EXPECT_EQ(log.count("Call probe(call)"), 0u) << log.text();
            EXPECT_EQ(log.count("probe progress"), 0u);
            EXPECT_GE(log.count("probe failed"), 1u);
            // One line at the start and one more for each whole second: 50 calls in 0.4 s may
            // leave 1 line, in 2.3 s at most 3.
            EXPECT_LE(log.count("probe failed"), size_t(1 + seconds.count())) << log.text();
        }
    }
}

// Two of one user's calls run at a time, the rest in the order they came,
// each on the thread of one that ended; other users are not held up.
TEST(PerUserGate, RunsAFewOfAUserAtATimeAndTheRestInOrder) {
    PerUserGate gate(2, 8, "reads");
    std::mutex lock;
    std::vector<int> order;
    // Two promises, so the test can end one running call while the other still holds its slot.
    std::promise<void> releaseFirst, releaseSecond;
    auto first = releaseFirst.get_future().share(), second = releaseSecond.get_future().share();
    auto record = [&](int n) {
        std::lock_guard held(lock);
        order.push_back(n);
    };
    std::thread a([&] { (void)gate.run(7, [&] { record(1); first.wait(); }); });
    std::thread b([&] { (void)gate.run(7, [&] { record(2); second.wait(); }); });
    // The lock is released at the end of each pass, which lets the two threads record. Either may
    // come first, so the final check leaves out the first two entries.
    while (true) {
        std::lock_guard held(lock);
        if (order.size() == 2) break;
    }
    // Both slots taken: these wait without a thread of their own.
    for (int n = 3; n <= 5; ++n) EXPECT_TRUE(gate.run(7, [&, n] { record(n); }));
    bool otherRan = false;
    // Another uid has its own free slots, so the work runs on this thread before run returns and a
    // plain bool is enough.
    EXPECT_TRUE(gate.run(8, [&] { otherRan = true; }));
    EXPECT_TRUE(otherRan);
    {
        std::lock_guard held(lock);
        EXPECT_EQ(order.size(), 2u);
    }
    // Just one slot is freed, so thread b runs 3, 4 and 5 one after another before it can be
    // joined. With both slots freed at once, two threads would share the waiting calls and the
    // recorded order would not be certain.
    releaseSecond.set_value();
    b.join();
    releaseFirst.set_value();
    a.join();
    std::lock_guard held(lock);
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(std::vector<int>(order.begin() + 2, order.end()), (std::vector<int>{3, 4, 5}));
}

// Past the waiting bound a user's call is refused, neither run nor kept;
// other users are not, and the user's own calls are kept again once the
// waiting ones have run.
TEST(PerUserGate, RefusesAUsersCallsPastTheWaitingBound) {
    // One call may run and two may wait for each user.
    PerUserGate gate(1, 2, "reads");
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> ran{0};
    std::atomic<bool> started{false};
    std::thread holder([&] {
        (void)gate.run(7, [&] {
            // The main thread waits for this flag before it adds calls; otherwise its first call
            // could take the slot itself and the counts would be off by one.
            started = true;
            released.wait();
        });
    });
    while (!started) std::this_thread::yield();
    EXPECT_TRUE(gate.run(7, [&] { ++ran; }));
    EXPECT_TRUE(gate.run(7, [&] { ++ran; }));
    bool refusedRan = false;
    // With one call running and two waiting, the fourth is turned away with false, and the flag
    // shows later that its work was not kept.
    EXPECT_FALSE(gate.run(7, [&] { refusedRan = true; }));
    bool otherRan = false;
    EXPECT_TRUE(gate.run(8, [&] { otherRan = true; }));
    EXPECT_TRUE(otherRan);
    release.set_value();
    // The holder's thread runs the two waiting calls before it ends, so the join is enough to read
    // a count of 2.
    holder.join();
    EXPECT_EQ(ran.load(), 2);
    EXPECT_FALSE(refusedRan);
    // The gate is idle again, so this call runs on the calling thread and the count is already 3
    // when run returns.
    EXPECT_TRUE(gate.run(7, [&] { ++ran; }));
    EXPECT_EQ(ran.load(), 3);
    // The two numbers and the word "reads" are the gate's constructor arguments, not the current
    // load: nothing is running at this point.
    EXPECT_EQ(gate.refusal(),
              "You have 1 reads running and 2 waiting already, the most one user may have. Try again in a moment.");
}

}  // namespace
}  // namespace tr::service
