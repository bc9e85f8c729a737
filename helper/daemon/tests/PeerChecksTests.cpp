// Per-user permission checks and path visibility, with real files and real
// identity switches (the tests run as root).
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <latch>
#include <optional>
#include <random>
#include <thread>

#include "helper/daemon/PeerAuthorization.hpp"
#include "helper/daemon/PeerVisibility.hpp"
#include "helper/daemon/tests/LogCapture.hpp"
#include "helper/runtime/CallerPresence.hpp"
#include "shared/runtime/FakeClock.hpp"
#include "tests/support/TemporaryAccount.hpp"
#include "tests/support/UnansweredFuseMount.hpp"

namespace tr::daemon {
namespace {

namespace fs = std::filesystem;
using tr::testing::TempDir;
using tr::testing::UnansweredFuseMount;
using Verdict = PeerAuthorization::Verdict;
constexpr uid_t kNobody = 65534;
// A uid without an account: checks as it run with the owning group.
constexpr uid_t kOther = 65533;

// A held gate for checks: every check on a key listed in `hang` waits there
// until the gate opens (a volume that stopped answering).
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int arrived = 0;
    std::set<std::string> hang;
    void wait(const std::string& key) {
        std::unique_lock lock(m);
        if (open || !hang.contains(key)) return;
        ++arrived;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    int arrivals() {
        std::lock_guard lock(m);
        return arrived;
    }
    void waitForArrivals(int n) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return arrived >= n; });
    }
    void release() {
        {
            std::lock_guard lock(m);
            open = true;
        }
        cv.notify_all();
    }
};

// The volumes the fence tests play with, each a mount of its own.
std::vector<MountEntry> fakeMounts() {
    std::vector<MountEntry> out;
    for (const char* point : {"/", "/hang", "/dead", "/busy", "/flaky", "/mnt", "/mnt/share", "/mnt/share/inner",
                              "/run/media/ann/stick", "/run/media/ann/share"}) {
        MountEntry e;
        e.mountPoint = point;
        out.push_back(e);
    }
    return out;
}

// Instances live for the process: a stuck check's thread may still use one.
PeerAuthorization& makeAuthorization(Gate& gate, runtime::Clock& clock) {
    PeerAuthorization::Config config;
    config.admissionWait = std::chrono::milliseconds(100);
    config.clock = &clock;
    config.beforeCheck = [&gate](const std::string& key, uid_t) { gate.wait(key); };
    config.mounts = [] { return fakeMounts(); };
    return *new PeerAuthorization(config);
}

TEST(PeerAuthorization, AsksTheKernelAsTheUser) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    tr::testing::writeFile(dir.file("private"), "x");
    ::chmod(dir.file("private").c_str(), 0600);
    tr::testing::writeFile(dir.file("public"), "x");
    ::chmod(dir.file("public").c_str(), 0644);
    fs::create_directories(dir.file("open"));
    ::chmod(dir.file("open").c_str(), 0777);
    fs::create_directories(dir.file("closed"));
    ::chmod(dir.file("closed").c_str(), 0700);
    fs::create_symlink(dir.file("gone"), dir.file("dangling"));

    static Gate gate;
    static auto& clock = runtime::Clock::system();
    auto& checks = makeAuthorization(gate, clock);
    struct Case {
        const char* name;
        bool write;
        std::string path;
        uid_t uid;
        Verdict verdict;
    };
    const Case cases[] = {
        {"root reads anything", false, dir.file("private"), 0, Verdict::allowed},
        {"not an absolute path", false, "relative/file", kNobody, Verdict::denied},
        {"a private file", false, dir.file("private"), kNobody, Verdict::denied},
        {"a public file", false, dir.file("public"), kNobody, Verdict::allowed},
        {"missing items: the nearest folder is searchable", false, dir.file("a/b"), kNobody, Verdict::allowed},
        {"write into an open folder", true, dir.file("open/new"), kNobody, Verdict::allowed},
        {"write into a missing folder under an open one", true, dir.file("open/new/deeper/file"), kNobody, Verdict::allowed},
        {"write into a closed folder", true, dir.file("closed/new"), kNobody, Verdict::denied},
        {"below a folder that cannot be searched", false, dir.file("closed/x/y"), kNobody, Verdict::denied},
        {"a dangling link", false, dir.file("dangling"), kNobody, Verdict::denied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(checks.evaluate(c.write, c.path, c.uid, 10), c.verdict);
    }
    auto refused = checks.authorize(false, dir.file("private"), kNobody, "read this item's history", 10);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, 1040);
    EXPECT_EQ(refused.error().description,
              "You do not have permission to read this item's history at " + dir.file("private") + ".");
    // The daemon's own threads keep root.
    EXPECT_EQ(::geteuid(), 0u);
    EXPECT_EQ(::access(dir.file("private").c_str(), R_OK), 0);
}

