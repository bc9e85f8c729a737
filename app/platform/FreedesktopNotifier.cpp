/*
 * Sends notifications with asynchronous D-Bus calls and turns a click on one back into its link.
 * The first notify asks the server for its capabilities; until the answer comes, notifications
 * wait in a queue, which is then sent in order. The id in a Notify reply keys the link table,
 * which the two signals connected in the constructor look up and shrink. Replies and signals
 * arrive through the Qt event loop.
 */
#include "app/platform/FreedesktopNotifier.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QVariantMap>

namespace tr::app {
namespace {
const char* const kService = "org.freedesktop.Notifications";
const char* const kPath = "/org/freedesktop/Notifications";
const char* const kInterface = "org.freedesktop.Notifications";
}  // namespace

FreedesktopNotifier::FreedesktopNotifier(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
    bus_.connect(kService, kPath, kInterface, "ActionInvoked", this, SLOT(actionInvoked(uint, QString)));
    bus_.connect(kService, kPath, kInterface, "NotificationClosed", this, SLOT(closed(uint, uint)));
}

// A reply counts as a server being there, whatever it contains; an error or 5 seconds without an
// answer gives false.
void FreedesktopNotifier::probe(std::function<void(bool)> done) {
    auto msg = QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetServerInformation");
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(msg, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [done = std::move(done)](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        done(!w->isError());
    });
}

// Works in one pass over the input, so the ampersand of an entity just written is not escaped
// again: a<b becomes a&lt;b.
QString FreedesktopNotifier::escapedBody(const QString& body) {
    QString out;
    out.reserve(body.size());
    for (QChar c : body) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

void FreedesktopNotifier::notify(const std::string& title, const std::string& body,
                                 const std::optional<std::string>& deepLink) {
    // Tests whether the answer is known, not what it is: a known false also sends at once.
    if (bodyMarkup_) return send({title, body, deepLink});
    pending_.push_back({title, body, deepLink});
    if (askingCapabilities_) return;
    askingCapabilities_ = true;
    auto msg = QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities");
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(msg, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QDBusPendingReply<QStringList> reply = *w;
        askingCapabilities_ = false;
        // No answer: escaped, which at worst shows an entity as typed.
        bodyMarkup_ = reply.isError() || reply.value().contains("body-markup");
        auto queued = std::move(pending_);
        pending_.clear();
        for (const auto& n : queued) send(n);
    });
}

// bodyMarkup_ must hold a value here, since it is dereferenced; notify checks it first and the
// capabilities reply sets it first.
void FreedesktopNotifier::send(const Pending& n) {
    const std::string& title = n.title;
    const auto& deepLink = n.deepLink;
    const QString body = *bodyMarkup_ ? escapedBody(QString::fromStdString(n.body)) : QString::fromStdString(n.body);
    auto msg = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    QStringList actions;
    if (deepLink) actions << "default" << "Open";
    msg << QString("Tessarune") << uint(0) << QString("com.brambleoak.tessarune") << QString::fromStdString(title)
        << body << actions << QVariantMap() << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(msg, 5000), this);
    QPointer<FreedesktopNotifier> self(this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [self, deepLink](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QDBusPendingReply<uint> reply = *w;
        // The server picks the id, so the link can be stored only once the reply is in.
        if (self && deepLink && !reply.isError()) self->links_[reply.value()] = *deepLink;
    });
}

void FreedesktopNotifier::onActivated(std::function<void(const std::string&)> handler) {
    activated_ = std::move(handler);
}

void FreedesktopNotifier::actionInvoked(uint id, const QString& action) {
    auto it = links_.find(id);
    if (it == links_.end() || action != "default") return;
    // Copied because the erase destroys the entry. Erasing before the handler runs means a second
    // click on the same id finds nothing.
    const std::string link = it->second;
    links_.erase(it);
    if (activated_) activated_(link);
}

void FreedesktopNotifier::closed(uint id, uint) { links_.erase(id); }

}  // namespace tr::app
