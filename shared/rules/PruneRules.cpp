/*
 * Decides, from a list of snapshots, a policy and times passed in by the caller, which snapshots
 * should go, which to hold and what expiry to show. An automatic snapshot follows one of two rules
 * at a time: its place among the newest while its cadence rotates, its age otherwise.
 * countPruneVictims covers the first case and lifespanExpired the second, both on the same
 * condition, so with the same policy they never claim the same snapshot. estimatedExpiry forecasts
 * from these same rules and has to change along with them.
 */
#include "shared/rules/PruneRules.hpp"

#include <algorithm>

#include "shared/rules/SnapshotNameInfo.hpp"

namespace tr::PruneRules {

namespace {

using SnapshotNameInfo::Kind;

// The xid settles equal creation times, so with distinct xids the same input always gives the same
// order and the same victims.
bool newerFirst(const Snap& a, const Snap& b) {
    if (a.createdAt != b.createdAt) return a.createdAt > b.createdAt;
    return a.xid > b.xid;
}

// Swaps the arguments instead of negating newerFirst, because a negation would rank equal elements
// before each other and break the strict ordering std::sort requires.
bool olderFirst(const Snap& a, const Snap& b) { return newerFirst(b, a); }

// Owned, unprotected automatic snapshots of one cadence, newest first.
std::vector<Snap> group(const std::vector<Snap>& snaps, SnapshotCadence cadence) {
    std::vector<Snap> g;
    for (const auto& s : snaps)
        if (s.isOwned && !s.isProtected && SnapshotNameInfo::kindOf(s.name) == Kind::automatic(cadence)) g.push_back(s);
    std::sort(g.begin(), g.end(), newerFirst);
    return g;
}

// A count of 0 or below keeps one.
int64_t keptCount(const SchedulePolicy& policy, SnapshotCadence cadence) {
    return std::max<int64_t>(policy.retentionCount(cadence), 1);
}

// An absent `b` leaves `a` unchanged.
Date later(Date a, std::optional<Date> b) { return b && *b > a ? *b : a; }

}  // namespace

bool rotationActive(const SchedulePolicy* policy, SnapshotCadence cadence) {
    return policy && policy->enabled && policy->enabledCadences.contains(cadence);
}

// No date can mean that there is no policy, that the cadence still rotates, or that it stopped
// without a recorded time. With the whole schedule off only scheduleDisabledAt counts, even for a
// cadence that was switched off earlier.
std::optional<Date> rotationStoppedAt(const SchedulePolicy* policy, SnapshotCadence cadence) {
    if (!policy) return std::nullopt;
    if (!policy->enabled) return policy->scheduleDisabledAt;
    if (policy->enabledCadences.contains(cadence) || !policy->cadenceDisabledAt) return std::nullopt;
    auto it = policy->cadenceDisabledAt->find(cadence);
    if (it == policy->cadenceDisabledAt->end()) return std::nullopt;
    return it->second;
}

// No date means that time alone does not remove the snapshot under this policy. The clock starts
// no earlier than firstSeenAt, so old snapshots on a newly seen volume are not expired at once.
std::optional<Date> lifespanExpiry(const Snap& snap, const SchedulePolicy* policy, std::optional<Date> firstSeenAt,
                                   int64_t safetyRetentionHours) {
    if (!snap.isOwned || snap.isProtected) return std::nullopt;
    const Kind kind = SnapshotNameInfo::kindOf(snap.name);
    Date expiry;
    if (kind.kind == Kind::Case::safety) {
        // Safety snapshots ignore the schedule entirely. A retention of 24 gives 24 * 3600 = 86400
        // seconds after the base.
        expiry = later(snap.createdAt, firstSeenAt).adding(double(safetyRetentionHours) * 3600);
    } else if (kind.isAutomatic()) {
        // While the cadence rotates, countPruneVictims removes by count, so age must not remove
        // the snapshot as well.
        if (rotationActive(policy, kind.cadence)) return std::nullopt;
        // The latest of the three dates wins: created on day 1, first seen on day 3 and rotation
        // stopped on day 5, the lifespan runs from day 5.
        Date base = later(later(snap.createdAt, firstSeenAt), rotationStoppedAt(policy, kind.cadence));
        expiry = base.adding(kind.cadence.naturalLifespan());
    } else {
        return std::nullopt;  // manual and unknown never expire by time
    }
    // Nothing expires within the grace after the volume was first seen.
    if (firstSeenAt) {
        // The base is already at or after firstSeenAt, so this changes the result only when the
        // lifespan or the safety retention is shorter than the grace.
        Date floor = firstSeenAt->adding(ScheduleLimits::discoveryGrace);
        if (floor >= expiry) return floor;
    }
    return expiry;
}

std::vector<Snap> lifespanExpired(const std::vector<Snap>& snaps, const SchedulePolicy* policy,
                                  std::optional<Date> firstSeenAt, int64_t safetyRetentionHours, Date now) {
    std::vector<std::pair<Snap, Date>> expired;
    for (const auto& s : snaps) {
        auto e = lifespanExpiry(s, policy, firstSeenAt, safetyRetentionHours);
        // An expiry equal to `now` already counts as expired.
        if (e && *e <= now) expired.emplace_back(s, *e);
    }
    std::sort(expired.begin(), expired.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second < b.second;
        return a.first.xid < b.first.xid;
    });
    std::vector<Snap> out;
    out.reserve(expired.size());
    for (auto& [s, e] : expired) out.push_back(std::move(s));
    return out;
}