TEST(PeerAuthorization, SupplementaryGroupsCount) {
    // A user who reaches a file only through a supplementary group.
    tr::testing::TemporaryAccount account;
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    tr::testing::writeFile(dir.file("shared"), "x");
    ASSERT_EQ(::chown(dir.file("shared").c_str(), 0, account.supplementaryGroup()), 0);
    ::chmod(dir.file("shared").c_str(), 0640);
    static Gate gate;
    auto& checks = makeAuthorization(gate, runtime::Clock::system());
    EXPECT_EQ(checks.evaluate(false, dir.file("shared"), account.uid(), 10), Verdict::allowed);
    EXPECT_EQ(checks.evaluate(false, dir.file("shared"), kNobody, 10), Verdict::denied);
}

// The rule for one folder, asked the plain way: access() on its whole path
// as the user; a folder that is gone counts when its nearest existing
// ancestor is readable, searchable and the user's own. Runs on a thread of
// its own that takes the user's ids and never gives them back.
std::vector<bool> foldersOpenAskedOneByOne(const std::vector<std::string>& folders, uid_t uid,
                                           const std::vector<gid_t>& groups) {
    std::vector<bool> out(folders.size(), false);
    std::thread([&] {
        if (syscall(SYS_setgroups, groups.size(), groups.data()) != 0 ||
            syscall(SYS_setresgid, groups[0], groups[0], groups[0]) != 0 ||
            syscall(SYS_setresuid, uid, uid, uid) != 0)
            return;
        for (size_t i = 0; i < folders.size(); ++i) {
            std::string current = folders[i];
            int error = ::access(current.c_str(), R_OK | X_OK) == 0 ? 0 : errno;
            out[i] = error == 0;
            while ((error == ENOENT || error == ENOTDIR) && current != "/") {
                current = fs::path(current).parent_path().string();
                error = ::access(current.c_str(), R_OK | X_OK) == 0 ? 0 : errno;
                if (error == 0) {
                    struct stat st {};
                    out[i] = ::stat(current.c_str(), &st) == 0 && st.st_uid == uid;
                }
            }
        }
    }).join();
    return out;
}

