// The installed host against the installed helper on a btrfs fixture, on a
// private session bus, with this test playing the application.
#include <filesystem>
#include <fstream>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QUrl>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

#include "app/platform/SingleInstance.hpp"
#include "app/platform/tests/FakeNotificationServer.hpp"
#include "findersync/host/tests/HostTestSupport.hpp"
#include "findersync/host/tests/InstalledHostSupport.hpp"
#include "helper/service/tests/ServiceTestSupport.hpp"
#include "shared/rules/HelperSettings.hpp"
#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/InstalledHelper.hpp"
#include "tests/support/TemporaryAccount.hpp"

namespace tr::findersync {
namespace {

using tr::testing::BtrfsFixture;
using tr::testing::InstalledBuild;
using tr::testing::InstalledHelper;
using namespace findersync::testing;

void perform(const std::string& action, const std::string& path) {
    auto call = QDBusMessage::createMethodCall("com.brambleoak.tessarune.findersync",
                                               "/com/brambleoak/tessarune/findersync",
                                               "com.brambleoak.tessarune.FinderSync", "Perform");
    call << QString::fromStdString(action) << QVariant::fromValue(QList<QByteArray>{QByteArray::fromStdString(path)});
    QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
}

std::string queryValue(const std::string& link, const char* name) {
    QUrl url(QString::fromStdString(link));
    QUrlQuery query(url.query(QUrl::FullyEncoded));
    return QByteArray::fromPercentEncoding(query.queryItemValue(name, QUrl::FullyEncoded).toUtf8()).toStdString();
}

TEST(InstalledHost, RootsTicketsAndHandOff) {
    findersync::testing::ensureApplication();
    qDBusRegisterMetaType<QList<QByteArray>>();
    MediaFolder media;
    BtrfsFixture fixture;
    media.restore();
    InstalledHelper helper;
    tr::testing::TempDir data("host-data");
    const std::string probe = InstalledBuild::shared().addTestClient(
        "gui", std::string(std::getenv("TESSARUNE_BUILD_DIR")) + "/findersync/host/tessarune-ticket-probe");

    // This test is the application.
    app::SingleInstance application(QDBusConnection::sessionBus());
    ASSERT_EQ(application.claim(), app::SingleInstance::Claim::primary);
    std::vector<std::pair<std::string, bool>> opened;
    QObject::connect(&application, &app::SingleInstance::openRequested,
                     [&](const QString& link, bool activates) { opened.push_back({link.toStdString(), activates}); });

    HostProcess host(helper.prefix() + "/libexec/tessarune-findersync", helper.root(), data.path());
    ASSERT_TRUE(waitFor([&] { return observes(fixture.volume()); })) << roots().dump();

    // A subvolume mounted later is observed once the mount settled.
    const std::string second = fixture.mountSubvolume("second");
    ASSERT_TRUE(waitFor([&] { return observes(second); })) << roots().dump();

    // The background menu's "Create Safety Snapshot": a ticketed link,
    // handed over without raising the application.
    perform("create-folder-snapshot", fixture.volume());
    ASSERT_TRUE(waitFor([&] { return opened.size() == 1; }));
    EXPECT_FALSE(opened[0].second);
    const std::string link = opened[0].first;
    EXPECT_TRUE(link.starts_with("tessarune://snapshot?path=")) << link;
    EXPECT_EQ(queryValue(link, "path"), fixture.volume());
    const std::string ticket = queryValue(link, "ticket");
    ASSERT_FALSE(ticket.empty()) << link;
    auto redeem = [&] {
        return helper.runClient({probe, helper.socketPath(), InstalledBuild::shared().helperExecutable(), ticket,
                                 "snapshot", fixture.volume()})
            .out;
    };
    EXPECT_EQ(redeem(), "redeemed\n");
    EXPECT_EQ(redeem(), "refused\n");

    // Without the helper the link still goes, without a ticket.
    helper.stop();
    perform("create-folder-snapshot", fixture.volume());
    ASSERT_TRUE(waitFor([&] { return opened.size() == 2; }));
    EXPECT_EQ(opened[1].first.find("ticket="), std::string::npos) << opened[1].first;
    ASSERT_TRUE(waitFor([&] {
        int failed = 0;
        for (auto& r : findersync::testing::readRecords(data.path() + "/Tessarune/finder-diagnostics.jsonl"))
            failed += r["event"] == "action-ticket-failed";
        return failed == 1;
    }));
}

// The file manager's "Restore Previous Version…" with the application
// closed, the host started by a bus whose activation environment names no
// display: the application is started with the file manager's display
// (here one nobody serves, so it ends as it starts), and that failed start
// is told to the user by a desktop notice and written to the host's log.
// The host had started it with its own environment and told nobody.
TEST(InstalledHost, TheApplicationStartsInTheCallersSessionAndAStartThatFailsIsTold) {
    findersync::testing::ensureApplication();
    MediaFolder media;
    BtrfsFixture fixture;
    media.restore();
    InstalledHelper helper;
    tr::testing::TempDir data("host-data");
    app::FakeService<app::FakeNotifications> notices("test-notices", "/org/freedesktop/Notifications",
                                                     "org.freedesktop.Notifications");
    // The bus's activation environment: no display, no Qt platform.
    struct NoDisplay {
        std::vector<std::pair<std::string, std::optional<std::string>>> saved;
        NoDisplay() {
            for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
                const char* value = std::getenv(name);
                saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
                ::unsetenv(name);
            }
        }
        ~NoDisplay() {
            for (const auto& [name, value] : saved)
                if (value) ::setenv(name.c_str(), value->c_str(), 1);
        }
    } noDisplay;
    const std::string log = data.file("host-errors.log");
    HostProcess host(helper.prefix() + "/libexec/tessarune-findersync", helper.root(), data.path(), std::nullopt, log);
    ASSERT_TRUE(waitFor([&] { return observes(fixture.volume()); })) << roots().dump();

