// The Temporal Search palette without its widgets: the debounced search of
// every searchable volume (at most four helper calls at a time, each with a
// cancellation of its own), the ranked hits and their selection, the versions
// of the first hits, and the hit actions (timeline, preview, restored copy).
// GUI thread only.
#pragma once

#include <QObject>
#include <QLocale>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/core/shell/DeepLinks.hpp"
#include "app/core/search/TemporalHits.hpp"
#include "app/core/versions/RestoreEndpoint.hpp"
#include "app/core/versions/VersionControlEndpoint.hpp"
#include "shared/runtime/Clock.hpp"

namespace tr::app {

class SnapshotMountLeases;
class Task;

struct TemporalSearchServices {
    VersionControlEndpoint& versions;
    RestoreEndpoint& restores;
    SnapshotMountLeases& leases;
    runtime::Clock& clock;
    // The application's volume list, as the controller publishes it.
    std::function<std::vector<volumes::APFSVolume>()> volumes;
    // Brings the application forward and opens the version browser.
    std::function<void(const VersionControlRequest&)> openTimeline;
    // Shows a restored copy in the file manager; returns at once.
    std::function<void(const std::string& path)> reveal;
    // A fresh lease-holder name; empty: "palette-" and a new UUID.
    std::function<std::string()> newHolder = {};
};

// The hit's second line: its folder, then its version count and the span of
// its dates once the versions are known, or else a file's size.
QString temporalHitSubtitle(const TemporalHit& hit, const QLocale& locale = QLocale::system());

class TemporalSearchModel : public QObject {
    Q_OBJECT
public:
    static constexpr auto kDebounce = std::chrono::milliseconds(250);
    static constexpr size_t kConcurrentSearches = 4;
    static constexpr size_t kPerVolumeLimit = 200;
    static constexpr size_t kPrefetchCount = 12;
    static constexpr auto kRestorePoll = std::chrono::milliseconds(400);
    static constexpr const char* kNoMatches = "No matches in current files or snapshot history.";
    static constexpr const char* kExcludedNote =
        "Locations excluded from indexing (in Settings, Indexing) cannot be searched.";

    enum class Middle { results, empty, nothing };

    explicit TemporalSearchModel(TemporalSearchServices services, QObject* parent = nullptr);
    ~TemporalSearchModel() override;

    // Each change starts a new search; the running one is cancelled.
    void setQuery(const QString& query);
    const QString& query() const { return query_; }

    const std::vector<TemporalHit>& hits() const { return hits_; }
    const std::optional<std::string>& selectedID() const { return selectedID_; }
    void setSelectedID(std::optional<std::string> id);
    const TemporalHit* selectedHit() const;
    bool isSearching() const { return isSearching_; }
    const std::optional<PaletteStatus>& status() const { return status_; }
    bool searchHasMore() const { return searchHasMore_; }
    FooterLine footer() const { return footerLine(status_, searchHasMore_); }
    Middle middle() const;
    const std::string& mountHolder() const { return holder_; }

    // Mounted volumes that can hold snapshots, in the controller's order.
    std::vector<volumes::APFSVolume> searchableVolumes() const;
    // The scope row, and the rows' volume badges, once two volumes could answer.
    bool showsScopeRow() const;
    bool showsVolumeName() const;
    const std::set<std::string>& selectedVolumeIDs() const { return selectedVolumeIDs_; }
    void toggleVolume(const std::string& volumeID);
    void selectAllVolumes();

    void moveSelection(int step);
    // The selected hit's timeline, else the first hit's; false with no hit.
    bool openSelected();
    void openTimeline(const TemporalHit& hit);
    void quickLook(const TemporalHit& hit);
    void restoreCopy(const TemporalHit& hit);

    // The palette left the screen: the search stops, its mounts go, and it
    // starts afresh under a new holder name when shown again.
    void disappeared();

signals:
    void queryChanged();
    void hitsChanged();
    // One hit's versions arrived; its row is at `index`.
    void hitChanged(int index);
    void selectionChanged();
    void searchingChanged();
    void statusChanged();
    void scopeChanged();
    void previewRequested(const QString& path);
    void dismissRequested();

private:
    struct Run;
    void scheduleSearch();
    void cancelSearch();
    void startNext(const std::shared_ptr<Run>& run);
    void merge(const std::shared_ptr<Run>& run);
    void prefetch(std::vector<std::string> ids, size_t index, std::string query);
    void setSearching(bool on);
    void setStatus(std::optional<PaletteStatus> status);
    void withNewestVersion(const TemporalHit& hit, std::function<void(const protocol::FileVersion&)> then);
    void pollRestore(std::string jobID, std::string hitPath, std::shared_ptr<Task> task);
    std::string trimmedQuery() const;
    std::string makeHolder() const;

    TemporalSearchServices services_;
    QString query_;
    std::vector<TemporalHit> hits_;
    std::optional<std::string> selectedID_;
    bool isSearching_ = false;
    std::optional<PaletteStatus> status_;
    bool searchHasMore_ = false;
    std::set<std::string> selectedVolumeIDs_;
    std::string holder_;
    std::shared_ptr<Run> run_;
    uint64_t generation_ = 0;
};

}  // namespace tr::app