// Folders of one answer judged together (each level looked up once, from
// the one above) give what each folder asked alone gives: a generated tree
// of modes, owners, groups, access lists, links and files where folders
// were, with folders that are gone below each kind.
TEST(PeerAuthorization, FolderVerdictsOfABatchAreEachFolderAskedAlone) {
    tr::testing::TemporaryAccount account;
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    std::mt19937 random(20261215);
    const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    const mode_t modes[] = {0755, 0755, 0755, 0755, 0755, 0700, 0750, 0705, 0711, 0701, 0500, 0300, 0555, 0770};
    const uid_t owners[] = {0, account.uid()};
    const gid_t groups[] = {0, account.primaryGroup(), account.supplementaryGroup()};
    const char* grants[] = {"r-x", "---", "rwx", "--x"};
    std::vector<std::string> folders{dir.file("t")}, asked{dir.file("t")};
    fs::create_directories(folders[0]);
    for (int i = 0; i < 160; ++i) {
        const std::string parent = folders[pick(folders.size())];
        const std::string folder = parent + "/d" + std::to_string(i);
        ASSERT_TRUE(fs::create_directory(folder));
        folders.push_back(folder);
        asked.push_back(folder);
        switch (pick(8)) {
            case 0: {
                const std::string link = parent + "/l" + std::to_string(i);
                fs::create_directory_symlink(folders[pick(folders.size())], link);
                asked.push_back(link);
                asked.push_back(link + "/gone");
                break;
            }
            case 1:
                tr::testing::writeFile(parent + "/f" + std::to_string(i), "x");
                asked.push_back(parent + "/f" + std::to_string(i));
                asked.push_back(parent + "/f" + std::to_string(i) + "/below");
                break;
            case 2: asked.push_back(folder + "/gone/deeper"); break;
            default: break;
        }
    }
    // The top stays open, so that the tree below decides.
    for (const auto& folder : std::vector(folders.begin() + 1, folders.end())) {
        ASSERT_EQ(::chown(folder.c_str(), owners[pick(2)], groups[pick(3)]), 0);
        ASSERT_EQ(::chmod(folder.c_str(), modes[pick(std::size(modes))]), 0);
        if (pick(6) == 0)
            tr::testing::runChecked({"setfacl", "-m", "u:" + std::to_string(account.uid()) + ":" + grants[pick(4)],
                                     folder});
    }
    std::shuffle(asked.begin(), asked.end(), random);
    static Gate gate;
    auto& checks = makeAuthorization(gate, runtime::Clock::system());
    const auto batch = checks.evaluateFolders(dir.path(), asked, account.uid(), 30);
    ASSERT_EQ(batch.verdict, Verdict::allowed);
    const auto alone =
        foldersOpenAskedOneByOne(asked, account.uid(), {account.primaryGroup(), account.supplementaryGroup()});
    size_t openCount = 0;
    for (size_t i = 0; i < asked.size(); ++i) {
        EXPECT_EQ(batch.visible[i], alone[i]) << asked[i];
        if (alone[i]) ++openCount;
    }
    // The tree shows both answers plenty of times.
    EXPECT_GT(openCount, 10u);
    EXPECT_LT(openCount, asked.size() - 10);
}

TEST(PeerAuthorization, DescriptorCheckSeesTheFolderItHolds) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    fs::create_directories(dir.file("dest"));
    ::chmod(dir.file("dest").c_str(), 0777);
    auto held = SafeFS::openDirectory(dir.file("dest"));
    ASSERT_TRUE(held.ok());
    static Gate gate;
    auto& checks = makeAuthorization(gate, runtime::Clock::system());
    EXPECT_TRUE(checks.authorizeDescriptor(*held, dir.file("dest/f"), kNobody, "restore a copy here", 10).ok());
    // Swapped for a folder the user may not write: judged by what is held.
    ::chmod(dir.file("dest").c_str(), 0755);
    auto refused = checks.authorizeDescriptor(*held, dir.file("dest/f"), kNobody, "restore a copy here", 10);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().description, locationChangedError("restore a copy here", dir.file("dest/f")).description);
}

