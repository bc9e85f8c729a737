/*
 * Looks up the fixed text and numbers of a cadence in tables indexed by its enum value, and
 * converts cadences to and from JSON through that same text.
 */
#include "shared/rules/SnapshotCadence.hpp"

#include <nlohmann/json.hpp>

namespace tr {

namespace {
// Entry i of each table belongs to enum value i, so the tables must keep the order of Value:
// weekly has index 3 and reads 4, 4, 604800 and 2592000. A new cadence needs an entry in each, or
// index() reads past the end.
constexpr std::string_view kRaw[] = {"freq", "hourly", "daily", "weekly", "monthly"};
constexpr int kRetentionMax[] = {4, 24, 7, 4, 12};
constexpr int kDefaultRetention[] = {4, 24, 7, 4, 0};
constexpr double kNominalInterval[] = {900, 3600, 86400, 604800, 2592000};
constexpr double kNaturalLifespan[] = {3600, 86400, 604800, 2592000, 31536000};
}  // namespace

std::optional<SnapshotCadence> SnapshotCadence::fromRaw(std::string_view raw) {
    for (auto c : allCases())
        if (kRaw[c.index()] == raw) return c;
    return std::nullopt;
}

std::string_view SnapshotCadence::rawValue() const { return kRaw[index()]; }
int SnapshotCadence::retentionMax() const { return kRetentionMax[index()]; }
int SnapshotCadence::defaultRetentionCount() const { return kDefaultRetention[index()]; }
double SnapshotCadence::nominalInterval() const { return kNominalInterval[index()]; }
double SnapshotCadence::naturalLifespan() const { return kNaturalLifespan[index()]; }

void to_json(nlohmann::json& j, const SnapshotCadence& c) { j = std::string(c.rawValue()); }

void from_json(const nlohmann::json& j, SnapshotCadence& c) {
    if (!j.is_string()) throw nlohmann::json::type_error::create(302, "cadence must be a string", &j);
    auto parsed = SnapshotCadence::fromRaw(j.get_ref<const std::string&>());
    if (!parsed)
        throw nlohmann::json::other_error::create(
            501, "Cannot initialize SnapshotCadence from invalid String value " + j.get<std::string>(), &j);
    // Reached only for known text, so c keeps its old value when decoding throws.
    c = *parsed;
}

}  // namespace tr
