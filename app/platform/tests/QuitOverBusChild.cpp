// A first start that ends as the application does after a quit from a
// set-up sheet: its event loop ends and the process goes at once, with no
// destructor. Before it quits, its connection queues a burst of signals, so
// the quit's answer waits behind them on the bus's own thread.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>

#include <unistd.h>

#include <cstdio>

#include "app/platform/SingleInstance.hpp"

int main(int argc, char** argv) {
    using tr::app::SingleInstance;
    QCoreApplication application(argc, argv);
    SingleInstance instance;
    if (instance.claim() != SingleInstance::Claim::primary) return 3;
    QObject::connect(&instance, &SingleInstance::actionRequested, [](const QString& name) {
        if (name != "quit") return;
        auto bus = QDBusConnection::sessionBus();
        for (int i = 0; i < 1000; ++i) {
            auto busy = QDBusMessage::createSignal("/test", "com.brambleoak.tessarune.Test", "Busy");
            busy << QByteArray(1024, 'x');
            bus.send(busy);
        }
        QCoreApplication::quit();
    });
    std::puts("ready");
    std::fflush(stdout);
    application.exec();
    instance.leaveBus();
    _exit(0);
}