// The walk inside a snapshot as the user: an item below another user's
// private folder, or reached through a link, is refused even where its own
// bits would let everyone read it.
TEST(PeerAuthorization, ReadBeneathWalksAsTheUserWithoutLinks) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    fs::create_directories(dir.file("snap/home/ann"));
    fs::create_directories(dir.file("snap/pub/sub"));
    ::chmod(dir.file("snap/home/ann").c_str(), 0700);
    tr::testing::writeFile(dir.file("snap/home/ann/open"), "x");
    ::chmod(dir.file("snap/home/ann/open").c_str(), 0644);
    tr::testing::writeFile(dir.file("snap/pub/f"), "x");
    ::chmod(dir.file("snap/pub/f").c_str(), 0644);
    tr::testing::writeFile(dir.file("snap/pub/mine-only"), "x");
    ::chmod(dir.file("snap/pub/mine-only").c_str(), 0600);
    ::symlink("/", dir.file("snap/pub/root").c_str());
    ::symlink("f", dir.file("snap/pub/lf").c_str());
    auto root = SafeFS::openDirectory(dir.file("snap"));
    ASSERT_TRUE(root.ok());
    static Gate gate;
    auto& checks = makeAuthorization(gate, runtime::Clock::system());
    struct Case {
        const char* relative;
        bool folder;
        uid_t uid;
        bool allowed;
    };
    const Case cases[] = {
        {"pub/f", false, kNobody, true},
        {"pub/sub", true, kNobody, true},
        {"pub", true, kNobody, true},
        {"home/ann/open", false, kNobody, false},
        {"home/ann/open", false, 0, true},
        {"pub/mine-only", false, kNobody, false},
        {"pub/root/etc", true, kNobody, false},
        {"pub/root/etc", true, 0, false},
        {"pub/lf", false, 0, false},
        {"../../etc/passwd", false, 0, false},
    };
    for (const auto& c : cases) {
        auto s = checks.authorizeReadBeneath(*root, c.relative, c.folder, c.uid, "read this item's history",
                                             dir.file("snap"), "/shown", 10);
        EXPECT_EQ(s.ok(), c.allowed) << c.relative << " as " << c.uid;
        if (!s.ok()) {
            EXPECT_EQ(s.error().description, "You do not have permission to read this item's history at /shown.");
        }
    }
}

TEST(PeerAuthorization, ThrottleKeyIsTheMountHoldingThePath) {
    const auto mounts = fakeMounts();
    const std::pair<const char*, const char*> cases[] = {
        {"/mnt/share/a/b", "/mnt/share"},
        {"/mnt/share", "/mnt/share"},
        {"/mnt/share/inner/x", "/mnt/share/inner"},
        {"/mnt/sharer/x", "/mnt"},  // a name that only starts like a mount point
        {"/mnt/other", "/mnt"},
        {"/run/media/ann/stick/f", "/run/media/ann/stick"},
        {"/run/media/ann/share/f", "/run/media/ann/share"},
        {"/run/media/ann", "/"},
        {"/home/ann", "/"},
        {"/", "/"},
    };
    for (const auto& [path, key] : cases) EXPECT_EQ(PeerAuthorization::throttleKey(path, mounts), key) << path;
}

// One hung network share must not fence its neighbours under the same
// folder (all of /run/media/<user>, or of /mnt).
TEST(PeerAuthorization, AHungMountFencesOnlyItself) {
    static Gate gate;
    gate.hang = {"/run/media/ann/share"};
    static runtime::FakeClock clock;
    auto& checks = makeAuthorization(gate, clock);
    EXPECT_EQ(checks.evaluate(false, "/run/media/ann/share/f", kNobody, 0.05), Verdict::unresponsive);
    EXPECT_TRUE(checks.isFenced("/run/media/ann/share", kNobody));
    EXPECT_EQ(checks.evaluate(false, "/run/media/ann/stick/f", kNobody, 10), Verdict::allowed);
    EXPECT_FALSE(checks.isFenced("/run/media/ann/stick", kNobody));
    gate.release();
}