    // The file manager, with a display of its own, calls as the shim does.
    std::string bytes;
    for (unsigned char c : fixture.volume()) bytes += (bytes.empty() ? "byte " : ", ") + std::to_string(c);
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(bus);
    auto call = tr::testing::run({"/usr/bin/env", "-i", std::string("DBUS_SESSION_BUS_ADDRESS=") + bus,
                                  "DISPLAY=:97", "/usr/bin/gdbus", "call", "--session", "--dest",
                                  "com.brambleoak.tessarune.findersync", "--object-path",
                                  "/com/brambleoak/tessarune/findersync", "--method",
                                  "com.brambleoak.tessarune.FinderSync.Perform", "restore-version",
                                  "[[" + bytes + "]]"});
    ASSERT_EQ(call.status, 0) << call.out << call.err;

    ASSERT_TRUE(waitFor([&] { return notices->notifies.load() > 0; })) << tr::testing::readFile(log);
    {
        std::lock_guard hold(notices->lock);
        EXPECT_EQ(notices->summaries, QStringList{"Tessarune could not be opened"});
        EXPECT_TRUE(notices->bodies.value(0).startsWith("It closed as soon as it started")) << notices->bodies.value(0).toStdString();
    }
    const std::string written = tr::testing::readFile(log);
    EXPECT_NE(written.find("the application ended as it started, before it took its bus name (DISPLAY=:97 "
                           "WAYLAND_DISPLAY=none)"),
              std::string::npos)
        << written;
    EXPECT_EQ(written.find("tessarune://"), std::string::npos) << "the link stays out of the log";
}

// The installation's activation files start the installed host, on a bus
// that knows no other service folder: under either name, one process.
TEST(InstalledHost, TheBusStartsItThroughItsInstalledServiceFiles) {
    findersync::testing::ensureApplication();
    const std::string prefix = InstalledBuild::shared().prefix();
    tr::testing::TempDir root("host-root");
    tr::testing::TempDir data("host-data");
    OpenBus bus({prefix + "/share/dbus-1/services"},
                {"TESSARUNE_ROOT=" + root.path(), "XDG_DATA_HOME=" + data.path()});
    auto connection = bus.connection();
    ASSERT_TRUE(connection.isConnected());

    auto call = QDBusMessage::createMethodCall("com.brambleoak.tessarune.findersync",
                                               "/com/brambleoak/tessarune/findersync",
                                               "com.brambleoak.tessarune.FinderSync", "Roots");
    QDBusReply<QString> started = connection.call(call, QDBus::Block, 30000);
    auto* daemon = connection.interface();
    QDBusReply<uint> owner = daemon->servicePid("com.brambleoak.tessarune.findersync");
    // The host is the bus's child, not ours: it is waited for by its /proc
    // entry, so it has ended before its data folder is removed (a host still
    // stopping would make that folder again).
    struct Stop {
        pid_t pid;
        ~Stop() {
            if (pid <= 0) return;
            ::kill(pid, SIGTERM);
            const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
            for (int i = 0; i < 200; ++i) {
                std::ifstream in(stat);
                std::string pidField, name, state;
                if (!(in >> pidField >> name >> state) || state == "Z") return;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ::kill(pid, SIGKILL);
        }
    } stop{owner.isValid() ? pid_t(owner.value()) : 0};
    ASSERT_TRUE(started.isValid()) << started.error().name().toStdString() << ": "
                                   << started.error().message().toStdString();
    ASSERT_TRUE(owner.isValid());
    std::error_code error;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(owner.value()) + "/exe", error).string(),
              prefix + "/libexec/tessarune-findersync");
    ASSERT_TRUE(waitFor([&] { return daemon->isServiceRegistered("com.brambleoak.tessarune.findersync.Badges"); }));
    EXPECT_EQ(daemon->servicePid("com.brambleoak.tessarune.findersync.Badges").value(), owner.value());

