// The settings window's helper panes and the volume pane's space figures,
// end to end: an installed gui client against the installed helper (under
// Xvfb when there is a display, else offscreen). Screenshots land in
// <build>/test-artifacts/app/.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <map>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/Ext4Fixture.hpp"
#include "tests/support/FuseStatisticsServer.hpp"
#include "tests/support/InstalledHelper.hpp"
#include "tests/support/TemporaryAccount.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/UnansweredFuseMount.hpp"

namespace tr::testing {
namespace {

std::string fromEnvironment(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return std::string(name) + "=" + (v ? v : fallback);
}

struct SettingsProbe {
    InstalledHelper& helper;
    std::string build = std::getenv("TESSARUNE_BUILD_DIR");
    std::string artifacts = build + "/test-artifacts/app";
    std::string program = InstalledBuild::shared().addTestClient("gui", TESSARUNE_SETTINGS_PROBE);

    CommandResult operator()(const std::string& mode, const std::string& device = "none",
                             const std::string& uuid = "none", std::optional<uid_t> user = std::nullopt,
                             std::vector<std::string> extra = {}) {
        std::filesystem::create_directories(artifacts);
        std::vector<std::string> argv = {"/usr/bin/env"};
        if (user) argv.insert(argv.end(), {"QT_QPA_PLATFORM=offscreen", "HOME=" + helper.root()});
        else argv.insert(argv.end(), {fromEnvironment("QT_QPA_PLATFORM", "offscreen"), fromEnvironment("DISPLAY", ""),
                                      fromEnvironment("XAUTHORITY", "")});
        argv.insert(argv.end(), {program, helper.socketPath(), InstalledBuild::shared().helperExecutable(), device, uuid,
                                 helper.root(), user ? helper.root() + "/shots" : artifacts,
                                 build + "/platform/diskutil/diskutil", InstalledBuild::shared().prefix(), mode});
        argv.insert(argv.end(), extra.begin(), extra.end());
        return helper.runClient(argv, user);
    }
};

// The badges switch and the retention reach the helper; for a user who is
// no administrator the pane shows the helper's refusal and the switch its
// stored value.
TEST(SettingsInstalled, HelperPanesSaveInTheHelperAndShowItsRefusal) {
    InstalledHelper helper;
    SettingsProbe probe{helper};
    auto r = probe("settings");
    ASSERT_EQ(r.status, 0) << r.out << r.err << helper.log();
    EXPECT_EQ(outputField(r.out, "badges-before"), "off") << r.out;
    EXPECT_EQ(outputField(r.out, "helper-badges"), "on") << r.out;
    EXPECT_EQ(outputField(r.out, "helper-retention"), "48") << r.out;
    EXPECT_EQ(outputField(r.out, "error-shown"), "no") << r.out;
    for (const char* shot : {"settings-snapshots.png", "settings-indexing.png"}) {
        struct stat st {};
        EXPECT_EQ(::stat((probe.artifacts + "/" + shot).c_str(), &st), 0) << shot;
    }

    TemporaryAccount account;
    ::chmod(helper.root().c_str(), 0755);  // the socket below it
    auto u = probe("refused", "none", "none", account.uid());
    EXPECT_EQ(u.status, 0) << u.out << u.err << helper.log();
    EXPECT_NE(outputField(u.out, "refusal").find("only an administrator may do"), std::string::npos) << u.out;
    EXPECT_EQ(outputField(u.out, "badges-after"), "on") << u.out;
    EXPECT_EQ(outputField(probe("settings").out, "badges-before"), "on") << "the refused switch changed nothing";
}

// A write to the selected volume: the application's poll brings the pane's
// used and free space up to date within seconds, with no listing.
TEST(SettingsInstalled, TheVolumePanesSpaceFiguresFollowAWrite) {
    BtrfsFixture volume;
    InstalledHelper helper;
    SettingsProbe probe{helper};
    auto r = probe("figures", volume.loopName(), volume.subvolumeUUID());
    EXPECT_EQ(r.status, 0) << r.out << r.err << helper.log();
    EXPECT_EQ(outputField(r.out, "free-before").rfind("Free: ", 0), 0u) << r.out;
    EXPECT_NE(outputField(r.out, "free-after"), outputField(r.out, "free-before")) << r.out;
}

// With quotas on the figures are still df's: Free is statvfs's available
// count (not total less the quota figures), and on the Version Control tab
// a write and then a delete show within 10 s of df moving, in the header,
// the legend and the tray row alike.
TEST(SettingsInstalled, TheSpaceFiguresAreDfsWithQuotasOnAndFollowAWriteAndADelete) {
    BtrfsFixture volume({.enableQuotas = true});
    InstalledHelper helper;
    SettingsProbe probe{helper};
    auto r = probe("df", volume.loopName(), volume.subvolumeUUID());
    EXPECT_EQ(r.status, 0) << r.out << r.err << helper.log();
    EXPECT_EQ(outputField(r.out, "tab"), "versionControl") << r.out;
    EXPECT_EQ(outputField(r.out, "quota-figures"), "yes") << r.out;
    EXPECT_EQ(outputField(r.out, "at-start"), "agrees") << r.out;
    EXPECT_EQ(outputField(r.out, "after-write"), "agrees") << r.out;
    EXPECT_EQ(outputField(r.out, "after-delete"), "agrees") << r.out;
    EXPECT_EQ(outputField(r.out, "still-version-control"), "yes") << r.out;

    // The Used the window showed at rest is trune list's USED, for a user
    // who is no administrator too.
    TemporaryAccount account;
    makeReachableByOthers(volume.volume(), volume.directory());
    auto list = helper.runClient({InstalledBuild::shared().prefix() + "/bin/trune", "list", "-p", volume.volume()},
                                 account.uid(), account.primaryGroup());
    ASSERT_EQ(list.status, 0) << list.out << list.err;
    std::istringstream rows(list.out);
    std::string header, name, used;
    std::getline(rows, header);
    rows >> name >> used;
    ASSERT_FALSE(outputField(r.out, "used-shown").empty()) << r.out;
    EXPECT_EQ(used, outputField(r.out, "used-shown")) << list.out << r.out;
}

// Splits "a,b,c" into numbers.
std::vector<int64_t> numbers(const std::string& text) {
    std::vector<int64_t> out;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, ',');) out.push_back(std::stoll(part));
    return out;
}