TEST(PeerAuthorization, FencesAVolumeThatStopsAnsweringAndRecovers) {
    testing::LogCapture log;
    static Gate gate;
    gate.hang = {"/hang"};
    static runtime::FakeClock clock;
    auto& checks = makeAuthorization(gate, clock);

    EXPECT_EQ(checks.evaluate(false, "/hang/a", kNobody, 0.05), Verdict::unresponsive);
    EXPECT_EQ(log.count("permission check on /hang/a did not answer within 0s; treating /hang as unresponsive"), 1u);
    // Refused at once, counted; a second expiry would only extend the fence.
    EXPECT_EQ(checks.evaluate(false, "/hang/b", kNobody, 10), Verdict::unresponsive);
    auto refused = checks.authorize(false, "/hang/c", kNobody, "read this item's history", 10);
    EXPECT_EQ(refused.error().description, volumeUnresponsiveError("read this item's history", "/hang/c").description);
    EXPECT_EQ(checks.evaluate(false, "/hang/a", 0, 10), Verdict::allowed);  // root is never fenced
    // Other volumes are not affected.
    EXPECT_EQ(checks.evaluate(false, "/", kNobody, 10), Verdict::allowed);

    // A remount ends the fence at once and says how many were refused.
    clock.advance(std::chrono::seconds(42));
    checks.volumeRemounted("/hang");
    EXPECT_TRUE(log.contains("permission checks on /hang un-fenced after 42s (volume remounted); 2 request(s) were "
                             "refused while it was unresponsive"));
    checks.volumeRemounted("/hang");
    EXPECT_EQ(log.count("un-fenced"), 1u);
    gate.release();
}

// A search's folder check is keyed on the volume; when a folder inside the
// user's own FUSE mount below it does not answer, the warning names that
// folder, not the volume.
TEST(PeerAuthorization, TheWarningNamesThePathThatDidNotAnswer) {
    testing::LogCapture log;
    tr::testing::TemporaryAccount account;
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    fs::create_directories(dir.file("open"));
    UnansweredFuseMount fuse(dir.file("fuse"));
    ASSERT_TRUE(fuse.mounted) << std::strerror(errno);
    static Gate gate;
    auto& checks = makeAuthorization(gate, runtime::Clock::system());
    const std::string unanswered = dir.file("fuse/inside");
    const auto batch = checks.evaluateFolders(dir.path(), {dir.file("open"), unanswered}, account.uid(), 0.5);
    EXPECT_EQ(batch.verdict, Verdict::unresponsive);
    EXPECT_EQ(log.count("permission check on " + unanswered + " did not answer within 0s"), 1u);
    EXPECT_FALSE(log.contains("permission check on " + dir.path() + " did not answer")) << log.text();
}

// Any user can mount a FUSE file system that never answers and lead a
// path into it, from any volume: what their stuck checks cost is theirs.
TEST(PeerAuthorization, StuckChecksCountAgainstTheirUserAlone) {
    testing::LogCapture log;
    static Gate gate;
    gate.hang = {"/dead", "/hang", "/busy", "/mnt/share"};
    static runtime::FakeClock clock;
    auto& checks = makeAuthorization(gate, clock);

    // The user's check overruns; once its fence ran out the same way is
    // still refused without a thread, since that check never returned.
    EXPECT_EQ(checks.evaluate(false, "/dead/x", kNobody, 0.05), Verdict::unresponsive);
    clock.advance(std::chrono::seconds(301));
    EXPECT_EQ(checks.evaluate(false, "/dead/x", kNobody, 10), Verdict::unresponsive);
    // Three more ways into dead mounts: the user is at the bound and refused
    // everywhere, at once, without a slot wait.
    for (const char* path : {"/hang/x", "/busy/x", "/mnt/share/x"})
        EXPECT_EQ(checks.evaluate(false, path, kNobody, 0.05), Verdict::unresponsive) << path;
    EXPECT_EQ(checks.evaluate(false, "/", kNobody, 10), Verdict::unresponsive);
    EXPECT_EQ(checks.lookUp("/", kNobody, 10), PeerAuthorization::Lookup::unresponsive);
    EXPECT_EQ(log.count("permission checks of uid 65534: 4 never answered"), 1u);
    EXPECT_FALSE(log.contains("saturated"));
    EXPECT_EQ(gate.arrivals(), 4);

    // Another user is refused nowhere for it: not on a healthy volume, and
    // not on the volumes the first one's checks hung on (their own try).
    EXPECT_EQ(checks.evaluate(false, "/", kOther, 10), Verdict::allowed);
    EXPECT_FALSE(checks.isFenced("/dead", kOther));
    EXPECT_FALSE(log.contains("did not answer within 10s"));

    // A remount ends the fences but the threads still count: still refused.
    checks.volumeRemounted("/dead");
    EXPECT_FALSE(checks.isFenced("/dead", kNobody));
    EXPECT_EQ(checks.evaluate(false, "/", kNobody, 10), Verdict::unresponsive);
    // Once they return, the user is served again.
    gate.release();
    Verdict again = Verdict::unresponsive;
    for (int i = 0; i < 500 && again != Verdict::allowed; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        again = checks.evaluate(false, "/dead/x", kNobody, 10);
    }
    EXPECT_EQ(again, Verdict::allowed);
}

