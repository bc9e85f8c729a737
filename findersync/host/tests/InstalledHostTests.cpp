// The installed host against the installed helper on a btrfs fixture, on a
// private session bus, with this test playing the application.
#include <fstream>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QUrl>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

#include "app/platform/SingleInstance.hpp"
#include "findersync/host/tests/HostTestSupport.hpp"
#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/InstalledHelper.hpp"

namespace tr::findersync {
namespace {

using tr::testing::BtrfsFixture;
using tr::testing::InstalledBuild;
using tr::testing::InstalledHelper;

// The host process, started as the bus would start it.
class HostProcess {
public:
    HostProcess(const std::string& executable, const std::string& root, const std::string& dataHome) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("TESSARUNE_ROOT", root.c_str(), 1);
            ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
            ::execl(executable.c_str(), executable.c_str(), nullptr);
            ::_exit(127);
        }
    }
    ~HostProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

template <class F>
bool waitFor(F condition, int rounds = 600) {
    for (int i = 0; i < rounds; ++i) {
        QCoreApplication::processEvents();
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

nlohmann::json roots() {
    auto call = QDBusMessage::createMethodCall("com.brambleoak.tessarune.findersync",
                                               "/com/brambleoak/tessarune/findersync",
                                               "com.brambleoak.tessarune.FinderSync", "Roots");
    call.setAutoStartService(false);
    QDBusReply<QString> reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
    if (!reply.isValid()) return {};
    return nlohmann::json::parse(reply.value().toStdString(), nullptr, false);
}

bool observes(const std::string& path) {
    auto doc = roots();
    if (!doc.is_object()) return false;
    for (const auto& p : doc["observed"])
        if (p == path) return true;
    return false;
}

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

// The fixture mounted under /mnt, where removable volumes live: the root
// policy never observes mounts inside system trees such as /tmp.
class MediaFolder {
public:
    MediaFolder() {
        char name[] = "/mnt/tessarune-findersync-XXXXXX";
        if (::mkdtemp(name)) path_ = name;
        const char* old = std::getenv("TMPDIR");
        if (old) saved_ = old;
        ::setenv("TMPDIR", path_.c_str(), 1);
    }
    ~MediaFolder() { ::rmdir(path_.c_str()); }
    void restore() {
        if (saved_.empty()) ::unsetenv("TMPDIR");
        else ::setenv("TMPDIR", saved_.c_str(), 1);
    }

private:
    std::string path_;
    std::string saved_;
};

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

}  // namespace
}  // namespace tr::findersync