    // The badge name alone starts it too.
    ::kill(stop.pid, SIGTERM);
    ASSERT_TRUE(waitFor([&] { return !daemon->isServiceRegistered("com.brambleoak.tessarune.findersync"); }));
    QDBusReply<void> byBadges = daemon->startService("com.brambleoak.tessarune.findersync.Badges");
    ASSERT_TRUE(byBadges.isValid()) << byBadges.error().message().toStdString();
    QDBusReply<uint> second = daemon->servicePid("com.brambleoak.tessarune.findersync.Badges");
    ASSERT_TRUE(second.isValid());
    stop.pid = pid_t(second.value());
    EXPECT_NE(second.value(), owner.value());
}

void switchBadges(tr::testing::ServiceHarness& h, bool on) {
    HelperSettings settings;
    settings.finderBadgesEnabled = on;
    auto r = h.call("setHelperSettings:reply:", nlohmann::json::array({tr::testing::base64(toJSON(settings).dump())}));
    ASSERT_TRUE(h.answered(r));
    ASSERT_TRUE(r[1].is_null()) << r.dump();
    // As the application tells every file-manager host.
    QDBusConnection::sessionBus().send(
        QDBusMessage::createSignal("/com/brambleoak/tessarune", "com.brambleoak.tessarune", "badgesSettingChanged"));
}

