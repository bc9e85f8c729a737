#include "app/platform/SingleInstance.hpp"

#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace tr::app {

SingleInstance::SingleInstance(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {}

SingleInstance::~SingleInstance() { leaveBus(); }

void SingleInstance::leaveBus() {
    std::call_once(left_, [this] {
        if (!registered_) return;
        bus_.unregisterObject(kPath);
        // A call of our own leaves after every message queued before it, so
        // its answer means they all reached the bus.
        QDBusConnectionInterface* daemon = bus_.interface();
        if (!daemon) return;
        const int timeout = daemon->timeout();
        daemon->setTimeout(2000);
        bus_.unregisterService(kBusName);
        daemon->setTimeout(timeout);
    });
}

SingleInstance::Claim SingleInstance::claim() {
    if (!bus_.isConnected() || !bus_.interface()) return Claim::noBus;
    // No queueing and no replacement: exactly one owner at a time.
    auto reply = bus_.interface()->registerService(kBusName, QDBusConnectionInterface::DontQueueService,
                                                   QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid()) return Claim::noBus;
    if (reply.value() != QDBusConnectionInterface::ServiceRegistered) return Claim::secondary;
    registered_ = bus_.registerObject(kPath, kInterface, this, QDBusConnection::ExportScriptableSlots);
    return Claim::primary;
}

bool SingleInstance::forward(const QStringList& links) {
    QDBusMessage call;
    if (links.isEmpty()) {
        call = QDBusMessage::createMethodCall(kBusName, kPath, kInterface, "Activate");
        call << QVariantMap();
    } else {
        call = QDBusMessage::createMethodCall(kBusName, kPath, kInterface, "Open");
        call << links << QVariantMap();
    }
    auto reply = bus_.call(call, QDBus::Block, 10000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

void SingleInstance::Activate(const QVariantMap&) { emit activateRequested(); }

void SingleInstance::Open(const QStringList& uris, const QVariantMap& platformData) {
    // The file manager's snapshot requests ask not to be brought forward.
    const bool activates = platformData.value("activate", true).toBool();
    for (const auto& uri : uris) emit openRequested(uri, activates);
}

void SingleInstance::ActivateAction(const QString& name, const QVariantList&, const QVariantMap&) {
    emit actionRequested(name);
}

}  // namespace tr::app
