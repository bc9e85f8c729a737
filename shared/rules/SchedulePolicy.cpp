/*
 * Keeps a schedule policy within its limits, works out whether a volume's schedule is really on,
 * records when the schedule or a cadence was switched off, and converts the policy to and from
 * JSON. The off times are stored with the policy because the prune rules count a stopped cadence's
 * lifespan from them. Decoding neither clamps nor stamps: normalized() and
 * stampingDisableTransitions() are separate steps that return changed copies.
 */
#include "shared/rules/SchedulePolicy.hpp"
#include "shared/rules/PolicyInForce.hpp"

#include <algorithm>
#include <cctype>

#include "shared/core/Json.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/rules/StrictJson.hpp"

namespace tr {

SchedulePolicy SchedulePolicy::defaults() { return SchedulePolicy{}; }

// A cadence without an entry takes its own default, so a partial retention map is valid. The
// stored count is returned unclamped.
int64_t SchedulePolicy::retentionCount(SnapshotCadence c) const {
    auto it = retention.find(c);
    return it == retention.end() ? c.defaultRetentionCount() : it->second;
}

SchedulePolicy SchedulePolicy::normalized() const {
    SchedulePolicy p = *this;
    // Gives every cadence an entry, switched off or not, clamped between its own minimum and
    // maximum.
    for (auto c : SnapshotCadence::allCases())
        p.retention[c] = std::min<int64_t>(c.retentionMax(), std::max<int64_t>(retentionCount(c), c.retentionMin()));
    // Only a floor applies here; a large threshold is kept as it is.
    p.lowSpaceBytes = std::max(lowSpaceBytes, ScheduleLimits::lowSpaceBytesFloor);
    return p;
}

// Both sides are lower-cased because the map's own lookup is case-sensitive, hence the walk
// instead of find(). The first matching entry decides, and a volume without an entry is off.
bool scheduleIsOn(const std::map<std::string, SchedulePolicy>& storedPolicies, std::string_view volumeUUID) {
    const std::string wanted = toLower(volumeUUID);
    for (const auto& [uuid, policy] : storedPolicies)
        if (toLower(uuid) == wanted) return policy.enabled && policy.isTracked();
    return false;
}

SchedulePolicy policyInForce(SchedulePolicy read, const std::map<std::string, SchedulePolicy>& storedPolicies,
                             std::string_view volumeUUID) {
    const std::string wanted = toLower(volumeUUID);
    // Asks only whether an entry exists. A stored policy that is off or untracked still keeps its
    // low-space setting.
    const bool stored = std::any_of(storedPolicies.begin(), storedPolicies.end(),
                                    [&wanted](const auto& entry) { return toLower(entry.first) == wanted; });
    // The free-space pass prunes stored policies only.
    if (!stored) read.pruneOnLowSpace = false;
    // Can switch the schedule off but never on: the policy read and the stored one must both say
    // it is enabled.
    read.enabled = read.enabled && scheduleIsOn(storedPolicies, volumeUUID);
    return read;
}

// Cadences that are switched off add nothing, although their counts stay in the map.
int64_t SchedulePolicy::totalRetentionTarget() const {
    int64_t total = 0;
    for (auto c : enabledCadences) total += retentionCount(c);
    return total;
}

// Call it on the new policy with the one it replaces, or with nullopt when there is none. A stamp
// is set on going from on to off, carried over while off and dropped when on again. A cadence
// switched off on Monday and saved again on Wednesday keeps Monday; restamping on every save would
// keep pushing back the expiry of its snapshots.
SchedulePolicy SchedulePolicy::stampingDisableTransitions(const std::optional<SchedulePolicy>& previous,
                                                          Date now) const {
    SchedulePolicy p = *this;
    if (enabled) {
        p.scheduleDisabledAt.reset();
    } else if (!previous || previous->enabled) {
        // A policy with no predecessor that is already off counts as switched off now.
        p.scheduleDisabledAt = now;
    } else {
        // Already off: keep the first stamp.
        p.scheduleDisabledAt = previous->scheduleDisabledAt.value_or(now);
    }

    // Built anew from the cadences that are off, so the stamp of one switched back on falls away.
    std::map<SnapshotCadence, Date> stamps;
    for (auto c : SnapshotCadence::allCases()) {
        if (enabledCadences.contains(c)) continue;
        if (!previous || previous->enabledCadences.contains(c)) {
            stamps[c] = now;
            continue;
        }
        // The cadence was off before as well. If the previous policy recorded no time for it,
        // `now` becomes its first stamp.
        std::optional<Date> kept;
        if (previous->cadenceDisabledAt) {
            auto it = previous->cadenceDisabledAt->find(c);
            if (it != previous->cadenceDisabledAt->end()) kept = it->second;
        }
        stamps[c] = kept.value_or(now);
    }
    // Without stamps the field becomes empty instead of an empty map, so toJSON leaves the key
    // out.
    if (stamps.empty())
        p.cadenceDisabledAt.reset();
    else
        p.cadenceDisabledAt = std::move(stamps);
    return p;
}

namespace {

SnapshotCadence readCadence(const nlohmann::json& j) {
    SnapshotCadence c = SnapshotCadence::freq;
    from_json(j, c);
    return c;
}

// Writes one flat array of alternating keys and values in the map's order, not an object: two
// cadences with counts 5 and 7 give [first, 5, second, 7]. `put` turns a value into something JSON
// can hold.
template <class V, class Put>
nlohmann::ordered_json flatMap(const std::map<SnapshotCadence, V>& m, Put put) {
    auto a = nlohmann::ordered_json::array();
    for (const auto& [c, v] : m) {
        a.push_back(std::string(c.rawValue()));
        a.push_back(put(v));
    }
    return a;
}

template <class V, class Read>
std::map<SnapshotCadence, V> readFlatMap(const nlohmann::json& j, Read read) {
    strict::readArray(j);
    // Has to fail before the loop, which reads j[i + 1]: indexing a const JSON array past its end
    // is undefined behaviour.
    if (j.size() % 2 != 0) strict::fail(j, "an even number of keys and values");
    std::map<SnapshotCadence, V> m;
    for (size_t i = 0; i < j.size(); i += 2) {
        auto c = readCadence(j[i]);
        m.insert_or_assign(c, read(j[i + 1]));  // a repeated key: the later value wins
    }
    return m;
}

}  // namespace

nlohmann::ordered_json toJSON(const SchedulePolicy& p) {
    nlohmann::ordered_json j;
    j["enabled"] = p.enabled;
    j["retention"] = flatMap(p.retention, [](int64_t v) { return v; });
    auto cadences = nlohmann::ordered_json::array();
    for (auto c : p.enabledCadences) cadences.push_back(std::string(c.rawValue()));
    j["enabledCadences"] = std::move(cadences);
    j["pruneOnLowSpace"] = p.pruneOnLowSpace;
    j["lowSpaceBytes"] = p.lowSpaceBytes;
    // Dates are written as the bare sinceReferenceDate number, here and in the cadence map below.
    if (p.scheduleDisabledAt) j["scheduleDisabledAt"] = p.scheduleDisabledAt->sinceReferenceDate;
    if (p.cadenceDisabledAt)
        j["cadenceDisabledAt"] = flatMap(*p.cadenceDisabledAt, [](Date d) { return d.sinceReferenceDate; });
    j["protectForeignSnapshots"] = p.protectForeignSnapshots;
    if (p.tracked) j["tracked"] = *p.tracked;
    return j;
}

// Unlike the helper settings, most keys are required: at() throws on a missing one, and the catch
// below turns that into the returned error. cadenceDisabledAt and tracked may be missing or null.
Result<SchedulePolicy> schedulePolicyFromJSON(const nlohmann::json& j) {
    try {
        if (!j.is_object()) strict::fail(j, "an object");
        SchedulePolicy p;
        p.enabled = strict::readBool(j.at("enabled"));
        p.retention = readFlatMap<int64_t>(j.at("retention"), strict::readInt);  // replaces the defaults
        // Without the clear, a cadence in the default set would stay enabled even though the JSON
        // does not list it.
        p.enabledCadences.clear();
        for (const auto& c : strict::readArray(j.at("enabledCadences"))) p.enabledCadences.insert(readCadence(c));
        p.pruneOnLowSpace = strict::readBool(j.at("pruneOnLowSpace"));
        p.lowSpaceBytes = strict::readInt(j.at("lowSpaceBytes"));
        json::getReferenceDate(j, "scheduleDisabledAt", p.scheduleDisabledAt);
        if (auto it = j.find("cadenceDisabledAt"); it != j.end() && !it->is_null())
            p.cadenceDisabledAt = readFlatMap<Date>(*it, json::readReferenceDate);
        p.protectForeignSnapshots = strict::readBool(j.at("protectForeignSnapshots"));
        if (auto it = j.find("tracked"); it != j.end() && !it->is_null()) p.tracked = strict::readBool(*it);
        return p;
    } catch (const nlohmann::json::exception& e) {
        return TessaruneError::make(TessaruneErrorCode::internalError,
                                    std::string("The schedule policy could not be read: ") + e.what());
    }
}

Result<SchedulePolicy> schedulePolicyFromJSON(std::string_view text) {
    auto j = json::parse(text);
    if (!j) return j.takeError();
    return schedulePolicyFromJSON(*j);
}

}  // namespace tr
