// trune destroy: every operand resolved first, then one batch per volume.
#include <algorithm>

#include "cli/CommandSupport.hpp"

namespace tr::cli {

int CLI::destroy(const std::vector<std::string>& args) {
    bool force = false, all = false;
    for (auto& a : args) {
        if (a == "-f" || a == "--force") force = true;
        if (a == "--all-snapshots") all = true;
    }
    // Other words that begin with "-" are ignored, as scripts may pass
    // options of newer versions.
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
        if (snaps->empty()) {
            err("destroy: no snapshots on " + lowercasedName(volume) + "\n");
            return kExitSuccess;
        }
        std::vector<protocol::SnapshotDeleteSpec> specs;
        for (auto& s : *snaps) specs.push_back({s.name, true});
        return destroySnapshots(specs, volume);
    }

    if (operands.empty()) {
        err("destroy: <volume>@<name|xid|HEAD|label> [...] required\n");
        return kExitUsage;
    }
    std::vector<std::pair<APFSVolume, std::vector<protocol::SnapshotDeleteSpec>>> groups;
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
        auto name = resolveSnapshotName(ref, volume.id);
        if (!name) return report(name.error());
        auto group = std::find_if(groups.begin(), groups.end(), [&](auto& g) { return g.first.id == volume.id; });
        if (group == groups.end()) {
            groups.push_back({volume, {}});
            group = groups.end() - 1;
        }
        group->second.push_back({*name, force});
    }
    int status = kExitSuccess;
    for (auto& [volume, specs] : groups)
        if (int result = destroySnapshots(specs, volume); result != kExitSuccess) status = result;
    return status;
}

int CLI::destroySnapshots(const std::vector<protocol::SnapshotDeleteSpec>& specs, const APFSVolume& volume) {
    SpinnerScope spinner(env_.stderrIsTerminal, env_.writeErr, "Destroying snapshots…");
    auto outcomes = helper().deleteSnapshots(specs, volume.id);
    spinner.stop();
    if (!outcomes) return report(outcomes.error());
    int status = kExitSuccess;
    for (auto& o : *outcomes) {
        if (!o.error) {
            outLine("destroyed " + snapshotLabel(volume, o.name));
        } else {
            err("error: " + snapshotLabel(volume, o.name) + ": " + *o.error + "\n");
            status = kExitFailure;
        }
    }
    return status;
}

}  // namespace tr::cli