std::vector<Snap> countPruneVictims(const std::vector<Snap>& snaps, const SchedulePolicy& policy) {
    std::vector<Snap> victims;
    if (!policy.enabled) return victims;
    for (auto c : SnapshotCadence::allCases()) {
        if (!policy.enabledCadences.contains(c)) continue;  // those go by lifespan
        auto g = group(snaps, c);
        const size_t keep = size_t(keptCount(policy, c));
        // The group is newest first, so with 5 snapshots and 3 kept, indexes 3 and 4, the two
        // oldest, become victims.
        for (size_t i = keep; i < g.size(); ++i) victims.push_back(std::move(g[i]));
    }
    // Victims were gathered cadence by cadence, so they need one more sort to form a single list
    // by age.
    std::sort(victims.begin(), victims.end(), olderFirst);
    return victims;
}

// Takes no policy, so cadences that are switched off have their newest snapshots named too. Up to
// `keep` names come from each cadence.
std::set<std::string> newestPerCadenceNames(const std::vector<Snap>& snaps, int64_t keep) {
    std::set<std::string> names;
    if (keep <= 0) return names;
    for (auto c : SnapshotCadence::allCases()) {
        auto g = group(snaps, c);
        for (size_t i = 0; i < g.size() && int64_t(i) < keep; ++i) names.insert(g[i].name);
    }
    return names;
}

// Returns the checkpoint first, if it is found, then up to priorCount owned snapshots, newest
// first, of whatever kind and protected or not. An empty or unknown checkpointName makes `now` the
// cutoff.
std::vector<Snap> alarmHoldTargets(const std::vector<Snap>& snaps, const std::string& checkpointName,
                                   int64_t priorCount, Date now) {
    const Snap* checkpoint = nullptr;
    if (!checkpointName.empty()) {
        auto it = std::find_if(snaps.begin(), snaps.end(), [&](const Snap& s) { return s.name == checkpointName; });
        if (it != snaps.end()) checkpoint = &*it;
    }
    const Date cutoff = checkpoint ? checkpoint->createdAt : now;
    std::vector<Snap> prior;
    // A snapshot created at the very time of the checkpoint still counts as prior. The name test
    // keeps the checkpoint from being listed twice.
    for (const auto& s : snaps)
        if (s.isOwned && s.name != checkpointName && s.createdAt <= cutoff) prior.push_back(s);
    std::sort(prior.begin(), prior.end(), newerFirst);

    std::vector<Snap> out;
    if (checkpoint) out.push_back(*checkpoint);
    // Clamped before the cast, since a negative count would turn into a huge size_t and take every
    // prior snapshot.
    const size_t take = size_t(std::max<int64_t>(priorCount, 0));
    for (size_t i = 0; i < prior.size() && i < take; ++i) out.push_back(std::move(prior[i]));
    return out;
}

// The order of the tests matters: protection and ownership are settled before the name's kind is
// looked at, so a foreign snapshot with an automatic name is not given a rotation date.
Expiry estimatedExpiry(const Snap& snap, const std::vector<Snap>& among, const SchedulePolicy* policy,
                       std::optional<Date> firstSeenAt, int64_t safetyRetentionHours, Date now) {
    if (snap.isOwned && snap.isProtected) return Expiry::never();
    if (!snap.isOwned) {
        if (policy && !policy->protectForeignSnapshots && policy->pruneOnLowSpace && !snap.isProtected)
            return Expiry::whenSpaceLow();
        return Expiry::external();
    }
    const Kind kind = SnapshotNameInfo::kindOf(snap.name);
    auto byLifespan = [&] {
        auto e = lifespanExpiry(snap, policy, firstSeenAt, safetyRetentionHours);
        return e ? Expiry::at(*e) : Expiry::unknown();
    };
    switch (kind.kind) {
    case Kind::Case::manual:
        if (!policy) return Expiry::unknown();
        return policy->pruneOnLowSpace ? Expiry::whenSpaceLow() : Expiry::never();
    case Kind::Case::safety:
        return byLifespan();
    case Kind::Case::unknown:
        return Expiry::external();
    case Kind::Case::automatic:
        break;
    }
    if (!policy) return Expiry::unknown();
    const SnapshotCadence c = kind.cadence;
    if (!rotationActive(policy, c)) return byLifespan();

    // With k = 3 and this snapshot second newest (i = 1), two more snapshots push it to index 3,
    // outside the window, so the estimate is the newest one's creation plus 2 intervals.
    const auto g = group(among, c);
    const int64_t k = keptCount(*policy, c);
    const double interval = c.nominalInterval();
    // With nothing to rank against, the snapshot is treated as the newest of its cadence and gets
    // all k intervals.
    if (g.empty()) return Expiry::at(snap.createdAt.adding(double(k) * interval));
    auto it = std::find_if(g.begin(), g.end(), [&](const Snap& s) { return s.xid == snap.xid; });
    // A snapshot missing from `among` is ranked as the newest, index 0.
    const int64_t i = it == g.end() ? 0 : int64_t(it - g.begin());
    if (i >= k) return Expiry::at(now);  // already beyond the kept window
    // Each newer snapshot of the cadence pushes this one a place down.
    return Expiry::at(g.front().createdAt.adding(double(k - i) * interval));
}

}  // namespace tr::PruneRules