TEST(InstalledHost, BadgesFromIndexedSnapshots) {
    findersync::testing::ensureApplication();
    MediaFolder media;
    tr::testing::ServiceHarness h;
    media.restore();
    const std::string volume = h.volume.volume();
    std::ofstream(volume + "/same.txt") << "kept";
    std::ofstream(volume + "/changed.txt") << "before";
    // Another user's files: in a folder only its owner may enter, and one
    // anyone may find but only its owner read.
    std::filesystem::create_directories(volume + "/private");
    // The user reaches the volume through the fixture's own folders.
    for (auto p = std::filesystem::path(volume); p != "/mnt" && p != "/"; p = p.parent_path())
        ::chmod(p.c_str(), 0755);
    ::chmod((volume + "/private").c_str(), 0700);
    std::ofstream(volume + "/private/secret.txt") << "mine";
    std::ofstream(volume + "/unreadable.txt") << "mine";
    ::chmod((volume + "/unreadable.txt").c_str(), 0600);
    switchBadges(h, true);
    h.createManualSnapshots(3);
    ASSERT_TRUE(h.helper.waitForHistoryIdle()) << h.helper.log();
    std::ofstream(volume + "/changed.txt", std::ios::app) << " and after";
    std::ofstream(volume + "/new.txt") << "new";

    tr::testing::TempDir data("host-data");
    auto host = std::make_unique<HostProcess>(h.helper.prefix() + "/libexec/tessarune-findersync", h.helper.root(),
                                              data.path());
    ASSERT_TRUE(waitFor([&] { return observes(volume); })) << roots().dump();

    // As the shim asks: on the host's own socket, whose address it tells.
    QString address;
    QDBusConnection peer = badgePeer(QDBusConnection::sessionBus(), &address);
    ASSERT_TRUE(peer.isConnected()) << address.toStdString();
    uint64_t id = 0;
    EXPECT_EQ(badge(volume + "/same.txt", ++id, peer, true), "history-3") << h.helper.log();
    EXPECT_EQ(badge(volume + "/changed.txt", ++id, peer, true), "modified");
    EXPECT_EQ(badge(volume + "/new.txt", ++id, peer, true), "");
    // The session name answers the same.
    EXPECT_EQ(badge(volume + "/same.txt", ++id), "history-3");

    switchBadges(h, false);
    EXPECT_TRUE(waitFor([&] { return badge(volume + "/same.txt", ++id, peer, true) == ""; }));
    switchBadges(h, true);
    EXPECT_TRUE(waitFor([&] { return badge(volume + "/same.txt", ++id, peer, true) == "history-3"; }));

    // The socket goes with the host.
    const std::string socket = address.toStdString().substr(std::string("unix:path=").size());
    ASSERT_EQ(::access(socket.c_str(), F_OK), 0) << socket;
    QDBusConnection::disconnectFromPeer(peer.name());
    host.reset();
    EXPECT_NE(::access(socket.c_str(), F_OK), 0) << socket;

    // The host as a user: the helper answers for what that user may read.
    tr::testing::TemporaryAccount account;
    OpenBus bus;
    tr::testing::TempDir accountData("host-account-data");
    ASSERT_EQ(::chown(accountData.path().c_str(), account.uid(), account.primaryGroup()), 0);
    HostProcess userHost(h.helper.prefix() + "/libexec/tessarune-findersync", h.helper.root(), accountData.path(),
                         HostProcess::User{account.uid(), account.primaryGroup(), bus.address()});
    ASSERT_TRUE(waitFor([&] { return observes(volume, bus.connection()); }, 100)) << roots(bus.connection()).dump();
    // Its socket serves that user alone: this process is refused, and asks
    // on the bus instead, as the shim does.
    QString userAddress;
    // Refused once the host has read the peer's credentials.
    QDBusConnection refused = badgePeer(bus.connection(), &userAddress);
    EXPECT_TRUE(waitFor([&] { return !refused.isConnected(); }, 100));
    EXPECT_FALSE(userAddress.isEmpty());
    EXPECT_EQ(badge(volume + "/same.txt", 1, bus.connection()), "history-3") << h.helper.log();
    EXPECT_EQ(badge(volume + "/private/secret.txt", 2, bus.connection()), "");
    EXPECT_EQ(badge(volume + "/unreadable.txt", 3, bus.connection()), "");
    const auto records = findersync::testing::readRecords(accountData.path() + "/Tessarune/finder-diagnostics.jsonl");
    for (const auto& r : records) EXPECT_NE(r["event"], "badge-query-failed") << r.dump();
    EXPECT_FALSE(records.empty()) << "the host as the user writes its own records";
}

}  // namespace
}  // namespace tr::findersync
