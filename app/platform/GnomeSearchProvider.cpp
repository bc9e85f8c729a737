/*
 * Answers the desktop shell's search calls from the deleted-files index. Searches and metadata
 * requests are answered late: the slot marks its reply as delayed, hands the work to the index and
 * returns a placeholder, and the callback sends the real reply. Activating a result looks its id
 * up again to find the volume and path behind it.
 */
#include "app/platform/GnomeSearchProvider.hpp"

#include <QDBusMessage>
#include <QDBusMetaType>

namespace tr::app {
namespace {

// Trims each term and drops those that are only white space, so a search of blanks ends up with no
// words.
std::vector<std::string> toStrings(const QStringList& list) {
    std::vector<std::string> out;
    for (const auto& s : list) {
        const QString t = s.trimmed();
        if (!t.isEmpty()) out.push_back(t.toStdString());
    }
    return out;
}

}  // namespace

GnomeSearchProvider::GnomeSearchProvider(DeletedFilesIndex& index, Targets targets, QObject* parent)
    : QObject(parent), index_(index), targets_(std::move(targets)) {
    // Qt can put this list type into a D-Bus reply only once it is registered.
    qDBusRegisterMetaType<QList<QVariantMap>>();
}

bool GnomeSearchProvider::registerOn(QDBusConnection bus) {
    return bus.registerObject(kPath, this, QDBusConnection::ExportScriptableSlots);
}

// The answer goes out when the index's queue has it; the GUI thread never
// waits on SQLite.
QStringList GnomeSearchProvider::searchLater(const QStringList& terms) {
    auto words = toStrings(terms);
    // The connection and message exist only during a D-Bus call, so a direct call has nobody to
    // answer later.
    if (!calledFromDBus()) return {};
    if (words.empty()) return {};
    // Without this Qt would send the empty list returned below as the answer. The callback holds
    // copies of the connection and the message, as the call's context is gone when it runs.
    setDelayedReply(true);
    index_.search(std::move(words), kResultLimit,
                  [bus = connection(), call = message()](Result<std::vector<DeletedFileMatch>> found) {
                      QStringList ids;
                      if (found)
                          for (const auto& m : *found) ids << QString::fromStdString(m.id);
                      // Sent after a failed search too, with an empty list, so the caller is not
                      // left waiting.
                      bus.send(call.createReply(QVariant(ids)));
                  });
    return {};
}

QStringList GnomeSearchProvider::GetInitialResultSet(const QStringList& terms) { return searchLater(terms); }

// Ignores the previous results and searches the whole index again with the new terms.
QStringList GnomeSearchProvider::GetSubsearchResultSet(const QStringList&, const QStringList& terms) {
    return searchLater(terms);
}

QList<QVariantMap> GnomeSearchProvider::GetResultMetas(const QStringList& identifiers) {
    if (!calledFromDBus() || identifiers.isEmpty()) return {};
    setDelayedReply(true);
    std::vector<std::string> ids;
    for (const auto& id : identifiers) ids.push_back(id.toStdString());
    index_.lookup(std::move(ids), [bus = connection(), call = message()](Result<std::vector<DeletedFileMatch>> found) {
        QList<QVariantMap> metas;
        if (found) {
            for (const auto& m : *found) {
                metas << QVariantMap{{"id", QString::fromStdString(m.id)},
                                     {"name", QString::fromUtf8(m.item.title.data(), qsizetype(m.item.title.size()))},
                                     {"description", QString::fromStdString(m.item.description)}};
            }
        }
        bus.send(call.createReply(QVariant::fromValue(metas)));
    });
    return {};
}

// An id that is no longer found does nothing. Volume V and path /a/b reach the target as V|/a/b.
void GnomeSearchProvider::ActivateResult(const QString& identifier, const QStringList&, uint) {
    index_.lookup({identifier.toStdString()}, [activate = targets_.activate](Result<std::vector<DeletedFileMatch>> found) {
        if (!found || found->empty() || !activate) return;
        const auto& m = found->front();
        activate(m.volumeID + "|" + m.item.path);
    });
}

void GnomeSearchProvider::LaunchSearch(const QStringList&, uint) {
    if (targets_.launchSearch) targets_.launchSearch();
}

}  // namespace tr::app
