// trune schedule: read the whole policy, change it here, send it back whole
// and print what the helper saved.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <variant>

#include "cli/CommandSupport.hpp"
#include "cli/Text.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/rules/PolicyInForce.hpp"
#include "shared/rules/SnapshotCadence.hpp"
#include "shared/volumes/SnapshotCapability.hpp"

namespace tr::cli {

namespace {

const char* kScheduleUsage =
    "trune schedule — per-volume snapshot schedule\n"
    "\n"
    "  schedule show    <volume>            show one volume's policy\n"
    "  schedule list                        list every configured policy\n"
    "  schedule enable  <volume>            turn the schedule on\n"
    "  schedule disable <volume>            turn the schedule off\n"
    "  schedule set     <volume> [flags]    edit retention / pruning\n"
    "    retention flags:\n"
    "      --freq=N --hourly=N --daily=N --weekly=N --monthly=N\n"
    "    pruning condition flags:\n"
    "      --prune-on-low-space=on|off  --low-bytes=30G\n"
    "      --protect-foreign=on|off\n"
    "    volume flags:\n"
    "      --tracked=on|off   off leaves the volume entirely alone:\n"
    "                         no snapshots, no indexing, no health reports\n"
    "\n"
    "There is no age setting: automatic snapshots not covered by count\n"
    "rotation expire on fixed natural lifespans (freq 1h, hourly 24h,\n"
    "daily 7d, weekly 30d, monthly 365d), counted from the latest of\n"
    "creation, discovery by this machine, or the cadence being switched\n"
    "off — never within 24h of discovery. Safety snapshots expire on\n"
    "the machine-wide TTL. Manual snapshots are pruned only under low\n"
    "disk space. Low-space pruning walks unprotected snapshots\n"
    "oldest-first, keeps the newest of each cadence, skips\n"
    "protected snapshots, and never deletes the last snapshot on the\n"
    "volume.\n"
    "Soft ceiling per volume: 64 (notification only).\n";

// "--key=value" with empty parts dropped: a leading "=" is no split.
std::optional<std::pair<std::string, std::string>> flagParts(const std::string& word) {
    std::string text = word.substr(2);
    size_t start = 0;
    while (start < text.size() && text[start] == '=') ++start;  // empty leading parts
    text = text.substr(start);
    auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) return std::nullopt;
    return std::pair{text.substr(0, eq), text.substr(eq + 1)};
}

}  // namespace

int CLI::schedule(const std::vector<std::string>& args) {
    if (args.empty()) {
        out(kScheduleUsage);
        return kExitUsage;
    }
    std::vector<std::string> rest(args.begin() + 1, args.end());
    const std::string& sub = args[0];
    if (sub == "show") return scheduleShow(rest);
    if (sub == "list") return scheduleList();
    if (sub == "enable") return scheduleSetEnabled(rest, true);
    if (sub == "disable") return scheduleSetEnabled(rest, false);
    if (sub == "set") return scheduleSet(rest);
    out(kScheduleUsage);
    return kExitUsage;
}

std::optional<APFSVolume> CLI::scheduleVolume(const std::vector<std::string>& args, const std::string& sub) {
    if (!args.empty()) {
        auto resolved = resolveVolume(args.front(), volumes());
        if (auto* v = std::get_if<APFSVolume>(&resolved)) return *v;
    }
    err("schedule " + sub + ": <volume> required\n");
    return std::nullopt;
}

int CLI::scheduleShow(const std::vector<std::string>& args) {
    auto volume = scheduleVolume(args, "show");
    if (!volume) return kExitUsage;
    // The helper answers the defaults for any volume; a volume that cannot
    // hold snapshots has no schedule at all, as enable and set are told.
    if (auto refusal = volumes::cannotHoldSnapshots(*volume)) {
        err("error: " + escapedControls(*refusal) + "\n");
        return kExitFailure;
    }
    auto policy = helper().getSchedule(volume->id);
    if (!policy) return report(policy.error());
    auto stored = helper().listSchedules();
    if (!stored) return report(stored.error());
    // getSchedule answers the defaults for a volume without a stored
    // schedule, which the scheduler neither snapshots nor prunes: show what
    // it works.
    printSchedulePolicy(policyInForce(*policy, *stored, volume->id), volume->name, volume->totalBytes);
    return kExitSuccess;
}