// A disk that hangs under several checks of one user at once (the file
// manager's emblems, a search) refuses that user there, not elsewhere.
TEST(PeerAuthorization, ChecksStuckTogetherOnOneVolumeLeaveTheUsersOthers) {
    testing::LogCapture log;
    static Gate gate;
    gate.hang = {"/dead"};
    static runtime::FakeClock clock;
    auto& checks = makeAuthorization(gate, clock);
    std::vector<std::future<Verdict>> together;
    for (int i = 0; i < 4; ++i)
        together.push_back(std::async(std::launch::async, [&] { return checks.evaluate(false, "/dead/x", kNobody, 0.2); }));
    for (auto& f : together) EXPECT_EQ(f.get(), Verdict::unresponsive);
    EXPECT_EQ(gate.arrivals(), 4);
    EXPECT_EQ(checks.evaluate(false, "/dead/y", kNobody, 10), Verdict::unresponsive);
    EXPECT_EQ(checks.evaluate(false, "/", kNobody, 10), Verdict::allowed);
    EXPECT_FALSE(log.contains("never answered"));
    gate.release();
}

// Users whose checks hang hold the users' part of the slots and no more:
// a further user waits and is refused, an administrator is checked at once.
TEST(PeerAuthorization, HungChecksOfUsersLeaveAdministratorsTheirSlots) {
    static Gate gate;
    gate.hang = {"/hang"};
    static runtime::FakeClock clock;
    constexpr uid_t kAdministrator = 65531;
    PeerAuthorization::Config config;
    config.admissionWait = std::chrono::milliseconds(100);
    config.clock = &clock;
    config.beforeCheck = [](const std::string& key, uid_t) { gate.wait(key); };
    config.mounts = [] { return fakeMounts(); };
    config.perUserSlots = 1;
    config.globalSlots = 3;
    config.administratorsReserve = 1;
    config.isAdministrator = [](uid_t uid) { return uid == kAdministrator; };
    auto& checks = *new PeerAuthorization(config);

    std::vector<std::future<Verdict>> hung;
    for (uid_t uid : {kNobody, kOther, uid_t(65532)})
        hung.push_back(std::async(std::launch::async, [&checks, uid] { return checks.evaluate(false, "/hang/x", uid, 5); }));
    gate.waitForArrivals(2);
    // The last user to come waits for a slot until its wait ends; its check
    // never started.
    std::optional<size_t> refused;
    for (int i = 0; i < 300 && !refused; ++i)
        for (size_t f = 0; f < hung.size() && !refused; ++f)
            if (hung[f].wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) refused = f;
    ASSERT_TRUE(refused);
    EXPECT_EQ(hung[*refused].get(), Verdict::unresponsive);
    EXPECT_EQ(gate.arrivals(), 2);
    EXPECT_EQ(checks.evaluate(false, "/", kAdministrator, 10), Verdict::allowed);
    gate.release();
    for (size_t f = 0; f < hung.size(); ++f)
        if (f != *refused) {
            EXPECT_NE(hung[f].get(), Verdict::unresponsive) << "answered once it returned";
        }
}

