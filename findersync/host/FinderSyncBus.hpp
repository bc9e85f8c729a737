// The host on the session bus: what the file-manager shim may ask. Paths
// travel as bytes, since a file name need not be UTF-8 and a D-Bus string
// must be.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusContext>
#include <QList>
#include <QObject>

#include "findersync/core/FinderMenus.hpp"

namespace tr::findersync {

class FinderSyncHost;
class BadgeService;

inline constexpr const char* kHostBusName = "com.brambleoak.tessarune.findersync";
inline constexpr const char* kHostPath = "/com/brambleoak/tessarune/findersync";
inline constexpr const char* kHostInterface = "com.brambleoak.tessarune.FinderSync";
inline constexpr size_t kMaxPerformPaths = 65536;
// The application's signal that the badges setting changed.
inline constexpr const char* kSettingsPath = "/com/brambleoak/tessarune";
inline constexpr const char* kSettingsInterface = "com.brambleoak.tessarune";
inline constexpr const char* kSettingsSignal = "badgesSettingChanged";

// A request from the shim, or the reason it is refused whole.
struct PerformRequest {
    FinderAction action;
    std::vector<std::string> paths;
};
std::variant<PerformRequest, std::string> checkPerformRequest(const std::string& action,
                                                              const QList<QByteArray>& paths);

// The roots and observed folders as the shim reads them (JSON text).
std::string rootsDocument(const FinderSyncHost& host);

class FinderSyncBus : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.brambleoak.tessarune.FinderSync")
public:
    FinderSyncBus(FinderSyncHost& host, QDBusConnection bus, QObject* parent = nullptr);
    // Follows the application's badges setting for `badges`, whose
    // requests come through their own connection (BadgeBus).
    void serveBadges(BadgeService& badges);
    // Takes the name and serves the object; false when another host has it.
    bool claim();

public slots:
    Q_SCRIPTABLE QString Roots();
    Q_SCRIPTABLE void Perform(const QString& action, const QList<QByteArray>& paths);
    Q_SCRIPTABLE void Quit();

signals:
    Q_SCRIPTABLE void RootsChanged();
    // The file manager should ask again for every badge it shows.
    Q_SCRIPTABLE void BadgesReset();

private slots:
    void badgesSettingChanged();

private:
    FinderSyncHost& host_;
    QDBusConnection bus_;
    BadgeService* badges_ = nullptr;
};

}  // namespace tr::findersync
