// The desktop shell's search reads the deleted-files index here, on the
// single instance's bus name. It answers only while the application runs:
// no activation file starts it for a search. Result ids are index numbers,
// never "<volume>|<path>" (a D-Bus string must be UTF-8, a path need not).
#pragma once

#include <functional>
#include <string>

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include "app/platform/DeletedFilesIndex.hpp"

namespace tr::app {

class GnomeSearchProvider : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gnome.Shell.SearchProvider2")
public:
    static constexpr const char* kPath = "/com/brambleoak/tessarune/SearchProvider";
    static constexpr int kResultLimit = 20;

    struct Targets {
        // A chosen result: the search item's identifier "<volume id>|<path>".
        std::function<void(const std::string& identifier)> activate;
        // The shell's "more results": the application's own search.
        std::function<void()> launchSearch;
    };

    GnomeSearchProvider(DeletedFilesIndex& index, Targets targets, QObject* parent = nullptr);
    // Serves the interface at kPath on `bus`.
    bool registerOn(QDBusConnection bus);

public slots:
    Q_SCRIPTABLE QStringList GetInitialResultSet(const QStringList& terms);
    Q_SCRIPTABLE QStringList GetSubsearchResultSet(const QStringList& previousResults, const QStringList& terms);
    Q_SCRIPTABLE QList<QVariantMap> GetResultMetas(const QStringList& identifiers);
    Q_SCRIPTABLE void ActivateResult(const QString& identifier, const QStringList& terms, uint timestamp);
    Q_SCRIPTABLE void LaunchSearch(const QStringList& terms, uint timestamp);

private:
    QStringList searchLater(const QStringList& terms);
    DeletedFilesIndex& index_;
    Targets targets_;
};

}  // namespace tr::app