// With quotas on and one snapshot, first sharing nearly all of its data with
// the volume, then holding 64 MiB the volume deleted: the legend's Used is
// the volume's own figure (the sidebar's, the tray's and trune list's USED),
// its Snapshots the snapshot's size as trune lists it, and Used, Snapshots,
// Other Volumes and Free add up to the file system's size. The snapshots'
// bytes had been taken out of the volume's figure, which never holds them:
// "Used: 0 bytes".
TEST(SettingsInstalled, TheLegendAddsUpWhenASnapshotHoldsDataTheVolumeDeleted) {
    BtrfsFixture volume({.enableQuotas = true});
    InstalledHelper helper;
    SettingsProbe probe{helper};
    auto r = probe("deleted", volume.loopName(), volume.subvolumeUUID());
    ASSERT_EQ(r.status, 0) << r.out << r.err << helper.log();
    for (const std::string step : {"shared", "deleted"}) {
        SCOPED_TRACE(step);
        const auto figures = numbers(outputField(r.out, step + "-figures"));
        ASSERT_EQ(figures.size(), 5u) << r.out;
        EXPECT_EQ(figures[0], std::stoll(outputField(r.out, step + "-quota"))) << r.out;
        EXPECT_EQ(outputField(r.out, step + "-tray"), std::to_string(figures[0]) + "," + std::to_string(figures[1]))
            << r.out;
        std::istringstream sizes(outputField(r.out, step + "-size"));
        std::string size, parts;
        sizes >> size >> parts;
        EXPECT_EQ("parts=" + size, parts) << r.out;
    }
    const auto deleted = numbers(outputField(r.out, "deleted-figures"));
    ASSERT_EQ(deleted.size(), 5u) << r.out;
    EXPECT_GT(deleted[1], 60ll << 20) << r.out;

    const std::string trune = InstalledBuild::shared().prefix() + "/bin/trune";
    auto volumes = helper.runClient({trune, "list", "-p", volume.volume()});
    ASSERT_EQ(volumes.status, 0) << volumes.out << volumes.err;
    std::istringstream rows(volumes.out);
    std::string header, name, used;
    std::getline(rows, header);
    rows >> name >> used;
    EXPECT_EQ(std::to_string(deleted[0]), used) << volumes.out << r.out;
    auto snapshots = helper.runClient({trune, "list", "-t", "snapshot", "-p", volume.volume()});
    ASSERT_EQ(snapshots.status, 0) << snapshots.out << snapshots.err;
    std::istringstream snapshotRows(snapshots.out);
    std::string snapshotSize;
    std::getline(snapshotRows, header);
    snapshotRows >> name >> snapshotSize;
    EXPECT_EQ(std::to_string(deleted[1]), snapshotSize) << snapshots.out << r.out;
    EXPECT_NE(outputField(r.out, "deleted-legend").find("Used: "), std::string::npos) << r.out;
    EXPECT_EQ(outputField(r.out, "deleted-legend").find("Used: 0 bytes"), std::string::npos) << r.out;
}

