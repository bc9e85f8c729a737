// A notification server and a host that runs a fake service on a thread
// and bus connection of its own, as a real service would run. For tests on
// a private session bus (dbus-run-session).
#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <mutex>

namespace tr::app {

class FakeNotifications : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    std::atomic<int> notifies{0};
    static inline QStringList capabilities{"actions"};
    std::mutex lock;
    QStringList summaries;
    QStringList bodies;
public slots:
    QStringList GetCapabilities() { return capabilities; }
    QString GetServerInformation(QString& vendor, QString& version, QString& spec) {
        vendor = "test";
        version = "1";
        spec = "1.2";
        return "fake";
    }
    uint Notify(const QString&, uint, const QString&, const QString& summary, const QString& body, const QStringList& actions,
                const QVariantMap&, int) {
        {
            std::lock_guard hold(lock);
            summaries << summary;
            bodies << body;
        }
        const uint id = static_cast<uint>(++notifies);
        if (actions.contains("default")) {
            // The user clicks after the reply has arrived.
            auto bus = connection();
            QTimer::singleShot(200, this, [bus, id]() mutable {
                auto signal = QDBusMessage::createSignal("/org/freedesktop/Notifications",
                                                         "org.freedesktop.Notifications", "ActionInvoked");
                signal << id << QString("default");
                bus.send(signal);
            });
        }
        return id;
    }
};

// Tears the fake and its connection down on the fake's own thread.
template <class Fake>
class FakeService {
public:
    FakeService(const QString& connectionName, const QString& objectPath, const QString& serviceName)
        : connectionName_(connectionName) {
        thread_.start();
        host_ = new QObject;
        host_->moveToThread(&thread_);
        QMetaObject::invokeMethod(
            host_,
            [&] {
                bus_ = std::make_unique<QDBusConnection>(
                    QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName));
                fake_ = new Fake;
                bus_->registerObject(objectPath, fake_, QDBusConnection::ExportAllSlots);
                bus_->registerService(serviceName);
            },
            Qt::BlockingQueuedConnection);
    }
    ~FakeService() {
        QMetaObject::invokeMethod(
            host_,
            [&] {
                delete fake_;
                bus_.reset();
                // Frees the service name for the next test's fake.
                QDBusConnection::disconnectFromBus(connectionName_);
                delete host_;
            },
            Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;
    Fake& operator*() { return *fake_; }
    Fake* operator->() { return fake_; }

private:
    QString connectionName_;
    QThread thread_;
    QObject* host_ = nullptr;
    Fake* fake_ = nullptr;
    std::unique_ptr<QDBusConnection> bus_;
};

}  // namespace tr::app
