// The installed host for end-to-end tests and benchmarks: started as the
// bus would start it, asked as the shim asks, on a fixture where roots are
// observed.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fstream>
#include <optional>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>

#include <nlohmann/json.hpp>

#include "tests/support/TempDir.hpp"

namespace tr::findersync::testing {

// The host process, started as the bus would start it; with `asUser`,
// as that user (uid and its gid, no supplementary groups) on `busAddress`;
// with `errorLog`, its standard error (its log without a journal) there.
class HostProcess {
public:
    struct User {
        uid_t uid;
        gid_t gid;
        std::string busAddress;
    };
    HostProcess(const std::string& executable, const std::string& root, const std::string& dataHome,
                std::optional<User> asUser = std::nullopt, const std::string& errorLog = {}) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("TESSARUNE_ROOT", root.c_str(), 1);
            ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
            if (!errorLog.empty()) {
                const int fd = ::open(errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
                if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(125);
            }
            if (asUser) {
                ::setenv("DBUS_SESSION_BUS_ADDRESS", asUser->busAddress.c_str(), 1);
                if (::setgroups(0, nullptr) != 0 || ::setgid(asUser->gid) != 0 || ::setuid(asUser->uid) != 0)
                    ::_exit(126);
            }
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

// A bus of its own that every user may join: the session bus admits only
// its owner, and a host run as another user must still be reachable. It
// starts services from `serviceFolders` alone, with `environment`
// ("NAME=value") added to what they inherit.
class OpenBus {
public:
    explicit OpenBus(const std::vector<std::string>& serviceFolders = {},
                     const std::vector<std::string>& environment = {})
        : dir_("open-bus") {
        ::chmod(dir_.path().c_str(), 0755);
        const std::string config = dir_.path() + "/bus.conf";
        address_ = "unix:path=" + dir_.path() + "/socket";
        std::ofstream out(config);
        out << "<busconfig><type>session</type><listen>" << address_
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/>"
               "</policy>";
        for (const auto& folder : serviceFolders) out << "<servicedir>" << folder << "</servicedir>";
        out << "</busconfig>";
        out.close();
        pid_ = ::fork();
        if (pid_ == 0) {
            for (const auto& variable : environment) ::putenv(const_cast<char*>(variable.c_str()));
            ::execlp("dbus-daemon", "dbus-daemon", ("--config-file=" + config).c_str(), "--nofork", nullptr);
            ::_exit(127);
        }
        for (int i = 0; i < 100 && ::access((dir_.path() + "/socket").c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::chmod((dir_.path() + "/socket").c_str(), 0777);
    }
    ~OpenBus() {
        QDBusConnection::disconnectFromBus("open-bus");
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    const std::string& address() const { return address_; }
    QDBusConnection connection() const {
        return QDBusConnection::connectToBus(QString::fromStdString(address_), "open-bus");
    }

private:
    tr::testing::TempDir dir_;
    std::string address_;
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

inline nlohmann::json roots(QDBusConnection bus = QDBusConnection::sessionBus()) {
    auto call = QDBusMessage::createMethodCall("com.brambleoak.tessarune.findersync",
                                               "/com/brambleoak/tessarune/findersync",
                                               "com.brambleoak.tessarune.FinderSync", "Roots");
    call.setAutoStartService(false);
    QDBusReply<QString> reply = bus.call(call, QDBus::Block, 2000);
    if (!reply.isValid()) return {};
    return nlohmann::json::parse(reply.value().toStdString(), nullptr, false);
}

inline bool observes(const std::string& path, QDBusConnection bus = QDBusConnection::sessionBus()) {
    auto doc = roots(bus);
    if (!doc.is_object()) return false;
    for (const auto& p : doc["observed"])
        if (p == path) return true;
    return false;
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

// The host's peer socket as the shim reaches it: its address asked for on
// `bus`, then a connection of its own; not connected when the host tells
// none or refuses this process.
inline QDBusConnection badgePeer(QDBusConnection bus = QDBusConnection::sessionBus(), QString* address = nullptr) {
    auto call = QDBusMessage::createMethodCall("com.brambleoak.tessarune.findersync.Badges",
                                               "/com/brambleoak/tessarune/findersync",
                                               "com.brambleoak.tessarune.FinderSync", "BadgeAddress");
    call.setAutoStartService(false);
    QDBusReply<QString> reply = bus.call(call, QDBus::Block, 5000);
    const QString told = reply.isValid() ? reply.value() : QString();
    if (address) *address = told;
    const QString name = "badge-peer-" + bus.name();
    QDBusConnection::disconnectFromPeer(name);
    if (told.isEmpty()) return QDBusConnection(name);
    return QDBusConnection::connectToPeer(told, name);
}

// The host's answer for a path, as the shim asks for it: on the session
// bus, or on the host's peer socket (`onPeer`, a connection from badgePeer).
inline std::string badge(const std::string& path, uint64_t id, QDBusConnection bus = QDBusConnection::sessionBus(),
                         bool onPeer = false) {
    auto call = QDBusMessage::createMethodCall(onPeer ? QString() : "com.brambleoak.tessarune.findersync.Badges",
                                               "/com/brambleoak/tessarune/findersync",
                                               "com.brambleoak.tessarune.FinderSync", "RequestBadge");
    call << QByteArray::fromStdString(path) << QVariant::fromValue(qulonglong(id));
    call.setAutoStartService(false);
    QDBusReply<QString> reply = bus.call(call, QDBus::Block, 40000);
    return reply.isValid() ? reply.value().toStdString() : "<no reply: " + reply.error().message().toStdString() + ">";
}

}  // namespace tr::findersync::testing