// A volume filled below the helper's threshold (a fifth of a volume this
// small) before the helper measured it: the report shows the low-space
// banner, and once the filler is gone the banner goes within seconds, long
// before the helper measures again.
TEST(SettingsInstalled, TheLowSpaceBannerGoesSoonAfterSpaceIsFreed) {
    BtrfsFixture volume;
    {
        const std::string filler = volume.volume() + "/filler.bin";
        int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        struct statvfs sv {};
        ASSERT_EQ(::fstatvfs(fd, &sv), 0);
        const int64_t total = int64_t(sv.f_blocks * sv.f_frsize), free = int64_t(sv.f_bavail * sv.f_frsize);
        EXPECT_EQ(::fallocate(fd, 0, 0, free - total / 10), 0) << std::strerror(errno);
        ::fsync(fd);
        ::syncfs(fd);
        ::close(fd);
    }
    InstalledHelper helper;
    SettingsProbe probe{helper};
    auto r = probe("banner", volume.loopName(), volume.subvolumeUUID());
    EXPECT_EQ(r.status, 0) << r.out << r.err << helper.log();
    EXPECT_EQ(outputField(r.out, "report-low"), "yes") << r.out;
    EXPECT_EQ(outputField(r.out, "banner-before"), "shown") << r.out;
    EXPECT_EQ(outputField(r.out, "banner-after"), "hidden") << r.out;
}

// A schedule changed with trune while the window is open shows in its
// automatic snapshot card within 10 s, switched on and off (the helper's
// push); with the helper stopped the card says the schedule is unknown and
// promises no next snapshot.
TEST(SettingsInstalled, AnOpenWindowFollowsAScheduleChangedWithTrune) {
    BtrfsFixture volume;
    InstalledHelper helper;
    SettingsProbe probe{helper};
    auto r = probe("schedule", volume.loopName(), volume.subvolumeUUID(), std::nullopt,
                   {std::to_string(helper.pid())});
    EXPECT_EQ(r.status, 0) << r.out << r.err << helper.log();
    EXPECT_EQ(outputField(r.out, "after-enable"), "on next:shown") << r.out;
    EXPECT_EQ(outputField(r.out, "after-disable"), "off next:hidden") << r.out;
    EXPECT_EQ(outputField(r.out, "helper-down"), "unknown next:hidden") << r.out;
}

// An idle window leaves the helper's log alone: at most 2 schedule-call
// lines in a minute (a read every 5 s wrote 12); a schedule switched on with
// trune still shows within 10 s.
TEST(SettingsInstalled, AnIdleWindowWritesNoScheduleCallsToTheHelperLog) {
    BtrfsFixture volume;
    InstalledHelper helper;
    SettingsProbe probe{helper};
    auto r = probe("idle", volume.loopName(), volume.subvolumeUUID());
    EXPECT_EQ(r.status, 0) << r.out << r.err << helper.log();
    const std::string calls = outputField(r.out, "idle-schedule-calls");
    ASSERT_FALSE(calls.empty()) << r.out;
    EXPECT_LE(std::stoi(calls), 2) << r.out << helper.log();
    EXPECT_EQ(outputField(r.out, "after-enable"), "on next:shown") << r.out;
}

