// The D-Bus layers against fake services on a private session bus (the
// test runs under dbus-run-session). Each fake lives on a thread of its own
// with a connection of its own, as a real service would.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <mutex>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include <mutex>

#include "app/core/helper/HelperManager.hpp"
#include "app/core/tests/CoreFakes.hpp"
#include "app/platform/FreedesktopNotifier.hpp"
#include "app/platform/FreedesktopShell.hpp"
#include "app/platform/LogindPowerEvents.hpp"
#include "app/core/shell/DeepLinks.hpp"
#include "app/platform/GnomeSearchProvider.hpp"
#include "app/platform/SingleInstance.hpp"
#include "app/platform/SqliteDeletedFilesIndex.hpp"
#include "app/platform/SystemdServiceManager.hpp"
#include "app/platform/tests/FakeNotificationServer.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::app {

// Plays the one systemd call the tests need. The test thread sets the mode and the delay while the
// slot runs on the service's thread, which is why both are atomic.
class FakeSystemd : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.systemd1.Manager")
public:
    std::atomic<int> mode{0};  // 0 enabled, 1 disabled, 2 no such unit, 3 masked, 4 other error
    std::atomic<int> delayMs{0};
public slots:
    QString GetUnitFileState(const QString& unit) {
        if (delayMs) QThread::msleep(static_cast<unsigned long>(delayMs.load()));
        // A request for some other unit gets a word that is no systemd state, so a wrong unit name
        // does not pass as one of the regular answers.
        if (unit != "com.brambleoak.Tessarune.Helper.service") return "bad";
        switch (mode.load()) {
        case 0: return "enabled";
        case 1: return "disabled";
        // sendErrorReply() answers the call itself, so the empty string returned after it is not
        // sent as a second reply.
        case 2: sendErrorReply("org.freedesktop.systemd1.NoSuchUnit", "Unit not found."); return {};
        case 3: return "masked";
        default: sendErrorReply("org.freedesktop.DBus.Error.AccessDenied", "no"); return {};
        }
    }
};

// A file manager that takes its time to answer.
class FakeFileManager1 : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // Goes up only after the sleep, so a count of 1 means that a request has run to its end and
    // not merely arrived.
    std::atomic<int> shown{0};
public slots:
    void ShowFolders(const QStringList&, const QString&) {
        QThread::msleep(3000);
        ++shown;
    }
};

