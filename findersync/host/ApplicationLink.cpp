#include "findersync/host/ApplicationLink.hpp"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QVariantMap>

#include "shared/protocol/FinderProtocol.hpp"

namespace tr::findersync {

bool openInApplication(QDBusConnection bus, const std::string& link, bool activates, const std::string& prefix) {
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
    environment.insert(protocol::kOpenLinkVariable, QString::fromStdString(link));
    process.setProcessEnvironment(environment);
    return process.startDetached();
}

}  // namespace tr::findersync