// The schedule sheet never saves a schedule the user did not choose: with
// nothing stored it opens off, as the card says; with the helper stopped it
// starts from the schedule last read (off, daily 3) while the card says the
// schedule is unknown, and Save with nothing touched, the helper back,
// stores that schedule again. Defaults, switched on, were saved over it.
TEST(SettingsInstalled, TheScheduleSheetKeepsTheStoredScheduleAcrossAHelperRestart) {
    BtrfsFixture volume;
    InstalledHelper helper;
    SettingsProbe probe{helper};
    auto run = std::async(std::launch::async,
                          [&] { return probe("away", volume.loopName(), volume.subvolumeUUID()); });
    // The probe asks for each step by a file under the root.
    auto asked = [&](const char* name) { return std::filesystem::exists(helper.root() + "/" + name); };
    auto answer = [&](const char* name) { std::ofstream(helper.root() + "/" + name).flush(); };
    bool stopped = false, started = false;
    while (run.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (!stopped && asked("stop-helper")) {
            helper.stop();
            answer("helper-stopped");
            stopped = true;
        }
        if (stopped && !started && asked("start-helper")) {
            helper.start();
            answer("helper-started");
            started = true;
        }
    }
    auto r = run.get();
    EXPECT_EQ(r.status, 0) << r.out << r.err << helper.log();
    EXPECT_EQ(outputField(r.out, "unstored-card"), "off next:hidden") << r.out;
    EXPECT_EQ(outputField(r.out, "unstored-sheet"), "enabled:off daily:7") << r.out;
    EXPECT_EQ(outputField(r.out, "stored-before"), "enabled:off daily:3") << r.out;
    EXPECT_EQ(outputField(r.out, "away-card"), "unknown next:hidden") << r.out;
    EXPECT_EQ(outputField(r.out, "away-sheet"), "enabled:off daily:3") << r.out;
    EXPECT_EQ(outputField(r.out, "saved"), "yes") << r.out;
    EXPECT_EQ(outputField(r.out, "stored-after"), "enabled:off daily:3") << r.out;
}