TEST(PeerAuthorization, SaturatedVolumesAndFencesEndedByACompletedCheck) {
    testing::LogCapture log;
    static Gate gate;
    gate.hang = {"/busy", "/flaky"};
    static runtime::FakeClock clock;
    auto& checks = makeAuthorization(gate, clock);

    // Four slow checks hold the user's slots; the fifth waits, then gives up.
    std::vector<std::future<Verdict>> slow;
    for (int i = 0; i < 4; ++i)
        slow.push_back(std::async(std::launch::async, [&] { return checks.evaluate(false, "/busy/x", kNobody, 30); }));
    gate.waitForArrivals(4);
    EXPECT_EQ(checks.evaluate(false, "/mnt/y", kNobody, 30), Verdict::unresponsive);
    EXPECT_TRUE(log.contains("permission checks on /mnt are saturated (4 of uid 65534 in flight and none freed "
                             "within 2s); refusing the request"));

    // Another user's checks have slots of their own. On another volume one
    // of theirs overruns while an earlier one is slow but answers in time:
    // its answer ends the fence.
    auto patient = std::async(std::launch::async, [&] { return checks.evaluate(false, "/flaky/x", kOther, 30); });
    gate.waitForArrivals(5);
    EXPECT_EQ(checks.evaluate(false, "/flaky/y", kOther, 0.05), Verdict::unresponsive);
    EXPECT_EQ(checks.evaluate(false, "/flaky/z", kOther, 10), Verdict::unresponsive);  // fenced: refused
    clock.advance(std::chrono::seconds(7));
    gate.release();
    // Missing items: the nearest existing folder, "/", is searchable.
    EXPECT_EQ(patient.get(), Verdict::allowed);
    for (auto& f : slow) EXPECT_EQ(f.get(), Verdict::allowed);
    EXPECT_TRUE(log.contains("permission checks on /flaky un-fenced after 7s (a check completed); 1 request(s) were "
                             "refused while it was unresponsive"));
    EXPECT_FALSE(checks.isFenced("/flaky", kOther));
}

// A caller who goes while its check waits on a volume that stopped
// answering stops waiting then, not at the deadline. Its going says nothing
// of the volume: nothing is fenced for it, until the check it left passes
// its deadline still out, which then counts as any check that overran.
TEST(PeerAuthorization, AWaitForACheckEndsWhenItsCallerGoes) {
    testing::LogCapture log;
    static Gate gate;
    gate.hang = {"/hang", "/dead"};
    static runtime::FakeClock clock;
    auto& checks = makeAuthorization(gate, clock);
    std::atomic<bool> gone{false};
    const auto checkLeftAfter = [&](const std::string& path, uid_t uid, double timeout) {
        gone = false;
        const helper::CallerScope caller([&gone] { return gone.load(); });
        std::thread leaving([&gone] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            gone = true;
        });
        const auto start = std::chrono::steady_clock::now();
        const Verdict verdict = checks.evaluate(false, path, uid, timeout);
        leaving.join();
        EXPECT_EQ(verdict, Verdict::unresponsive);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };

    EXPECT_LT(checkLeftAfter("/hang/a", kNobody, 120), 60.0) << "waited for the deadline";
    EXPECT_FALSE(checks.isFenced("/hang", kNobody));
    EXPECT_EQ(checks.evaluate(false, "/", kNobody, 10), Verdict::allowed);
    EXPECT_FALSE(log.contains("did not answer"));

    checkLeftAfter("/dead/a", kOther, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Refused at once: its way is still dead, and no thread joins it.
    EXPECT_EQ(checks.evaluate(false, "/dead/b", kOther, 10), Verdict::unresponsive);
    EXPECT_TRUE(checks.isFenced("/dead", kOther));
    EXPECT_EQ(log.count("permission check on /dead/a did not answer within 1s; treating /dead as unresponsive"), 1u)
        << log.text();
    EXPECT_EQ(gate.arrivals(), 2);
    gate.release();
}

