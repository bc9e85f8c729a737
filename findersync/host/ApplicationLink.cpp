#include "findersync/host/ApplicationLink.hpp"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QStringList>
#include <QVariantMap>

namespace tr::findersync {

bool openInApplication(QDBusConnection bus, const std::string& link, bool activates, const std::string& prefix) {
    if (bus.isConnected() && bus.interface()->isServiceRegistered(kApplicationBusName)) {
        auto call = QDBusMessage::createMethodCall(kApplicationBusName, kApplicationPath,
                                                   "org.freedesktop.Application", "Open");
        call << QStringList{QString::fromStdString(link)} << QVariantMap{{"activate", activates}};
        return bus.send(call);
    }
    // argv, no shell: the link is one argument whatever it holds.
    return QProcess::startDetached(QString::fromStdString(prefix + "/bin/Tessarune"),
                                   {QString::fromStdString(link)});
}

}  // namespace tr::findersync