int CLI::scheduleSetEnabled(const std::vector<std::string>& args, bool enabled) {
    auto volume = scheduleVolume(args, enabled ? "enable" : "disable");
    if (!volume) return kExitUsage;
    if (auto refusal = volumes::cannotHoldSnapshots(*volume); enabled && refusal) {
        err("error: " + escapedControls(*refusal) + "\n");
        return kExitFailure;
    }
    auto policy = helper().getSchedule(volume->id);
    if (!policy) return report(policy.error());
    if (!enabled) {
        // Off from what is in force: the defaults of a volume without a
        // stored schedule would switch low-space pruning on.
        auto stored = helper().listSchedules();
        if (!stored) return report(stored.error());
        *policy = policyInForce(*policy, *stored, volume->id);
    }
    // On, a volume without a stored schedule takes the default one.
    policy->enabled = enabled;
    auto saved = helper().setSchedule(volume->id, *policy);
    if (!saved) return report(saved.error());
    printSchedulePolicy(*saved, volume->name, volume->totalBytes);
    return kExitSuccess;
}

namespace {

// The edits of "schedule set" in word order, and which values they set.
struct ScheduleEdits {
    std::vector<std::function<void(SchedulePolicy&)>> edits;
    std::set<SnapshotCadence> counts;
    bool lowBytes = false;
};

// The low-space minimum in force on a volume, when a fifth of its size caps
// the stored one: "; in force 860 MB: at most a fifth of this volume's 4.3 GB".
std::string inForceText(int64_t stored, int64_t volumeTotalBytes) {
    const int64_t applied = ScheduleLimits::appliedLowSpaceBytes(stored, volumeTotalBytes);
    if (applied >= stored) return "";
    return "; in force " + byteCountText(applied) + ": at most a fifth of this volume's " +
           byteCountText(volumeTotalBytes);
}

// One line per value the helper stored other than asked ("freq: 100000 is
// above the maximum, stored 4"): a script must not believe it got what it asked.
// The minimum's line also says which figure is in force on this volume.
void noteNormalised(const ScheduleEdits& edits, const SchedulePolicy& asked, const SchedulePolicy& stored,
                    int64_t volumeTotalBytes, const std::function<void(const std::string&)>& line) {
    auto note = [&](std::string_view name, int64_t want, int64_t got, const std::string& wantText,
                    const std::string& gotText, const std::string& more = "") {
        if (want == got) return;
        line(std::string(name) + ": " + wantText + " is " + (want < got ? "below the minimum" : "above the maximum") +
             ", stored " + gotText + more);
    };
    for (auto c : edits.counts) {
        const int64_t want = asked.retentionCount(c), got = stored.retentionCount(c);
        note(c.rawValue(), want, got, std::to_string(want), std::to_string(got));
    }
    if (edits.lowBytes)
        note("low-bytes", asked.lowSpaceBytes, stored.lowSpaceBytes, byteCountText(asked.lowSpaceBytes),
             byteCountText(stored.lowSpaceBytes), inForceText(stored.lowSpaceBytes, volumeTotalBytes));
}

}  // namespace

// The edits of "schedule set", or the message of the first word that is no
// known flag with a readable value. A script with a typo must not
// half-apply its change.
static std::variant<ScheduleEdits, std::string> scheduleEdits(const std::vector<std::string>& words) {
    ScheduleEdits result;
    auto& edits = result.edits;
    for (auto& word : words) {
        auto parts = startsWith(word, "--") ? flagParts(word) : std::nullopt;
        if (!parts) return "expected --<flag>=<value>, got " + quotedText(word);
        // Named references, not a structured binding: the lambdas below
        // capture them, which clang-15 (the fuzz build) cannot do for bindings.
        const std::string& key = parts->first;
        const std::string& value = parts->second;
        auto wrong = [&](const char* wanted) {
            return "--" + quotedText(key) + " needs " + wanted + ", got " + quotedText(value);
        };
        if (auto cadence = SnapshotCadence::fromRaw(key)) {
            auto n = parseSignedInteger(value);
            if (!n) return wrong("a whole number");
            // Stored as 1, a count below 1 (a typo, or "none" or "unlimited"
            // meant) would rotate the cadence's snapshots away at the next tick.
            if (*n < 1)
                return "--" + quotedText(key) + " must be at least 1, got " + quotedText(value) + ": a count keeps 1 to " +
                       std::to_string(cadence->retentionMax()) + " snapshots";
            edits.push_back([c = *cadence, n = *n](SchedulePolicy& p) { p.retention[c] = n; });
            result.counts.insert(*cadence);
        } else if (key == "low-bytes") {
            auto n = parseByteSize(value);
            if (!n) return wrong("a byte count such as 30G or 7.5G");
            edits.push_back([n = *n](SchedulePolicy& p) { p.lowSpaceBytes = n; });
            result.lowBytes = true;
        } else if (key == "prune-on-low-space" || key == "protect-foreign" || key == "tracked") {
            auto b = parseBool(value);
            if (!b) return wrong("on or off");
            if (key == "prune-on-low-space") edits.push_back([b = *b](SchedulePolicy& p) { p.pruneOnLowSpace = b; });
            else if (key == "protect-foreign")
                edits.push_back([b = *b](SchedulePolicy& p) { p.protectForeignSnapshots = b; });
            else
                edits.push_back([b = *b](SchedulePolicy& p) {
                    p.tracked = b;
                    if (!b) p.enabled = false;
                });
        } else {
            return "unknown flag " + quotedText(word);
        }
    }
    return result;
}