// A check that came back after its deadline (the mount answered at last,
// or failed what it held) lets the user's next call there look again, and
// its answer ends the fence; while it is still out, the fence refuses.
TEST(PeerAuthorization, AFenceEndsWithALookAfterTheCheckThatDidNotAnswerCameBack) {
    testing::LogCapture log;
    static Gate gate;
    gate.hang = {"/dead"};
    static runtime::FakeClock clock;
    auto& checks = makeAuthorization(gate, clock);
    EXPECT_EQ(checks.evaluate(false, "/dead/x", kNobody, 0.05), Verdict::unresponsive);
    EXPECT_EQ(checks.evaluate(false, "/dead/y", kNobody, 10), Verdict::unresponsive);
    clock.advance(std::chrono::seconds(5));
    gate.release();
    Verdict again = Verdict::unresponsive;
    for (int i = 0; i < 500 && again == Verdict::unresponsive; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        again = checks.evaluate(false, "/dead/y", kNobody, 10);
    }
    EXPECT_EQ(again, Verdict::allowed);
    EXPECT_FALSE(checks.isFenced("/dead", kNobody));
    EXPECT_TRUE(log.contains("permission checks on /dead un-fenced after 5s (a check completed)")) << log.text();
}

TEST(PeerVisibility, HidesOtherUsersHomesOnTheVolume) {
    TempDir dir;
    for (const char* home : {"ann", "bob", "rootowned", "link-target"}) fs::create_directories(dir.file(home));
    ::chown(dir.file("ann").c_str(), 1000, 1000);
    ::chown(dir.file("bob").c_str(), 1001, 1001);
    fs::create_symlink(dir.file("link-target"), dir.file("linked"));
    ::chown(dir.file("link-target").c_str(), 1002, 1002);
    std::vector<HomeDirectory> homes = {
        {1000, "ann", dir.file("ann"), "/", "/home/ann"},
        {1001, "bob", dir.file("bob"), "/System/Volumes/Data", "/home/bob"},
        {1003, "root-owned", dir.file("rootowned"), "/", "/home/rootowned"},
        {1002, "linked", dir.file("linked"), "/", "/home/linked"},
        {1004, "missing", dir.file("missing"), "/", "/home/missing"},
        {1005, "at root", dir.file("bob"), "/", "/"},
        {1006, "elsewhere", dir.file("bob"), "/mnt/other", "/bob"},
    };
    double now = 1000;
    int walks = 0;
    PeerVisibility visibility(
        [&](Date) {
            ++walks;
            return homes;
        },
        [&] { return Date{now}; });
    EXPECT_TRUE(visibility.hiddenPrefixes(std::nullopt, "/").empty());
    EXPECT_TRUE(visibility.hiddenPrefixes(0, "/").empty());
    EXPECT_EQ(walks, 0);
    EXPECT_EQ(visibility.hiddenPrefixes(1000, "/"), std::vector<std::string>{"/home/bob"});
    EXPECT_EQ(visibility.hiddenPrefixes(1001, "/System/Volumes/Data"), std::vector<std::string>{"/home/ann"});
    EXPECT_EQ(walks, 2);
    // One cache entry for both spellings of the system volume, kept 60 s.
    homes.clear();
    EXPECT_EQ(visibility.hiddenPrefixes(1000, "/System/Volumes/Data"), std::vector<std::string>{"/home/bob"});
    now += 60;
    EXPECT_TRUE(visibility.hiddenPrefixes(1000, "/").empty());

    const std::vector<std::string> hidden = {"/home/bob"};
    EXPECT_TRUE(PeerVisibility::isHidden("/home/bob", hidden));
    EXPECT_TRUE(PeerVisibility::isHidden("/home/bob/file", hidden));
    EXPECT_FALSE(PeerVisibility::isHidden("/home/bobby/file", hidden));
    EXPECT_FALSE(PeerVisibility::isHidden("/home", hidden));
}

}  // namespace
}  // namespace tr::daemon
