// Feeds each mounted volume's catalog of deleted files into the desktop's
// search index, one domain per volume, at most once per 300 seconds per
// volume; drops the domains of volumes no longer mounted, and once per
// installation everything an earlier release indexed. Failures are logged
// only. Lives on the GUI thread; the index and the catalog answer there.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>

#include "shared/core/InstallationState.hpp"
#include "app/platform/DeletedFilesIndex.hpp"
#include "shared/protocol/HistoryRecords.hpp"
#include "shared/runtime/Clock.hpp"
#include "shared/volumes/APFSVolume.hpp"

namespace tr::app {

class Preferences;

inline constexpr const char* kSpotlightFedVolumesKey = "spotlight.fedVolumeUUIDs";
inline constexpr const char* kSpotlightLegacyPurgedKey = "spotlight.legacyIndexPurged";

class SpotlightIndexer : public QObject {
    Q_OBJECT
public:
    using CatalogAnswer = std::function<void(Result<std::vector<protocol::DeletedFileEntry>>)>;
    struct Services {
        DeletedFilesIndex& index;
        Preferences& preferences;
        const runtime::Clock& clock;
        // HelperClient::deletedFilesCatalog through the helper calls' queue.
        std::function<void(const std::string& volumeID, int64_t limit, CatalogAnswer)> catalog;
        std::function<void(const std::string&)> log;
        // Gone: the index lives in the user's data folder, so nothing is fed.
        const InstallationState* installation = nullptr;
    };
    static constexpr int64_t kCatalogLimit = 20000;
    static constexpr size_t kBatchSize = 500;
    static constexpr std::chrono::seconds kDebounce{300};

    explicit SpotlightIndexer(Services services, QObject* parent = nullptr);

    // The controller's whole volume list after it published a new one.
    void refresh(const std::vector<volumes::APFSVolume>& volumes);

    // The catalog's paths are relative to the volume: joined to the mount
    // path with one "/", except on "/".
    static std::string fullPath(const std::string& mountPath, const std::string& entryPath);
    static DeletedFileItem item(const std::string& mountPath, const protocol::DeletedFileEntry& entry);

private:
    void purgeLegacyIndexIfNeeded(std::function<void()> then);
    void purgeStaleDomains(std::set<std::string> mountedIDs, std::function<void()> then);
    void refreshVolume(const volumes::APFSVolume& volume);
    void indexDeletedFiles(const volumes::APFSVolume& volume, const std::string& mountPath);
    void sendBatches(std::string volumeID, std::string name, std::vector<DeletedFileItem> items, size_t from,
                     int failed);
    std::set<std::string> fedVolumes() const;
    void saveFedVolumes(const std::set<std::string>& ids);
    void log(const std::string& line) const;

    Services services_;
    std::map<std::string, runtime::WallTime> lastRefresh_;
    std::set<std::string> inFlight_;
};

}  // namespace tr::app