int CLI::scheduleSet(const std::vector<std::string>& args) {
    auto volume = scheduleVolume(args, "set");
    if (!volume) return kExitUsage;
    auto edits = scheduleEdits(std::vector<std::string>(args.begin() + 1, args.end()));
    if (auto* wrong = std::get_if<std::string>(&edits)) {
        err("schedule set: " + *wrong + "\n");
        return kExitUsage;
    }
    auto read = helper().getSchedule(volume->id);
    if (!read) return report(read.error());
    auto stored = helper().listSchedules();
    if (!stored) return report(stored.error());
    // The edits apply to what show says is in force: getSchedule answers the
    // defaults for a volume without a stored schedule, and writing those
    // back would switch its snapshots and its low-space pruning on. Only
    // enable, disable and --tracked=off change `enabled`.
    SchedulePolicy policy = policyInForce(*read, *stored, volume->id);
    const auto& asked = std::get<ScheduleEdits>(edits);
    for (auto& edit : asked.edits) edit(policy);
    auto saved = helper().setSchedule(volume->id, policy);
    if (!saved) return report(saved.error());
    noteNormalised(asked, policy, *saved, volume->totalBytes, [this](const std::string& line) { outLine(line); });
    printSchedulePolicy(*saved, volume->name, volume->totalBytes);
    return kExitSuccess;
}

int CLI::scheduleList() {
    auto all = helper().listSchedules();
    if (!all) return report(all.error());
    if (all->empty()) {
        outLine("No configured schedules.");
        return kExitSuccess;
    }
    std::map<std::string, int64_t> sizes;
    for (const auto& v : volumes()) sizes[toLower(v.id)] = v.totalBytes;
    for (auto& [uuid, policy] : *all) {  // std::map: ascending key order
        outLine("\nVolume " + quotedText(uuid) + ":");
        auto size = sizes.find(toLower(uuid));
        printSchedulePolicy(policy, "", size == sizes.end() ? 0 : size->second);
    }
    return kExitSuccess;
}

void CLI::printSchedulePolicy(const SchedulePolicy& policy, const std::string& volumeName, int64_t volumeTotalBytes) {
    if (!volumeName.empty()) outLine("Volume: " + quotedText(volumeName));
    if (policy.tracked.value_or(true)) outLine("  Tracked: true");
    else outLine("  Tracked: false  (Tessarune leaves this volume alone)");
    outLine(std::string("  Enabled: ") + (policy.enabled ? "true" : "false"));
    outLine("  Cadences:");
    for (auto c : SnapshotCadence::allCases()) {
        std::string raw(c.rawValue());
        raw.resize(std::max<size_t>(raw.size(), 8), ' ');
        bool on = policy.enabledCadences.count(c) > 0;
        outLine("    " + raw + " " + (on ? "on " : "off") + " keep=" + std::to_string(policy.retentionCount(c)));
    }
    outLine("  Total target: " + std::to_string(policy.totalRetentionTarget()) + " (soft limit 64)");
    outLine("  Pruning conditions:");
    // What is stored, and what the scheduler applies on this volume and why.
    const std::string floor = " (floor " + byteCountText(ScheduleLimits::lowSpaceBytesFloor) + ")";
    const std::string inForce = inForceText(policy.lowSpaceBytes, volumeTotalBytes);
    std::string threshold = "  threshold=" + byteCountText(policy.lowSpaceBytes) +
                            (inForce.empty() ? floor : " stored" + inForce + floor);
    outLine(std::string("    Prune on low space:  ") + (policy.pruneOnLowSpace ? "on" : "off") + threshold);
    outLine("  Natural lifespans (fixed): inactive-cadence automatic snapshots expire after freq 1h, hourly 24h, "
            "daily 7d, weekly 30d, monthly 365d. Counted from the latest of creation, discovery by this machine, or the "
            "cadence being switched off, never within 24h of discovery.");
    outLine(std::string("  Auto-protect other software's snapshots: ") +
            (policy.protectForeignSnapshots ? "on" : "off"));
    outLine("  Note: retention policies are best-effort. Pruning never touches protected snapshots.");
}

}  // namespace tr::cli
