// The cadences of automatic snapshots with their fixed numbers, and the
// system-wide constants of scheduling and pruning.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tr {

class SnapshotCadence {
public:
    enum Value : uint8_t { freq, hourly, daily, weekly, monthly };

    constexpr SnapshotCadence(Value v) : v_(v) {}
    constexpr Value value() const { return v_; }
    constexpr size_t index() const { return static_cast<size_t>(v_); }

    // Exact, case-sensitive.
    static std::optional<SnapshotCadence> fromRaw(std::string_view raw);
    static constexpr std::array<SnapshotCadence, 5> allCases() {
        return {SnapshotCadence(freq), SnapshotCadence(hourly), SnapshotCadence(daily),
                SnapshotCadence(weekly), SnapshotCadence(monthly)};
    }

    std::string_view rawValue() const;
    int retentionMax() const;
    static constexpr int retentionMin() { return 1; }
    // Below retentionMin for monthly: whoever keeps by count raises it to 1.
    int defaultRetentionCount() const;
    double nominalInterval() const;   // seconds
    double naturalLifespan() const;   // seconds

    constexpr bool operator==(const SnapshotCadence&) const = default;
    constexpr auto operator<=>(const SnapshotCadence&) const = default;

private:
    Value v_;
};

// Encodes as its raw value; decoding any other text throws
// nlohmann::json::other_error, which the record decoders turn into an Error.
void to_json(nlohmann::json& j, const SnapshotCadence& c);
void from_json(const nlohmann::json& j, SnapshotCadence& c);

namespace ScheduleLimits {
inline constexpr int softTotalCeiling = 64;
inline constexpr int minRetentionFloor = 1;
inline constexpr int64_t lowSpaceBytesFloor = 5'000'000'000;     // decimal bytes
inline constexpr int64_t lowSpaceBytesDefault = 30'000'000'000;  // decimal bytes
inline constexpr double lowSpaceTargetMargin = 0.1;
// The minimum free space (and its floor) applied to one volume: at most a
// fifth of its size, so a small volume counts as low only when it really is.
// An unknown size (0) leaves the figure as configured.
inline constexpr int64_t appliedLowSpaceBytes(int64_t configured, int64_t volumeTotalBytes) {
    if (volumeTotalBytes <= 0) return configured;
    return configured < volumeTotalBytes / 5 ? configured : volumeTotalBytes / 5;
}
// The free space at which a volume leaves its low state again: low-space
// pruning frees up to it, and a low-space notice once shown goes only above
// it, so figures hovering at the minimum do not flip it at each measure.
inline constexpr int64_t lowSpaceReleaseBytes(int64_t minimum) {
    return minimum + static_cast<int64_t>(static_cast<double>(minimum) * lowSpaceTargetMargin);
}
// A low-space deletion that freed less than this freed nothing (btrfs frees
// nothing while the live volume still shares the snapshot's data).
inline constexpr int64_t lowSpaceNoGainBytes = 1 << 20;
// After such a deletion the volume waits until its free space fell by this
// share of its size.
inline constexpr double lowSpaceRetryFall = 0.01;
inline constexpr double discoveryGrace = 86400;  // seconds
}  // namespace ScheduleLimits

}  // namespace tr

template <>
struct std::hash<tr::SnapshotCadence> {
    size_t operator()(const tr::SnapshotCadence& c) const noexcept { return std::hash<uint8_t>{}(c.value()); }
};
