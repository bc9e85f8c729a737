// Links of the application's "tessarune" scheme, from wherever they come:
// a clicked notification, a second start, the hot key, a search result.
// "search" opens Temporal Search; "versions?path=" the version browser of
// the volume holding the path; "snapshot?path=&ticket=" and
// "snapshots?paths=&ticket=" are the file manager's snapshot requests;
// "volume?uuid=" and "alarm?volume=" (a notice's "Open") select that volume
// in the main window. Anything else opens nothing and logs one line.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/FinderSnapshotRequests.hpp"
#include "shared/volumes/APFSVolume.hpp"

class QUrlQuery;

namespace tr::app {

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
        // Selects the volume and brings the main window forward.
        std::function<void(const volumes::APFSVolume&)> showVolume;
    };

    explicit DeepLinkDispatcher(Targets targets);

    // The raw bytes of the link, as received. True when a window opened or
    // a request was handed on. `activates` comes with a link handed over by
    // another program (absent there: true).
    bool dispatch(const std::string& link, bool activates = true);

    static constexpr size_t kMaxBatchBytes = 65536;
    static constexpr size_t kMaxBatchPaths = 64;

    // The volume whose mount holds `path` (the deepest mount wins), if any.
    static std::optional<volumes::APFSVolume> volumeHolding(const std::vector<volumes::APFSVolume>& list,
                                                            const std::string& path);

private:
    bool refuse(const std::string& why);
    bool dispatchSnapshot(const QUrlQuery& query, bool batch, const std::string& link);
    Targets targets_;
};

}  // namespace tr::app
