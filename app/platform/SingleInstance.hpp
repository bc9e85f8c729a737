// One instance per desktop session: the first start owns the session-bus
// name "com.brambleoak.tessarune" and serves org.freedesktop.Application on
// it; a later start hands its links (Open) or a plain Activate to the first
// and exits. Without a session bus every start runs on its own.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <mutex>

namespace tr::app {

class SingleInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
public:
    static constexpr const char* kBusName = "com.brambleoak.tessarune";
    static constexpr const char* kPath = "/com/brambleoak/tessarune";
    static constexpr const char* kInterface = "org.freedesktop.Application";

    enum class Claim { primary, secondary, noBus };

    explicit SingleInstance(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the name and serves the interface; `secondary` when another
    // instance holds it.
    Claim claim();
    // From a second start: Open(links) when there are any, else Activate.
    // False when the first instance did not answer.
    bool forward(const QStringList& links);
    // Gives the name up once every answer already given has left: the bus
    // sends on a thread of its own, so a process that ends at once after a
    // call (a quit) would otherwise end before its answer does. Blocks at
    // most two seconds; once only, from any thread.
    void leaveBus();

    // The interface; each call is answered at once and the work signalled.
public slots:
    Q_SCRIPTABLE void Activate(const QVariantMap& platformData);
    Q_SCRIPTABLE void Open(const QStringList& uris, const QVariantMap& platformData);
    Q_SCRIPTABLE void ActivateAction(const QString& name, const QVariantList& parameter,
                                     const QVariantMap& platformData);

signals:
    void activateRequested();
    // `activates`: the caller's platform data "activate" (absent: true).
    void openRequested(const QString& link, bool activates);
    void actionRequested(const QString& name);

private:
    QDBusConnection bus_;
    bool registered_ = false;
    std::once_flag left_;
};

}  // namespace tr::app
