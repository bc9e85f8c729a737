// Links of the application's "tessarune" scheme, from wherever they come:
// a clicked notification, a second start, the hot key, a search result.
// "search" opens Temporal Search; "versions?path=" (or "timetravel", or a
// file URL) the version browser of the volume holding the path, at the
// path's place inside that volume; "snapshot?path=&ticket=" and
// "snapshots?paths=&ticket=" are the file manager's snapshot requests;
// "volume?uuid=" and "alarm?volume=" (a notice's "Open") select that volume
// in the main window. Anything else opens nothing and logs one line.
// Search, versions and snapshot requests wait for the licence to be accepted.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/extension/FinderSnapshotRequests.hpp"
#include "shared/core/Result.hpp"
#include "shared/volumes/APFSVolume.hpp"

class QUrlQuery;

namespace tr::runtime {
class Clock;
}

namespace tr::app {

class NotificationInbox;

inline constexpr const char* kTemporalSearchLink = "tessarune://search";

// The value of the "tessarune.versioncontrol" window group.
struct VersionControlRequest {
    std::string volumeID;
    std::string volumeName;
    std::optional<std::string> volumeMountPath;
    std::optional<std::string> focusPath;

    // The window key: equal requests share one window.
    std::string key() const;
    static std::optional<VersionControlRequest> fromKey(const std::string& key);
    bool operator==(const VersionControlRequest&) const = default;
};

// A search item's identifier "<volume UUID>|<path>" as the link that opens
// the version browser at the path; the path is everything after the first
// "|". None without a "|".
std::optional<std::string> spotlightIdentifierLink(const std::string& identifier);

class DeepLinkDispatcher {
public:
    struct Targets {
        std::function<void()> openSearch;
        // `activates` false: the window opens without being raised.
        std::function<void(const VersionControlRequest&, bool activates)> openVersions;
        // The volumes the application knows now.
        std::function<std::vector<volumes::APFSVolume>()> volumes;
        // Empty: the unified log.
        std::function<void(const std::string&)> log;
        // The file manager's snapshot requests, checked as far as the link goes.
        std::function<void(const FinderSnapshotRequest&)> snapshot;
        // A batch whose "paths" is not what the file manager sends.
        std::function<void()> invalidSnapshotBatch;
        // Selects the volume; `activates` true also brings the main window forward.
        std::function<void(const volumes::APFSVolume&, bool activates)> showVolume;
        // Whether the volume has an indexed snapshot, answered on the GUI
        // thread. Empty: every volume counts as ready.
        std::function<void(const std::string& volumeUUID, std::function<void(Result<bool>)>)> hasIndexedSnapshot;
        // Where "Version Control not ready" goes.
        NotificationInbox* inbox = nullptr;
        // With a clock, a versions, snapshot, volume or alarm link that comes
        // before the first volume list waits for it: up to kVolumeChecks
        // checks kVolumeCheckSpacing apart.
        runtime::Clock* clock = nullptr;
        // Runs the request once the licence is accepted (at once when it
        // is); a quit drops what waits. Empty: requests go at once.
        std::function<void(std::function<void()>)> afterLicence;
    };

    static constexpr int kVolumeChecks = 50;
    static constexpr auto kVolumeCheckSpacing = std::chrono::milliseconds(200);

    explicit DeepLinkDispatcher(Targets targets);

    // The raw bytes of the link, as received. True when a window opened or
    // a request was handed on. `activates` comes with a link handed over by
    // another program (absent there: true).
    bool dispatch(const std::string& link, bool activates = true);

    static constexpr size_t kMaxBatchBytes = 65536;
    static constexpr size_t kMaxBatchPaths = 64;

    // `path` inside the volume mounted at `mountPath`, starting with "/";
    // "/" for the mount point itself.
    static std::string pathInVolume(const std::string& path, const std::string& mountPath);

private:
    bool refuse(const std::string& why);
    bool dispatchVersions(const QByteArray& path, bool activates, const std::string& link);
    bool openVersions(const std::string& path, bool activates, const std::string& link);
    // False when the volumes are known (or no clock waits): the caller goes on at once.
    bool afterFirstVolumeList(std::function<void()> then);
    // `go`'s answer where nothing waits for the licence, else true.
    bool whenLicensed(std::function<bool()> go);
    bool showVolume(const std::string& kind, const std::string& wanted, bool activates, const std::string& link);
    bool dispatchSnapshot(const QUrlQuery& query, bool batch, const std::string& link);
    Targets targets_;
};

}  // namespace tr::app
