/*
 * Exposes a FinderSyncHost on D-Bus. Roots() answers with the host's current state as JSON, and
 * Perform() validates its arguments before passing them on. In the other direction, the host's
 * rootsPublished is sent on as RootsChanged, and a change of the badges setting can lead to
 * BadgesReset. Neither signal carries data, so a listener has to ask again. claim() must succeed
 * before callers can reach the object by its well-known name.
 */
#include "findersync/host/FinderSyncBus.hpp"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "findersync/host/BadgeService.hpp"
#include "findersync/host/FinderSyncHost.hpp"

namespace tr::findersync {

// One bad path refuses the whole request, so part of a selection is never acted on. An empty list
// passes here and is ignored later by FinderSyncHost::perform.
std::variant<PerformRequest, std::string> checkPerformRequest(const std::string& action,
                                                              const QList<QByteArray>& paths) {
    auto parsed = actionFromName(action);
    if (!parsed) return std::string("Unknown action");
    if (size_t(paths.size()) > kMaxPerformPaths) return std::string("Too many paths");
    PerformRequest request{*parsed, {}};
    request.paths.reserve(size_t(paths.size()));
    for (const auto& p : paths) {
        // An empty entry fails the first test as well. A NUL would cut the path short in a C call.
        if (!p.startsWith('/') || p.contains('\0')) return std::string("A path is not absolute or holds NUL");
        request.paths.push_back(p.toStdString());
    }
    return request;
}

std::string rootsDocument(const FinderSyncHost& host) {
    nlohmann::json roots = nlohmann::json::array();
    for (const auto& [mount, root] : host.roots().snapshot()) roots.push_back(root);
    nlohmann::json doc = {{"roots", roots}, {"observed", host.observed()}};
    // Mount paths come from the helper as text; a name that is not UTF-8
    // is replaced rather than failing the whole document.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

FinderSyncBus::FinderSyncBus(FinderSyncHost& host, QDBusConnection bus, QObject* parent)
    : QObject(parent), host_(host), bus_(std::move(bus)) {
    // Qt can only unpack Perform's list of byte arrays once the type is registered, so this must
    // come before the object is exported.
    qDBusRegisterMetaType<QList<QByteArray>>();
    connect(&host_, &FinderSyncHost::rootsPublished, this, &FinderSyncBus::RootsChanged);
}

bool FinderSyncBus::claim() {
    // interface() is null on a connection that is not open, so this test guards the call below.
    if (!bus_.isConnected()) return false;
    // The object is exported before the name is taken, so whoever sees the name appear finds the
    // object there.
    if (!bus_.registerObject(kHostPath, this, QDBusConnection::ExportScriptableContents)) return false;
    auto reply = bus_.interface()->registerService(kHostBusName, QDBusConnectionInterface::DontQueueService,
                                                   QDBusConnectionInterface::DontAllowReplacement);
    // A name already taken still gives a valid reply, just not ServiceRegistered, so both tests
    // are needed.
    return reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered;
}

QString FinderSyncBus::Roots() { return QString::fromStdString(rootsDocument(host_)); }

void FinderSyncBus::Perform(const QString& action, const QList<QByteArray>& paths) {
    auto checked = checkPerformRequest(action.toStdString(), paths);
    if (auto* why = std::get_if<std::string>(&checked)) {
        if (calledFromDBus())
            sendErrorReply(QDBusError::InvalidArgs, QString::fromStdString(*why));
        return;
    }
    auto& request = std::get<PerformRequest>(checked);
    // The file manager's display and session, for an application started
    // for the action: a caller of another user's reads as none.
    std::optional<SessionEnvironment> session;
    if (calledFromDBus()) {
        auto* daemon = connection().interface();
        const auto pid = daemon->servicePid(message().service());
        const auto uid = daemon->serviceUid(message().service());
        // If either lookup fails, session stays empty and the action still goes ahead.
        if (pid.isValid() && uid.isValid() && uid.value() == ::geteuid()) session = sessionEnvironmentOf(pid_t(pid.value()));
    }
    host_.perform(request.action, request.paths, session);
}

void FinderSyncBus::serveBadges(BadgeService& badges) {
    // Kept as a bare pointer, so badges must outlive the settings signals that reach this object.
    badges_ = &badges;
    bus_.connect(QString(), kSettingsPath, kSettingsInterface, kSettingsSignal, this, SLOT(badgesSettingChanged()));
}

void FinderSyncBus::badgesSettingChanged() {
    if (!badges_) return;
    // Called on a badge worker, under the service's lock: the signal is
    // sent from this object's thread, and dropped if it is gone by then.
    badges_->settingsChanged(
        [this] { QMetaObject::invokeMethod(this, [this] { emit BadgesReset(); }, Qt::QueuedConnection); });
}

// Queued, so this call returns to its dispatcher before the event loop is told to quit.
void FinderSyncBus::Quit() { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); }

}  // namespace tr::findersync
