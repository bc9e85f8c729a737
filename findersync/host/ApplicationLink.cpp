#include "findersync/host/ApplicationLink.hpp"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <fstream>
#include <memory>

#include "shared/protocol/FinderProtocol.hpp"

namespace tr::findersync {
namespace {

// How long a started application has to take its bus name; one that still
// runs by then is left to itself.
constexpr int kStartChecks = 80;
constexpr int kStartCheckMs = 250;

// Ended, or a zombie its new parent has not reaped yet.
bool hasEnded(qint64 pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    // The name may hold spaces; the state follows its closing parenthesis.
    std::string line;
    if (!std::getline(in, line)) return true;
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

std::string shownValue(const QProcessEnvironment& environment, const char* name) {
    return environment.contains(name) ? environment.value(name).toStdString() : "none";
}

// Watches the started application on the event loop until it takes its
// bus name, ends, or has run for kStartChecks checks.
void watchStart(QDBusConnection bus, qint64 pid, std::string given, FailedStart failed) {
    auto* timer = new QTimer(QCoreApplication::instance());
    auto checks = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, bus, pid, given, failed, checks] {
        const bool named = bus.isConnected() && bus.interface()->isServiceRegistered(kApplicationBusName);
        if (named || ++*checks >= kStartChecks) return timer->deleteLater();
        if (!hasEnded(pid)) return;
        timer->deleteLater();
        failed(StartFailure::endedAtOnce,
               "the application ended as it started, before it took its bus name (" + given + ")");
    });
    timer->start(kStartCheckMs);
}

}  // namespace

const char* failedStartBody(StartFailure failure) {
    switch (failure) {
    case StartFailure::notStarted:
        return "It could not be started, so the file manager's action did nothing. Open Tessarune from your "
               "applications, then try the action again.";
    case StartFailure::endedAtOnce:
        break;
    }
    return "It closed as soon as it started, so the file manager's action did nothing. Open Tessarune from your "
           "applications, then try the action again.";
}

std::optional<SessionEnvironment> sessionEnvironmentOf(pid_t pid) {
    QFile file(QString("/proc/%1/environ").arg(pid));
    if (pid <= 0 || !file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray all = file.readAll();
    if (all.isEmpty()) return std::nullopt;
    SessionEnvironment session;
    for (const QByteArray& entry : all.split('\0')) {
        const auto equals = entry.indexOf('=');
        if (equals <= 0) continue;
        const std::string name = entry.left(equals).toStdString();
        for (const char* wanted : kSessionVariables)
            if (name == wanted) session[name] = entry.mid(equals + 1).toStdString();
    }
    return session;
}

bool openInApplication(QDBusConnection bus, const std::string& link, bool activates, const std::string& prefix,
                       const std::optional<SessionEnvironment>& session, FailedStart failed) {
    if (bus.isConnected() && bus.interface()->isServiceRegistered(kApplicationBusName)) {
        auto call = QDBusMessage::createMethodCall(kApplicationBusName, kApplicationPath,
                                                   "org.freedesktop.Application", "Open");
        call << QStringList{QString::fromStdString(link)} << QVariantMap{{"activate", activates}};
        return bus.send(call);
    }
    // The link (a ticket in it) goes in the environment: a command line is
    // for every user to read. No shell.
    QProcess process;
    process.setProgram(QString::fromStdString(prefix + "/bin/Tessarune"));
    auto environment = QProcessEnvironment::systemEnvironment();
    // The caller's display and session, not this host's: the bus starts the
    // host with its activation environment, which may name no display.
    if (session) {
        for (const char* name : kSessionVariables) {
            auto it = session->find(name);
            if (it != session->end()) environment.insert(name, QString::fromStdString(it->second));
            else environment.remove(name);
        }
    }
    environment.insert(protocol::kOpenLinkVariable, QString::fromStdString(link));
    process.setProcessEnvironment(environment);
    const std::string given = "DISPLAY=" + shownValue(environment, "DISPLAY") +
                              " WAYLAND_DISPLAY=" + shownValue(environment, "WAYLAND_DISPLAY");
    qint64 pid = 0;
    if (!process.startDetached(&pid)) {
        if (failed) failed(StartFailure::notStarted, "the application could not be started (" + given + ")");
        return false;
    }
    if (failed) watchStart(bus, pid, given, std::move(failed));
    return true;
}

}  // namespace tr::findersync
