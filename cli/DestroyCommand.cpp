// trune destroy: every operand resolved first, then one batch per volume.
#include <algorithm>

#include "cli/CommandSupport.hpp"
#include "cli/Text.hpp"

namespace tr::cli {

namespace {

// Whole words only: a combined or valued form such as "--force=1" doesn't match and is refused as
// unknown.
bool isDestroyOption(const std::string& word) { return word == "-f" || word == "--force" || word == "--all-snapshots"; }

}  // namespace

// Runs in two phases: every operand is resolved into a group per volume, and only then does the
// first deletion start. A bad selector in the last operand therefore returns with nothing deleted.
// Full own names are the exception to early resolution; whether they exist shows only when the
// helper answers.
int CLI::destroy(const std::vector<std::string>& args) {
    // A misspelt option (--dry-run, -F) must never fall through to a deletion.
    for (auto& a : args)
        if (startsWith(a, "-") && !isDestroyOption(a)) {
            err("destroy: unknown option " + quotedText(a) + "\n");
            return kExitUsage;
        }
    bool force = false, all = false;
    for (auto& a : args) {
        if (a == "-f" || a == "--force") force = true;
        if (a == "--all-snapshots") all = true;
    }
    // Dropping the words with a dash loses nothing here, since the loop at the top has already
    // refused those that aren't known options.
    auto operands = operandsOf(args);
    auto listed = volumes();

    if (all) {
        if (!force) {
            err("destroy: --all-snapshots requires -f/--force\n");
            return kExitUsage;
        }
        if (operands.size() != 1) {
            err("destroy: --all-snapshots takes exactly one <volume>\n");
            return kExitUsage;
        }
        auto resolved = resolveVolume(operands.front(), listed);
        if (auto* e = std::get_if<SelectorError>(&resolved)) {
            err("destroy: " + e->description() + "\n");
            return kExitUsage;
        }
        auto& volume = std::get<APFSVolume>(resolved);
        auto snaps = helper().listSnapshots(volume.id, false, false);
        if (!snaps) return report(snaps.error());
        // Nothing to delete counts as success, though the message goes to standard error.
        if (snaps->empty()) {
            err("destroy: no snapshots on " + quotedText(lowercasedName(volume)) + "\n");
            return kExitSuccess;
        }
        std::vector<DeleteTarget> targets;
        // Force is set on each target because this branch has required -f, and the XID goes along
        // so that unmountBeforeDeletion can find the mount.
        for (auto& s : *snaps) targets.push_back({{s.name, true}, s.xid});
        return destroySnapshots(targets, volume);
    }

    if (operands.empty()) {
        err("destroy: <volume>@<name|xid|HEAD|label> [...] required\n");
        return kExitUsage;
    }
    // A vector rather than a map, so volumes are handled in the order they were first named.
    std::vector<std::pair<APFSVolume, std::vector<DeleteTarget>>> groups;
    for (auto& operand : operands) {
        auto split = splitSelector(operand);
        if (auto* e = std::get_if<SelectorError>(&split)) {
            err("destroy: " + e->description() + "\n");
            return kExitUsage;
        }
        auto& [selector, ref] = std::get<0>(split);
        auto resolved = resolveVolume(selector, listed);
        if (auto* e = std::get_if<SelectorError>(&resolved)) {
            err("destroy: " + e->description() + "\n");
            return kExitUsage;
        }
        auto& volume = std::get<APFSVolume>(resolved);
        // Groups are compared by volume id, not by the selector typed, so two spellings of one
        // volume end up in the same batch.
        auto group = std::find_if(groups.begin(), groups.end(), [&](auto& g) { return g.first.id == volume.id; });
        if (group == groups.end()) {
            groups.push_back({volume, {}});
            // push_back may move the vector's storage, which invalidates the iterator from
            // find_if, so it is taken again from the new end.
            group = groups.end() - 1;
        }
        // A full own name is the listing's first match whenever it exists;
        // -f needs the XID beforehand to unmount.
        if (!force && isFullOwnName(ref)) {
            // The true marks the target as unlisted, which lets destroySnapshots retry it through
            // the listing if the helper doesn't know the name.
            group->second.push_back({{ref, false}, std::nullopt, true});
            continue;
        }
        auto snaps = helper().listSnapshots(volume.id, false, false);
        if (!snaps) return report(snaps.error());
        auto name = resolveSnapshotNameIn(ref, *snaps);
        if (!name) return report(name.error());
        std::optional<uint64_t> xid;
        for (auto& s : *snaps)
            if (s.name == *name) xid = s.xid;
        group->second.push_back({{*name, force}, xid});
    }
    int status = kExitSuccess;
    // A failing volume doesn't stop the later ones, and a later success doesn't hide the failure:
    // results 1, 0 end as 1, while 1, 69 end as 69.
    for (auto& [volume, targets] : groups)
        if (int result = destroySnapshots(targets, volume); result != kExitSuccess) status = result;
    return status;
}

// Works on the caller's vector: a target whose unmount failed is erased from it, so what remains
// afterwards is what destroySnapshots sends for deletion. Targets without force or without an XID
// are never unmounted here.
int CLI::unmountBeforeDeletion(std::vector<DeleteTarget>& targets, const APFSVolume& volume) {
    std::vector<std::string> paths;
    for (auto& t : targets)
        if (t.spec.force && t.xid)
            if (auto path = snapshotMountPath(volume, *t.xid); env_.isMountPoint(path)) paths.push_back(path);
    if (paths.empty()) return kExitSuccess;
    SpinnerScope spinner(env_.stderrIsTerminal, env_.writeErr, "Unmounting snapshots…");
    auto outcomes = helper().unmountSnapshots(paths);
    spinner.stop();
    if (!outcomes) return report(outcomes.error());
    int status = kExitSuccess;
    for (auto& o : *outcomes) {
        if (!o.error) continue;
        // A snapshot that stays mounted is kept: its deletion could only fail.
        auto stays = std::find_if(targets.begin(), targets.end(), [&](const DeleteTarget& t) {
            // Outcomes carry only a path, so the target is found by building its mount path again
            // from the XID, the same way the request was built.
            return t.xid && snapshotMountPath(volume, *t.xid) == o.path;
        });
        if (stays == targets.end()) continue;
        err("error: " + snapshotLabel(volume, stays->spec.name) + ": could not unmount " + quotedText(o.path) + ": " +
            escapedControls(*o.error) + "\n");
        targets.erase(stays);
        status = kExitFailure;
    }
    return status;
}

// Takes the targets by value, as the unmount step may erase some of them. Each outcome is then
// printed as destroyed, set aside for a second try through the listing, or reported as an error.
int CLI::destroySnapshots(std::vector<DeleteTarget> targets, const APFSVolume& volume) {
    int status = unmountBeforeDeletion(targets, volume);
    // Empty when every target stayed mounted; the errors are already printed and their status is
    // returned.
    if (targets.empty()) return status;
    std::vector<protocol::SnapshotDeleteSpec> specs;
    for (auto& t : targets) specs.push_back(t.spec);
    SpinnerScope spinner(env_.stderrIsTerminal, env_.writeErr, "Destroying snapshots…");
    auto outcomes = helper().deleteSnapshots(specs, volume.id);
    spinner.stop();
    if (!outcomes) return report(outcomes.error());
    std::vector<std::string> unknown;
    for (auto& o : *outcomes) {
        if (!o.error) {
            outLine("destroyed " + snapshotLabel(volume, o.name));
            continue;
        }
        // Outcomes are matched to targets by name rather than by position. One without a target is
        // still reported, just without the mount hint.
        auto target = std::find_if(targets.begin(), targets.end(), [&](auto& t) { return t.spec.name == o.name; });
        if (target != targets.end() && target->unlisted && *o.error == TessaruneError::kSnapshotGone) {
            unknown.push_back(o.name);
            continue;
        }
        std::string text = escapedControls(*o.error);
        bool forced = target != targets.end() && target->spec.force;
        // Needs the XID, so an unlisted target never gets the mount hint.
        bool mounted = target != targets.end() && target->xid && env_.isMountPoint(snapshotMountPath(volume, *target->xid));
        // The helper's own busy sentence already says how.
        if (!forced && mounted && text.find(" is mounted or in use") == std::string::npos)
            text += " (the snapshot is mounted: unmount it first, or use -f)";
        err("error: " + snapshotLabel(volume, o.name) + ": " + text + "\n");
        status = kExitFailure;
    }
    // Runs after the loop, so the second try is one listing for all the unknown names together.
    // Its result replaces the status only when it failed, which keeps an earlier error.
    if (!unknown.empty())
        if (int result = destroyResolvedByListing(unknown, volume); result != kExitSuccess) status = result;
    return status;
}

// Calls destroySnapshots again, and that can't go round in circles: the new targets leave unlisted
// at false, so a snapshot gone by then is reported as an error instead of coming back here.
int CLI::destroyResolvedByListing(const std::vector<std::string>& refs, const APFSVolume& volume) {
    auto snaps = helper().listSnapshots(volume.id, false, false);
    if (!snaps) return report(snaps.error());
    int status = kExitSuccess;
    std::vector<DeleteTarget> targets;
    for (auto& ref : refs) {
        auto name = resolveSnapshotNameIn(ref, *snaps);
        // Returns before any deletion of this round, since the targets collected so far are sent
        // only after the loop.
        if (!name) return report(name.error());
        if (*name == ref) {
            // What the helper answered holds: no other snapshot answers to it.
            err("error: " + snapshotLabel(volume, ref) + ": " + TessaruneError::kSnapshotGone + "\n");
            status = kExitFailure;
            continue;
        }
        std::optional<uint64_t> xid;
        // With force false nothing is unmounted for these targets; the XID serves the mount hint
        // in destroySnapshots.
        for (auto& s : *snaps)
            if (s.name == *name) xid = s.xid;
        targets.push_back({{*name, false}, xid});
    }
    if (!targets.empty())
        if (int result = destroySnapshots(std::move(targets), volume); result != kExitSuccess) status = result;
    return status;
}

}  // namespace tr::cli
