// trune snapshot / snap: one snapshot of one volume.
#include "cli/CommandSupport.hpp"

namespace tr::cli {

int CLI::snapshot(const std::vector<std::string>& args) {
    bool safety = false;
    for (auto& a : args)
        if (a == "--safety" || a == "-s") safety = true;
    const char* usage = "snapshot: [--safety] <volume>[@<label>] required\n";
    if (args.empty()) {
        err(usage);
        return kExitUsage;
    }
    // Options are checked before anything is resolved or created, so a mistyped --safety ends as a
    // usage error and not as an ordinary snapshot.
    for (auto& a : args)
        if (startsWith(a, "-") && a != "--safety" && a != "-s") {
            err("snapshot: unknown option " + a + "\n");
            return kExitUsage;
        }
    auto operands = operandsOf(args);
    if (operands.empty()) {
        err(usage);
        return kExitUsage;
    }
    const std::string& operand = operands.front();
    std::string selector = operand, label;
    // The label is optional here, so selectorSplit is used directly: splitSelector would refuse
    // both "Data" and "Data@", which here leave the label empty.
    if (auto at = selectorSplit(operand); at != std::string::npos) {
        selector = operand.substr(0, at);
        label = operand.substr(at + 1);
    }
    // The split is at the first usable "@", so "Data@a@b" arrives here with the label "a@b".
    if (label.find('@') != std::string::npos) {
        err("snapshot: label may not contain '@'\n");
        return kExitUsage;
    }
    auto resolved = resolveVolume(selector, volumes());
    if (auto* e = std::get_if<SelectorError>(&resolved)) {
        err("snapshot: " + e->description() + "\n");
        return kExitUsage;
    }
    auto& volume = std::get<APFSVolume>(resolved);
    SpinnerScope spinner(env_.stderrIsTerminal, env_.writeErr, "Creating snapshot…");
    auto created = safety ? helper().createSafetySnapshot(volume.id, label.empty() ? "CLI" : label)
                          : helper().createSnapshot(volume.id, label);
    // Stopped before any result is printed, so that no frame is drawn over the error or the
    // snapshot's line.
    spinner.stop();
    if (!created) return report(created.error());
    outLine(snapshotLabel(volume, *created));
    return kExitSuccess;
}

}  // namespace tr::cli