// Loop devices attached and mounts made and removed, as other programs on
// the machine do: one round a second, each removed before the next.
void otherProgramsDiskEvents(int rounds) {
    TempDir dir("disk-events");
    const std::string image = dir.file("loop.img"), mountPoint = dir.file("mount");
    std::filesystem::create_directories(mountPoint);
    ASSERT_EQ(run({"truncate", "-s", "16M", image}).status, 0);
    for (int i = 0; i < rounds; ++i) {
        auto attached = run({"losetup", "-f", "--show", image});
        ASSERT_EQ(attached.status, 0) << attached.err;
        const std::string loop = attached.out.substr(0, attached.out.find('\n'));
        const bool mounted = ::mount("none", mountPoint.c_str(), "tmpfs", 0, "size=1m") == 0;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (mounted) ::umount2(mountPoint.c_str(), 0);
        run({"losetup", "-d", loop});
        waitUntilDetached(loop);
        EXPECT_TRUE(mounted) << std::strerror(errno);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

// Each disk event on the machine lists the window's volumes again; that
// listing read the selected volume's schedule from the helper, a line in its
// log per event. The schedules come from the store the helper's pushes keep:
// none of the events leaves a schedule call.
TEST(SettingsInstalled, DiskEventsBesideAnOpenWindowCallTheHelperForNoSchedule) {
    BtrfsFixture volume;
    InstalledHelper helper;
    SettingsProbe probe{helper};
    auto run = std::async(std::launch::async, [&] { return probe("events", volume.loopName(), volume.subvolumeUUID()); });
    bool done = false;
    while (run.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (!done && std::filesystem::exists(helper.root() + "/disk-events")) {
            otherProgramsDiskEvents(5);
            std::ofstream(helper.root() + "/disk-events-done").flush();
            done = true;
        }
    }
    auto r = run.get();
    ASSERT_EQ(r.status, 0) << r.out << r.err << helper.log();
    EXPECT_GE(std::stoi(outputField(r.out, "changes-noted")), 3) << r.out;
    EXPECT_GE(std::stoi(outputField(r.out, "listings")), 3) << r.out;
    EXPECT_EQ(outputField(r.out, "schedule-calls"), "0") << r.out << helper.log();
}

// The probe's mount table gets the line of each volume mounted at a key
// moved onto the mount at its value.
void listOnMounts(InstalledHelper& helper, const std::map<std::string, std::string>& moves) {
    std::ifstream in("/proc/self/mountinfo");
    std::ofstream out(helper.root() + "/settings-probe-mountinfo.extra");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point;
        fields >> id >> parent >> devno >> root >> point;
        const auto move = moves.find(point);
        if (move == moves.end()) continue;
        line.replace(line.find(" " + point + " "), point.size() + 2, " " + move->second + " ");
        out << line << "\n";
    }
}

// An ext4 volume in the pane, through the installed helper: Track Volume is
// off (it had shown checked) with its caption whole in the card (it had been
// cut to "Cannot hold snapsho"), Configure… and the Snapshots tab's Create
// and Analyze Space are disabled and say why in the helper's words (Create
// and Analyze Space had been offered and failed with them). The sidebar's
// menu offers neither Re-index nor Change Mount Point…, which the helper
// refuses there too.
TEST(SettingsInstalled, AVolumeThatCannotHoldSnapshotsIsOfferedNothingAndToldWhy) {
    BtrfsFixture volume;
    Ext4Fixture plain("trcannot");
    InstalledHelper helper;
    listOnMounts(helper, {{plain.mountPoint(), plain.mountPoint()}});
    SettingsProbe probe{helper};
    auto r = probe("cannot-hold", volume.loopName(), plain.uuid());
    ASSERT_EQ(r.status, 0) << r.out << r.err << helper.log();
    EXPECT_EQ(outputField(r.out, "tracking"), "unchecked disabled") << r.out;
    EXPECT_EQ(outputField(r.out, "tracking-caption"), "Cannot hold snapshots whole") << r.out;
    EXPECT_EQ(outputField(r.out, "configure"), "disabled says-why") << r.out;
    EXPECT_EQ(outputField(r.out, "create"), "shown disabled says-why") << r.out;
    EXPECT_EQ(outputField(r.out, "analyzeSpace"), "shown disabled says-why") << r.out;
    EXPECT_EQ(outputField(r.out, "sidebar-menu"), "Open in File Manager") << r.out;
    const std::string refusal =
        "refused: The ext4 volume at " + plain.mountPoint() + " cannot hold snapshots: only btrfs volumes can";
    EXPECT_EQ(outputField(r.out, "helper-space-report"), refusal) << r.out;
    EXPECT_EQ(outputField(r.out, "helper-mount-point").rfind("refused: ", 0), 0u) << r.out;
}

// A volume whose mount never answers (an ext4 volume's table line moved onto
// a FUSE mount whose server never replies) beside the selected one, and 100
// disk events: every listing answers, that volume shows late rather than
// with figures, and the selected volume's figures still follow a write. Its
// sidebar row, its header and its row in the set-up assistant are drawn
// while the window keeps answering: nothing on the GUI thread looks at the
// mount. Beside them a volume whose mount's server has gone (each reading
// fails at once) shows unknown, not "0 bytes".
TEST(SettingsInstalled, AMountThatNeverAnswersShowsLateAndHoldsUpNeitherTheListingNorTheOthers) {
    BtrfsFixture volume;
    Ext4Fixture plain, other("trgone");
    InstalledHelper helper;
    TempDir dir("hung-mount");
    const std::string hungAt = dir.file("hung");
    UnansweredFuseMount hung(hungAt), gone(dir.file("gone"));
    ASSERT_TRUE(hung.mounted && gone.mounted);
    ::close(std::exchange(gone.device, -1));
    listOnMounts(helper, {{plain.mountPoint(), hungAt}, {other.mountPoint(), gone.path}});
    SettingsProbe probe{helper};
    auto r = probe("hung", volume.loopName(), volume.subvolumeUUID());
    ASSERT_EQ(r.status, 0) << r.out << r.err << helper.log();
    EXPECT_EQ(outputField(r.out, "late-volumes"), "1") << r.out;
    EXPECT_EQ(outputField(r.out, "late-used"), "Used: late") << r.out;
    EXPECT_EQ(outputField(r.out, "selected-late"), "no") << r.out;
    EXPECT_NE(outputField(r.out, "free-after"), outputField(r.out, "free-before")) << r.out;
    EXPECT_EQ(outputField(r.out, "late-row"), "shown") << r.out;
    EXPECT_EQ(outputField(r.out, "late-header"), "shown") << r.out;
    EXPECT_EQ(outputField(r.out, "late-assistant-row"), "shown") << r.out;
    EXPECT_EQ(outputField(r.out, "window-answers"), "yes") << r.out;
    EXPECT_EQ(outputField(r.out, "unread-volumes"), "1") << r.out;
    EXPECT_EQ(outputField(r.out, "unread-row"), "Used: unknown") << r.out;
    EXPECT_EQ(outputField(r.out, "unread-group"), "Size: unknown") << r.out;
}

// A volume whose mount answers its statistics slowly but within the
// listing's deadline (a FUSE mount served by this test, 0.8 s per answer),
// and a refresh and a figures scan at once, three times: the listing that
// reaches the mount while the other's reading runs waits for it, so no
// listing has that volume late and the window never shows it late.
TEST(SettingsInstalled, TwoListingsAtOnceGetASlowMountsFiguresNeitherLate) {
    BtrfsFixture volume;
    Ext4Fixture plain;
    InstalledHelper helper;
    TempDir dir("slow-mount");
    UnansweredFuseMount slow(dir.file("slow"));
    ASSERT_TRUE(slow.mounted);
    FuseStatisticsServer server(slow, {}, /*held=*/false, std::chrono::milliseconds(800));
    listOnMounts(helper, {{plain.mountPoint(), slow.path}});
    SettingsProbe probe{helper};
    auto r = probe("slow", volume.loopName(), volume.subvolumeUUID());
    ASSERT_EQ(r.status, 0) << r.out << r.err << helper.log();
    EXPECT_EQ(outputField(r.out, "listings"), "6") << r.out;
    EXPECT_EQ(outputField(r.out, "late-records"), "0") << r.out;
    EXPECT_EQ(outputField(r.out, "late-shown"), "no") << r.out;
    EXPECT_EQ(outputField(r.out, "volumes"), "3") << r.out;
    EXPECT_GE(server.statisticsRequests(), 3) << "each round read the slow mount";
}

// Runs the probe's mode while answering its requests to stop and to start
// the helper (files under the root).
CommandResult runStoppingTheHelper(InstalledHelper& helper, std::function<CommandResult()> probe) {
    auto run = std::async(std::launch::async, std::move(probe));
    auto asked = [&](const char* name) { return std::filesystem::exists(helper.root() + "/" + name); };
    auto answer = [&](const char* name) { std::ofstream(helper.root() + "/" + name).flush(); };
    bool stopped = false, started = false;
    while (run.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (!stopped && asked("stop-helper")) {
            helper.stop();
            answer("helper-stopped");
            stopped = true;
        }
        if (stopped && !started && asked("start-helper")) {
            helper.start();
            answer("helper-started");
            started = true;
        }
    }
    return run.get();
}

// The volume filled until a twentieth of it is free, below the helper's
// low-space threshold (a fifth of a volume this small), and on the disk.
void fillLeavingATwentieth(const std::string& directory) {
    const std::string filler = directory + "/filler.bin";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct statvfs sv {};
    ASSERT_EQ(::fstatvfs(fd, &sv), 0);
    const int64_t total = int64_t(sv.f_blocks * sv.f_frsize), free = int64_t(sv.f_bavail * sv.f_frsize);
    EXPECT_EQ(::fallocate(fd, 0, 0, free - total / 20), 0) << std::strerror(errno);
    ::fsync(fd);
    ::syncfs(fd);
    ::close(fd);
}

// The schedule sheet never writes back what it showed when it opened: a
// schedule switched on with trune while the sheet is open shows in it, and
// Save after one count changed keeps it on; a count changed both in the
// sheet and with trune is named in the sheet before anything is saved, and
// Save then stores the sheet's; after a helper restart the sheet still
// follows, and Save keeps the schedule trune switched off. Opened before the
// first read, the sheet follows that read. A schedule switched on with trune
// whose push the window has not read yet stays on after Save (the store's
// copy, still off, was written back whole). A count trune stores as the
// user's and then changes stays the user's and is named (the sheet had
// taken it for untouched and saved trune's second count).
TEST(SettingsInstalled, TheScheduleSheetWritesOnlyWhatTheUserChangedOntoTheStoredSchedule) {
    BtrfsFixture volume;
    InstalledHelper helper;
    SettingsProbe probe{helper};
    auto r = runStoppingTheHelper(helper, [&] { return probe("lost-update", volume.loopName(), volume.subvolumeUUID()); });
    EXPECT_EQ(r.status, 0) << r.out << r.err << helper.log();
    EXPECT_EQ(outputField(r.out, "early-sheet-before"), "unread") << r.out;
    EXPECT_EQ(outputField(r.out, "early-sheet"), "enabled:off daily:3") << r.out;
    EXPECT_EQ(outputField(r.out, "sheet-opened"), "enabled:off daily:3") << r.out;
    EXPECT_EQ(outputField(r.out, "sheet-followed"), "enabled:on daily:3") << r.out;
    EXPECT_EQ(outputField(r.out, "saved-after-enable"), "yes") << r.out;
    EXPECT_EQ(outputField(r.out, "stored-after-enable"), "enabled:on daily:5") << r.out;
    EXPECT_EQ(outputField(r.out, "conflict-notice"),
              "Changed elsewhere while this sheet was open: Daily keep count. Save stores the values shown here "
              "instead.")
        << r.out;
    EXPECT_EQ(outputField(r.out, "stored-while-noticed"), "enabled:on daily:2") << r.out;
    EXPECT_EQ(outputField(r.out, "sheet-while-noticed"), "enabled:on daily:4") << r.out;
    EXPECT_EQ(outputField(r.out, "saved-after-notice"), "yes") << r.out;
    EXPECT_EQ(outputField(r.out, "stored-after-notice"), "enabled:on daily:4") << r.out;
    EXPECT_EQ(outputField(r.out, "sheet-before-restart"), "enabled:on daily:4") << r.out;
    EXPECT_EQ(outputField(r.out, "sheet-after-restart"), "enabled:off daily:4") << r.out;
    EXPECT_EQ(outputField(r.out, "saved-after-restart"), "yes") << r.out;
    EXPECT_EQ(outputField(r.out, "stored-after-restart"), "enabled:off daily:6") << r.out;
    EXPECT_EQ(outputField(r.out, "saved-over-unread-push"), "yes") << r.out;
    EXPECT_EQ(outputField(r.out, "stored-over-unread-push"), "enabled:on daily:3") << r.out;
    EXPECT_EQ(outputField(r.out, "met-notice"),
              "Changed elsewhere while this sheet was open: Daily keep count. Save stores the values shown here "
              "instead.")
        << r.out;
    EXPECT_EQ(outputField(r.out, "sheet-after-met"), "enabled:on daily:6") << r.out;
    EXPECT_EQ(outputField(r.out, "saved-after-met"), "yes") << r.out;
    EXPECT_EQ(outputField(r.out, "stored-after-met"), "enabled:on daily:6") << r.out;
}

// A never-configured volume 95% full: the helper does not prune it (its
// free-space state has no prune check), and the banner, the card, the sheet
// and trune schedule show all say pruning is off; Save with nothing changed
// keeps it off. Switched on with trune, the banner says pruning is active;
// with the helper stopped it says nothing about pruning.
TEST(SettingsInstalled, EverySurfaceSaysWhatTheHelperDoesOnAVolumeWithoutAStoredSchedule) {
    BtrfsFixture volume;
    fillLeavingATwentieth(volume.volume());
    InstalledHelper helper;
    SettingsProbe probe{helper};
    auto r = runStoppingTheHelper(helper, [&] { return probe("unstored", volume.loopName(), volume.subvolumeUUID()); });
    EXPECT_EQ(r.status, 0) << r.out << r.err << helper.log();
    EXPECT_EQ(outputField(r.out, "report-low"), "yes") << r.out;
    EXPECT_EQ(outputField(r.out, "helper-prunes"), "no") << r.out;
    EXPECT_EQ(outputField(r.out, "banner"), "off") << r.out;
    EXPECT_EQ(outputField(r.out, "card"), "off next:hidden pruning-label:none") << r.out;
    EXPECT_EQ(outputField(r.out, "sheet-prune"), "off") << r.out;
    EXPECT_EQ(outputField(r.out, "trune-prune"), "off") << r.out;
    EXPECT_EQ(outputField(r.out, "saved"), "yes") << r.out;
    EXPECT_EQ(outputField(r.out, "banner-after-save"), "off") << r.out;
    EXPECT_EQ(outputField(r.out, "trune-prune-after-save"), "off") << r.out;
    EXPECT_EQ(outputField(r.out, "banner-pruning-on"), "active") << r.out;
    EXPECT_EQ(outputField(r.out, "banner-away"), "none card-away=unknown next:hidden") << r.out;
}

// Every legend adds up to the size its Total names, and each part is named
// for what it holds: quotas off and 95 % full (btrfs keeps back space that
// is neither used nor available: it had been left out, and the bar scaled to
// used and free), and quotas on with two snapshots holding data the volume
// deleted, whose total the helper does not give (their data had been filed
// under "Other Volumes", though the only other volume, the file system's top
// level, holds a few kilobytes).
TEST(SettingsInstalled, EveryLegendAddsUpToTheSizeWithPartsNamedForWhatTheyHold) {
    for (const bool quotas : {false, true}) {
        SCOPED_TRACE(quotas ? "quotas on, two snapshots" : "quotas off, 95 % full");
        BtrfsFixture volume({.enableQuotas = quotas});
        InstalledHelper helper;
        if (quotas) {
            const std::string trune = InstalledBuild::shared().prefix() + "/bin/trune";
            for (const char* label : {"first", "second"}) {
                const std::string file = volume.volume() + "/" + label + ".bin";
                std::ofstream(file) << std::string(32 << 20, label[0]);
                auto r = helper.runClient({trune, "snapshot", volume.volume() + "@" + label});
                ASSERT_EQ(r.status, 0) << r.err << helper.log();
                std::filesystem::remove(file);
            }
            ::sync();
        } else {
            fillLeavingATwentieth(volume.volume());
        }
        SettingsProbe probe{helper};
        auto r = probe("legend", volume.loopName(), volume.subvolumeUUID());
        ASSERT_EQ(r.status, 0) << r.out << r.err << helper.log();
        std::istringstream sizes(outputField(r.out, "size"));
        std::string size, parts;
        sizes >> size >> parts;
        EXPECT_EQ("parts=" + size, parts) << r.out;
        std::map<std::string, int64_t> part;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("part=", 0) == 0) {
                const auto space = line.rfind(' ');
                part[line.substr(5, space - 5)] = std::stoll(line.substr(space + 1));
            }
        EXPECT_LT(part["Other Volumes"], 1 << 20) << "the top level's few kilobytes: " << r.out;
        EXPECT_GT(part["Not Free"], 0) << r.out;
        EXPECT_NE(outputField(r.out, "legend").find("Not Free: "), std::string::npos) << r.out;
        if (quotas) {
            EXPECT_EQ(outputField(r.out, "snapshot-total"), "none") << r.out;
        }
    }
}