namespace {

// Turns the event loop in slices of up to 50 ms until the condition holds or 10 s have passed. The
// condition is tested many times and once more at the end, so it must have no side effects.
// Callers rely on the loop turning here, because replies and signals for objects on this thread
// are delivered by it.
bool waitFor(const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return done();
}

class DBusPlatformTest : public ::testing::Test {
protected:
    // The application object has to exist before the Qt D-Bus and event loop calls that the tests
    // make.
    DBusPlatformTest() { testing::ensureApplication(); }
    // A fatal failure in SetUp makes googletest skip the test body, so without a bus each test
    // ends here with the hint.
    void SetUp() override { ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under dbus-run-session"; }
};

TEST_F(DBusPlatformTest, SystemdUnitFileStateMapsToServiceStatus) {
    FakeService<FakeSystemd> fake("fake-systemd", "/org/freedesktop/systemd1", "org.freedesktop.systemd1");
    SystemdServiceManager::Options options;
    options.bus = QDBusConnection::sessionBus();
    options.systemd = true;
    // No helper can be found under this prefix, so the statuses have to come from the fake's
    // answers.
    options.prefix = "/nonexistent";
    SystemdServiceManager manager(options);
    // Only the NoSuchUnit error means not found. A masked unit and any other error, here
    // AccessDenied, both give unknown, so a refused question is not taken for a missing service.
    const std::vector<std::pair<int, ServiceStatus>> cases = {
        {0, ServiceStatus::enabled},  {1, ServiceStatus::notRegistered}, {2, ServiceStatus::notFound},
        {3, ServiceStatus::unknown},  {4, ServiceStatus::unknown},
    };
    // One manager serves all the modes, so a status remembered from the first round would fail the
    // second.
    for (auto [mode, expected] : cases) {
        SCOPED_TRACE(mode);
        fake->mode = mode;
        EXPECT_EQ(manager.status(), expected);
    }
}

// The largest gap between the ticks of a 10 ms timer while `body` runs and
// the event loop turns for `ms`: how long the window could not repaint.
int longestStall(int ms, const std::function<void()>& body) {
    QElapsedTimer clock, sinceTick;
    int longest = 0;
    QTimer probe;
    probe.setInterval(10);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        // restart() returns the milliseconds since the last tick and starts the next measurement
        // in one step, so no time is lost between two gaps.
        longest = std::max(longest, int(sinceTick.restart()));
    });
    probe.start();
    sinceTick.start();
    clock.start();
    // The timer cannot fire while body holds the thread. A body that blocks for 3000 ms therefore
    // shows as a gap of about 3000 at the next tick, against the usual 10 or so.
    body();
    while (clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // The time since the last tick counts too. If body alone used up all of `ms`, the loop above
    // never ran and this is the only place where the stall shows.
    return std::max(longest, int(sinceTick.elapsed()));
}

// A service manager and a file manager that answer after 3 seconds: the
// status poll and the reveal go on while the event loop keeps turning. A
// call made on the GUI thread would stall it for the whole 3 s; the bound
// leaves room for a loaded machine's scheduling.
TEST_F(DBusPlatformTest, SlowBusAnswersNeverStallTheEventLoop) {
    FakeService<FakeSystemd> systemd("fake-systemd-slow", "/org/freedesktop/systemd1", "org.freedesktop.systemd1");
    FakeService<FakeFileManager1> files("fake-files-slow", "/org/freedesktop/FileManager1",
                                        "org.freedesktop.FileManager1");
    // Set before the manager exists, so its very first status question already meets the slow
    // service.
    systemd->delayMs = 3000;
    tr::testing::TempDir dir("app-slow-bus");
    SystemdServiceManager::Options options;
    options.bus = QDBusConnection::sessionBus();
    options.prefix = dir.path();
    SystemdServiceManager service(options);
    testing::FakeHelperEndpoint endpoint;
    InMemoryNotificationInbox inbox;
    Preferences preferences(dir.path() + "/prefs", [](const std::string&) {});
    QueueOffloader worker(runtime::DispatchQueue::concurrent("tests.slowbus"));
    {
        HelperManager manager({service, endpoint, preferences, inbox, runtime::Clock::system(), worker, nullptr, "", "1",
                               [](bool, const std::string&) {}});
        // The window of 3500 ms outlasts the 3000 ms delay, so both the wait and the arrival of
        // the answer fall inside the measurement. A blocking call would give a gap near 3000 and
        // miss the bound of 1000.
        EXPECT_LT(longestStall(3500, [&] { manager.startMonitoring(); }), 1000);
        // The stall bound alone would also hold if nothing had been asked; this shows that the
        // slow answer really reached the manager's state.
        EXPECT_TRUE(waitFor([&] { return manager.state().kind == InstallState::Kind::enabled; }))
            << int(manager.state().kind) << " " << manager.state().message;
        manager.stopMonitoring();
        // Lets work still on the queue finish before the block ends and the manager is destroyed;
        // 10 s is ample for a status call that takes 3 s.
        EXPECT_TRUE(worker.waitUntilIdle(std::chrono::seconds(10)));
    }

    FreedesktopFileManager fileManager(QDBusConnection::sessionBus());
    bool asked = false;
    // showFolder() has to return true well before the file manager answers: the window is 500 ms
    // and the answer takes 3000. Its result therefore says that the request went out, not that the
    // folder is on screen.
    EXPECT_LT(longestStall(500, [&] { asked = fileManager.showFolder(dir.path()); }), 1000);
    EXPECT_TRUE(asked);
    // The request still has to arrive; the count reaches 1 about 3 s after it was sent.
    EXPECT_TRUE(waitFor([&] { return files->shown == 1; }));
}

TEST_F(DBusPlatformTest, WithoutSystemdTheInstalledHelperCountsAsEnabled) {
    tr::testing::TempDir dir("app-service");
    SystemdServiceManager::Options options;
    options.systemd = false;
    options.prefix = dir.path();
    SystemdServiceManager manager(options);
    EXPECT_EQ(manager.status(), ServiceStatus::notFound);
    ::mkdir((dir.path() + "/libexec").c_str(), 0755);
    // An empty file without execute permission is enough, so the status rests on the helper's
    // presence alone. The temporary stream closes at the end of the statement, before the status
    // is read again.
    std::ofstream(dir.path() + "/libexec/com.brambleoak.Tessarune.Helper") << "";
    EXPECT_EQ(manager.status(), ServiceStatus::enabled);
}

// The clean-up's exit status as the uninstall reads it: mounts left in use
// are no failure (the uninstall names them), anything else is.
TEST_F(DBusPlatformTest, CleanupStatusOfTheServiceProgram) {
    // One run of the clean-up program: its script, whether cleanup() succeeds, and the error text
    // on failure. Exit 75 succeeds even with a message on stderr. Exit 1 fails with that message,
    // without the newline echo adds, or with the general text when the program printed nothing.
    struct Case {
        const char* script;
        bool ok;
        std::string text;
    } cases[] = {
        {"exit 0", true, ""},
        {"echo 'Could not unmount /media/a@snap-1: Device or resource busy.' >&2; exit 75", true, ""},
        {"echo 'Could not remove /var/lib/x: Permission denied' >&2; exit 1", false,
         "Could not remove /var/lib/x: Permission denied"},
        {"exit 1", false, kCleanupFailedText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        tr::testing::TempDir dir("app-service-cleanup");
        ::mkdir((dir.path() + "/libexec").c_str(), 0755);
        const std::string program = dir.path() + "/libexec/tessarune-service";
        // The temporary stream is closed when this statement ends. That matters because Linux
        // refuses to run a file that is still open for writing.
        std::ofstream(program) << "#!/bin/sh\n" << c.script << "\n";
        ::chmod(program.c_str(), 0755);
        SystemdServiceManager::Options options;
        options.systemd = false;
        options.prefix = dir.path();
        options.asRoot = true;
        auto cleaned = SystemdServiceManager(options).cleanup({"/media/a@snap-1"});
        EXPECT_EQ(bool(cleaned), c.ok);
        // There is an error to read only when the call failed, so the text is compared in those
        // rows alone.
        if (!cleaned) {
            EXPECT_EQ(cleaned.error().description, c.text);
        }
    }
}

TEST_F(DBusPlatformTest, PrepareForSleepReachesSubscribers) {
    auto fakeBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-logind");
    // The sender must own this name: a subscription that names org.freedesktop.login1 as its
    // sender receives signals only from the name's owner.
    ASSERT_TRUE(fakeBus.registerService("org.freedesktop.login1"));
    LogindPowerEvents power(QDBusConnection::sessionBus());
    std::vector<bool> seen;
    power.subscribe([&](bool s) { seen.push_back(s); });
    testing::pump();
    // Sleep goes out first and wake second on one connection. D-Bus keeps the order of messages
    // from one sender, so the exact sequence can be checked below.
    for (bool sleeping : {true, false}) {
        auto signal = QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                                 "PrepareForSleep");
        signal << sleeping;
        fakeBus.send(signal);
    }
    EXPECT_TRUE(waitFor([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
    QDBusConnection::disconnectFromBus("fake-logind");
}

TEST_F(DBusPlatformTest, NotificationsProbeNotifyAndActivate) {
    FreedesktopNotifier notifier(QDBusConnection::sessionBus());
    std::optional<bool> available;
    notifier.probe([&](bool ok) { available = ok; });
    EXPECT_TRUE(waitFor([&] { return available.has_value(); }));
    EXPECT_FALSE(*available);  // no service yet

    FakeService<FakeNotifications> fake("fake-notifications", "/org/freedesktop/Notifications",
                                        "org.freedesktop.Notifications");

    // A new notifier, made once the service is up, so this probe owes nothing to what the first
    // one found out.
    FreedesktopNotifier live(QDBusConnection::sessionBus());
    // Without the reset the wait below would end at once on the earlier false.
    available.reset();
    live.probe([&](bool ok) { available = ok; });
    EXPECT_TRUE(waitFor([&] { return available.has_value(); }));
    EXPECT_TRUE(*available);
    std::vector<std::string> opened;
    live.onActivated([&](const std::string& link) { opened.push_back(link); });
    // This one carries no link and the next one does. Both must reach the server, but the handler
    // may report only the link of the second.
    live.notify("Title", "Body", std::nullopt);
    live.notify("Title", "Body", std::string("tessarune://search"));
    EXPECT_TRUE(waitFor([&] { return !opened.empty(); }));
    EXPECT_EQ(opened, std::vector<std::string>{"tessarune://search"});
    EXPECT_EQ(fake->notifies.load(), 2);
}

// A body-markup server would draw a file name as a link or blank a body
// at a bare "&": the body goes escaped there, and as typed elsewhere.
TEST_F(DBusPlatformTest, NotificationBodiesAreEscapedOnlyForMarkupServers) {
    const QString name = "<a href=\"file:///etc\">x</a> & co";
    struct Case {
        QStringList capabilities;
        QString body;
    };
    // Only the angle brackets and the ampersand are replaced; the quotes stay as they are even for
    // a markup server. Without "body-markup" the name goes through unchanged.
    const Case cases[] = {
        {{"actions", "body", "body-markup"}, "&lt;a href=\"file:///etc\"&gt;x&lt;/a&gt; &amp; co"},
        {{"actions", "body"}, name},
    };
    for (const auto& c : cases) {
        // The list is static and shared by all instances of the fake, so it is set before this
        // round's server starts and put back after the loop for later tests.
        FakeNotifications::capabilities = c.capabilities;
        FakeService<FakeNotifications> fake("fake-notifications", "/org/freedesktop/Notifications",
                                            "org.freedesktop.Notifications");
        FreedesktopNotifier live(QDBusConnection::sessionBus());
        // Sent twice to check that the first notification of a new notifier is treated just like a
        // later one.
        live.notify("Title", name.toStdString(), std::nullopt);
        live.notify("Title", name.toStdString(), std::nullopt);
        EXPECT_TRUE(waitFor([&] { return fake->notifies.load() == 2; }));
        // The service's thread writes the list, so reading it here needs the lock.
        std::lock_guard hold(fake->lock);
        EXPECT_EQ(fake->bodies, QStringList({c.body, c.body}));
    }
    FakeNotifications::capabilities = {"actions"};
}

// A later start runs on a connection of its own and blocks on its call, as
// a second process would.
std::future<bool> secondStart(QStringList links, QString name) {
    // Runs on a real thread because claim and forward block, while the first instance answers on
    // the test's thread. Callers must therefore turn the event loop until the future is ready;
    // calling get() straight away would block the thread that has to reply. The arguments are
    // captured by value since the caller returns first. Each call needs its own connection name,
    // as Qt hands back the existing connection for a name already in use.
    return std::async(std::launch::async, [links, name] {
        bool handed = false;
        {
            SingleInstance second(QDBusConnection::connectToBus(QDBusConnection::SessionBus, name));
            // True only if the start found another instance and that one took the links; a start
            // that wrongly became the first gives false.
            handed = second.claim() == SingleInstance::Claim::secondary && second.forward(links);
        }
        QDBusConnection::disconnectFromBus(name);
        return handed;
    });
}

TEST_F(DBusPlatformTest, SecondStartHandsItsLinksOrAnActivateToTheFirst) {
    std::vector<std::string> seen;
    {
        SingleInstance first(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "first-start"));
        ASSERT_EQ(first.claim(), SingleInstance::Claim::primary);
        // The three handlers write into one list, so the checks below cover the order of the
        // signals and also catch an extra one.
        QObject::connect(&first, &SingleInstance::activateRequested, [&] { seen.push_back("activate"); });
        QObject::connect(&first, &SingleInstance::openRequested,
                         [&](const QString& link, bool activates) {
                             seen.push_back((activates ? "open " : "open quietly ") + link.toStdString());
                         });
        QObject::connect(&first, &SingleInstance::actionRequested,
                         [&](const QString& name) { seen.push_back("action " + name.toStdString()); });

        auto plain = secondStart({}, "second-start-1");
        // A zero timeout only asks whether the thread is done, which leaves the time to the event
        // loop that serves its calls.
        EXPECT_TRUE(waitFor([&] { return plain.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        EXPECT_TRUE(plain.get());
        auto linked = secondStart({"tessarune://search", "tessarune://versions?path=/a"}, "second-start-2");
        EXPECT_TRUE(waitFor([&] { return linked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        EXPECT_TRUE(linked.get());
        // The start without links gave one activate. The start with two links gave two opens in
        // their order and no activate of its own.
        EXPECT_EQ(seen, (std::vector<std::string>{"activate", "open tessarune://search",
                                                  "open tessarune://versions?path=/a"}));

        QDBusMessage action = QDBusMessage::createMethodCall(SingleInstance::kBusName, SingleInstance::kPath,
                                                             SingleInstance::kInterface, "ActivateAction");
        // Action name, parameters and platform data, the arguments of ActivateAction in the
        // freedesktop application interface. The last two are empty but must be there for the
        // signature to match.
        action << QString("about") << QVariantList() << QVariantMap();
        auto other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "action-caller");
        // send() does not wait for a reply. A blocking call from this thread would hold up the
        // very loop that has to serve it.
        other.send(action);
        EXPECT_TRUE(waitFor([&] { return seen.size() == 4; }));
        EXPECT_EQ(seen.back(), "action about");

        QDBusMessage quiet = QDBusMessage::createMethodCall(SingleInstance::kBusName, SingleInstance::kPath,
                                                            SingleInstance::kInterface, "Open");
        // The entry "activate" set to false in the platform data arrives as the signal's second
        // argument, which the handler above records as "open quietly".
        quiet << QStringList{"tessarune://snapshot?path=/a"} << QVariantMap{{"activate", false}};
        other.send(quiet);
        EXPECT_TRUE(waitFor([&] { return seen.size() == 5; }));
        EXPECT_EQ(seen.back(), "open quietly tessarune://snapshot?path=/a");
        QDBusConnection::disconnectFromBus("action-caller");
    }
    // Closed after the block, so the instance is destroyed while its connection is still open.
    QDBusConnection::disconnectFromBus("first-start");
    // With the first gone, the next start is the first again.
    SingleInstance next(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "next-start"));
    EXPECT_EQ(next.claim(), SingleInstance::Claim::primary);
}

// A quit over the bus (as the uninstall by hand asks for one) is answered
// even when the process ends at once after its event loop.
TEST_F(DBusPlatformTest, AQuitOverTheBusIsAnsweredBeforeTheProcessEnds) {
    // Whether a reply gets out before the process ends is a matter of timing, so one good round
    // would prove little; three give a lost reply more chances to show.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        QProcess child;
        child.start(TESSARUNE_QUIT_OVER_BUS_CHILD, {});
        // The child's "ready" is awaited first, so that the quit does not go out while the child
        // is still starting.
        ASSERT_TRUE(child.waitForReadyRead(10000)) << child.readAllStandardError().toStdString();
        ASSERT_EQ(child.readAllStandardOutput().trimmed(), "ready");
        auto quit = QDBusMessage::createMethodCall(SingleInstance::kBusName, SingleInstance::kPath,
                                                   SingleInstance::kInterface, "ActivateAction");
        quit << QString("quit") << QVariantList() << QVariantMap();
        // Blocking is fine here because the answer comes from another process. If the child went
        // away without replying, the bus would send an error instead and the type check would
        // fail.
        auto reply = QDBusConnection::sessionBus().call(quit, QDBus::Block, 10000);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        // The child must be gone before the next round, which needs the same bus name for a new
        // one.
        ASSERT_TRUE(child.waitForFinished(10000));
        EXPECT_EQ(child.exitCode(), 0);
    }
}

// The shell's search on the instance's bus name: terms as plain text, metas
// by index number, and a chosen result opening the version browser.
TEST_F(DBusPlatformTest, SearchProviderAnswersFromTheDeletedFilesIndex) {
    const QString conn = "provider-instance";
    auto bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, conn);
    {
        SingleInstance instance(bus);
        ASSERT_EQ(instance.claim(), SingleInstance::Claim::primary);
        QObject context;
        // The index opens its database through this function, and ":memory:" keeps it in SQLite's
        // memory, so no file is left behind.
        SqliteDeletedFilesIndex index(&context, [] { return DeletedFilesDatabase::open(":memory:"); });
        bool stored = false;
        // Three kinds of name: a plain one, one full of signs and words that a full-text query
        // would read as syntax, and a path with the lone byte 0xE9. That byte is not valid UTF-8,
        // so the display name has the replacement character in its place.
        index.index("V1",
                    {{"/srv/data/docs/essay.txt", "essay.txt", "Deleted file in Tessarune history", 5},
                     {"/srv/data/say \"NEAR\" -x*.txt", "say \"NEAR\" -x*.txt", "Deleted", 1},
                     {"/srv/data/caf\xe9.txt", "caf\xef\xbf\xbd.txt", "Deleted", 1}},
                    [&](Status s) { stored = bool(s); });
        ASSERT_TRUE(waitFor([&] { return stored; }));

        std::vector<std::string> activated;
        std::vector<VersionControlRequest> opened;
        // Records the requests to open the version browser. The volume list places V1 at
        // /srv/data, where the indexed files lie, so their links lead to a known volume.
        DeepLinkDispatcher links({{},
                                  [&](const VersionControlRequest& r, bool) { opened.push_back(r); },
                                  [] {
                                      volumes::APFSVolume v;
                                      v.id = "V1";
                                      v.name = "Data";
                                      v.mountPath = "/srv/data";
                                      v.fileSystemKind = "btrfs";
                                      return std::vector<volumes::APFSVolume>{v};
                                  },
                                  [](const std::string&) {}});
        // Activation is followed the whole way: the identifier is noted, turned into a link and
        // dispatched, and the request then appears in `opened`.
        GnomeSearchProvider provider(index, {[&](const std::string& identifier) {
                                                 activated.push_back(identifier);
                                                 if (auto link = spotlightIdentifierLink(identifier))
                                                     links.dispatch(*link);
                                             },
                                             {}});
        ASSERT_TRUE(provider.registerOn(bus));

        auto caller = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "provider-caller");
        // Calls the provider as the shell would, from a second connection. The provider answers on
        // this same thread, so the call is asynchronous and the event loop turns until the reply
        // is in.
        auto call = [&](const char* method, const QVariantList& args) {
            auto m = QDBusMessage::createMethodCall(SingleInstance::kBusName, GnomeSearchProvider::kPath,
                                                    "org.gnome.Shell.SearchProvider2", method);
            m.setArguments(args);
            QDBusPendingCall pending = caller.asyncCall(m);
            waitFor([&] { return pending.isFinished(); });
            return pending.reply();
        };
        auto ids = [&](const QStringList& terms) {
            auto reply = call("GetInitialResultSet", {terms});
            EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
            return reply.arguments().value(0).toStringList();
        };
        struct Case {
            QStringList terms;
            int count;
        };
        // "ESSAY" with "txt" shows that case is ignored and that both terms must match, and "es"
        // that the start of a word is enough. "NEAR" with "OR" finds nothing because OR is looked
        // up as a word and not obeyed as an operator. No terms, or only blanks, give no results
        // instead of all of them.
        const std::vector<Case> cases = {
            {{"essay"}, 1}, {{"ESSAY", "txt"}, 1}, {{"\"NEAR\""}, 1}, {{"-x*"}, 1}, {{"NEAR", "OR"}, 0},
            {{"es"}, 1},    {{"caf"}, 1},          {{}, 0},              {{"  "}, 0},  {{"nothing"}, 0},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.terms.join(" ").toStdString());
            EXPECT_EQ(ids(c.terms).size(), c.count);
        }
        // The earlier result set is passed in empty and the search still finds the file, so a
        // subsearch does not depend on the ids it is given.
        auto sub = call("GetSubsearchResultSet", {QStringList{}, QStringList{"essay"}});
        EXPECT_EQ(sub.arguments().value(0).toStringList().size(), 1);

        // Ids are taken from a reply and handed back unchanged, as the shell does; the test does
        // not build a valid one itself.
        const QString essay = ids({"essay"}).value(0);
        auto metas = call("GetResultMetas", {QStringList{essay, "77:1", "bogus"}});
        ASSERT_EQ(metas.type(), QDBusMessage::ReplyMessage) << metas.errorMessage().toStdString();
        // An array of maps arrives as a packed D-Bus argument, and qdbus_cast unpacks it into Qt
        // types.
        const QList<QVariantMap> list = qdbus_cast<QList<QVariantMap>>(metas.arguments().value(0));
        ASSERT_EQ(list.size(), 1) << "unknown ids give nothing";
        EXPECT_EQ(list[0].value("id").toString(), essay);
        EXPECT_EQ(list[0].value("name").toString(), "essay.txt");
        EXPECT_EQ(list[0].value("description").toString(), "Deleted file in Tessarune history");

        // An unknown id comes first and must do nothing: the check below finds one identifier, the
        // one from the second call. The last argument is a uint because the method's signature is
        // "sasu"; a plain 0 would go out as a signed integer.
        call("ActivateResult", {"77:1", QStringList{"x"}, uint(0)});
        call("ActivateResult", {essay, QStringList{"essay"}, uint(0)});
        ASSERT_TRUE(waitFor([&] { return !opened.empty(); }));
        // The identifier is the volume's id, a bar and the file's path.
        EXPECT_EQ(activated, (std::vector<std::string>{"V1|/srv/data/docs/essay.txt"}));
        EXPECT_EQ(opened[0].volumeID, "V1");
        ASSERT_TRUE(opened[0].focusPath);
        EXPECT_TRUE(QString::fromStdString(*opened[0].focusPath).endsWith("docs/essay.txt")) << *opened[0].focusPath;

        // A non-UTF-8 path acts with its own bytes.
        const QString raw = ids({"caf"}).value(0);
        // Emptied so that the wait below ends on the new activation and not on the one before it.
        activated.clear();
        call("ActivateResult", {raw, QStringList{"caf"}, uint(0)});
        ASSERT_TRUE(waitFor([&] { return !activated.empty(); }));
        // D-Bus strings must be valid UTF-8, so this path could not have crossed the bus as text.
        // The byte 0xE9 is intact here because the id led back to the stored path, not to the
        // display name.
        EXPECT_EQ(activated[0], "V1|/srv/data/caf\xe9.txt");
        QDBusConnection::disconnectFromBus("provider-caller");
    }
    // The block has already destroyed the provider and the instance, so nothing is still
    // registered through this connection when its name is given up.
    QDBusConnection::disconnectFromBus(conn);
}

}  // namespace
}  // namespace tr::app

#include "DBusPlatformTests.moc"
