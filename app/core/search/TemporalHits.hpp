// What Temporal Search shows: one hit per volume and path, the merged
// answers of the volumes ranked on the client, and the footer's status line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/protocol/HistoryRecords.hpp"
#include "shared/volumes/APFSVolume.hpp"

class QString;

namespace tr::app {

struct TemporalHit {
    volumes::APFSVolume volume;
    protocol::VersionControlItem item;
    // Filled later by the versions prefetch.
    std::optional<protocol::FileVersionsPayload> versions;

    // "<volume id>|<path>": two hits of one volume and path are one hit.
    std::string id() const { return volume.id + "|" + item.path; }
};

struct RankedHit {
    TemporalHit hit;
    int64_t score = 0;
};

// One volume's answer within a search: a result or an error, never both.
struct VolumeSearchResponse {
    volumes::APFSVolume volume;
    std::optional<protocol::VersionControlSearchResult> result;
    std::optional<std::string> error;
};

inline constexpr size_t kShownHitLimit = 50;

// NFC, then the locale-independent lower case: a name typed precomposed
// matches one stored decomposed.
QString foldedForRanking(const QString& text);
// Exact name 4000, prefix 3000, anywhere 2000, else 1000; +100 for a file
// that still exists; minus the path's "/" count, at most 50. Matches start
// and end on character (grapheme) boundaries.
RankedHit scoreHit(const TemporalHit& hit, const QString& foldedQuery);
std::vector<RankedHit> rankedHits(const std::vector<TemporalHit>& hits, const std::string& query);
// Higher score first; ties by volume name, then path, case-insensitive in
// the user's locale.
bool rankedBefore(const RankedHit& a, const RankedHit& b);
// The list shown: ranked with a stable sort, at most 50.
std::vector<TemporalHit> rankHits(const std::vector<TemporalHit>& hits, const std::string& query);

// A status line keeps its kind: a failure never reads as a success.
struct PaletteStatus {
    enum class Kind { success, failure };
    Kind kind = Kind::success;
    std::string text;

    static PaletteStatus restored(const std::string& path);
    static PaletteStatus failed(std::string text) { return {Kind::failure, std::move(text)}; }
    // None without failures; else the first failure after "Some volumes could
    // not be searched. " (when hits were collected) or "Search failed. ".
    static std::optional<PaletteStatus> searchFailures(const std::vector<std::string>& failures, bool anyHits);
    bool operator==(const PaletteStatus&) const = default;
};

struct FooterLine {
    enum class Tone { success, warning, error, legend };
    std::string symbol;  // empty for the legend, which draws its own
    std::string text;
    Tone tone = Tone::legend;
    bool operator==(const FooterLine&) const = default;
};

inline constexpr const char* kFooterLegend =
    " restore a copy \u00b7  preview \u00b7  version history. History spans your snapshots, indexed locations only.";
FooterLine footerLine(const std::optional<PaletteStatus>& status, bool searchHasMore);

}  // namespace tr::app