// `trune snapshot` of the selected volume and of the file system's other
// volume one right after the other, in each order: the selected volume's
// table lists its new snapshot within 5 s. The controller kept one pending
// change, so a push of the other volume within the 400 ms wait replaced
// the selected one's, and its table stayed stale until selected again.
TEST(SettingsInstalled, TheSelectedTableFollowsItsSnapshotWhenAnotherVolumePushesWithinTheWait) {
    BtrfsFixture volume;
    InstalledHelper helper;
    SettingsProbe probe{helper};
    auto r = probe("cross", volume.loopName(), volume.subvolumeUUID());
    ASSERT_EQ(r.status, 0) << r.out << r.err << helper.log();
    EXPECT_EQ(outputField(r.out, "selected-then-other"), "listed") << r.out;
    EXPECT_EQ(outputField(r.out, "other-then-selected"), "listed") << r.out;
}

// A helper restart too quick for the application's 5 s ping to notice
// closed the connection the helper pushes over for good: a schedule switched
// on with trune showed only through the 60 s list. The window reopens it and
// shows the change within 10 s; reopened, an idle minute leaves no more
// calls and connections in the helper's log than the minute before.
TEST(SettingsInstalled, AScheduleChangedAfterAQuickHelperRestartShowsWithin10Seconds) {
    BtrfsFixture volume;
    InstalledHelper helper;
    SettingsProbe probe{helper};
    auto run = std::async(std::launch::async,
                          [&] { return probe("restart", volume.loopName(), volume.subvolumeUUID()); });
    bool restarted = false;
    std::chrono::milliseconds down{0};
    while (run.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (!restarted && std::filesystem::exists(helper.root() + "/restart-helper")) {
            const auto stopped = std::chrono::steady_clock::now();
            helper.stop();
            helper.start();
            down = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
            std::ofstream(helper.root() + "/helper-restarted").flush();
            restarted = true;
        }
    }
    auto r = run.get();
    EXPECT_EQ(r.status, 0) << r.out << r.err << helper.log();
    ASSERT_TRUE(restarted) << r.out;
    EXPECT_LT(down, std::chrono::seconds(4)) << "the restart must stay shorter than a ping's interval";
    EXPECT_EQ(outputField(r.out, "after-restart"), "on next:shown") << r.out;
    const std::string before = outputField(r.out, "idle-client-lines-before"),
                      after = outputField(r.out, "idle-client-lines-after");
    ASSERT_FALSE(before.empty() || after.empty()) << r.out;
    // A ping or the health probe may fall once more into either window.
    EXPECT_LE(std::stoi(after), std::stoi(before) + 3) << r.out << helper.log();
    EXPECT_LE(std::stoi(outputField(r.out, "idle-schedule-calls-after")), 2) << r.out;
}

}  // namespace
}  // namespace tr::testing
