// trune mount / unmount: operands resolved first, then one batch call.
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "cli/CommandSupport.hpp"
#include "cli/Text.hpp"
#include "shared/protocol/TessaruneXPC.hpp"

namespace tr::cli {

int CLI::mount(const std::vector<std::string>& args) {
    auto operands = operandsOf(args);
    if (operands.empty()) return listSnapshotMounts();
    auto listed = volumes();
    std::vector<protocol::SnapshotMountSpec> specs;
    for (auto& operand : operands) {
        auto resolved = resolveSnapshotOperand("mount", operand, listed);
        if (auto* status = std::get_if<int>(&resolved)) return *status;
        auto& [volume, snapshot] = std::get<ResolvedSnapshot>(resolved);
        specs.push_back({snapshot.name, volume.id, snapshot.xid});
    }
    SpinnerScope spinner(env_.stderrIsTerminal, env_.writeErr, "Mounting snapshots…");
    auto outcomes = helper().mountSnapshots(specs);
    spinner.stop();
    if (!outcomes) return report(outcomes.error());
    int status = kExitSuccess;
    for (auto& o : *outcomes) {
        if (o.path) {
            outLine(quotedText(*o.path));
        } else {
            err("error: xid " + std::to_string(o.xid) + ": " + escapedControls(o.error.value_or("mount failed")) + "\n");
            status = kExitFailure;
        }
    }
    return status;
}

int CLI::listSnapshotMounts() {
    // What the helper mounted, its mounts of other tools' snapshots
    // included, from its record: another tool's snapshot mounted under a
    // name of the same form is not listed. Root's mounts sit in the mount
    // root, every other user's one folder down; no folder there is listed
    // (a volume's mount point may hang on a dead server).
    struct stat root {};
    if (::stat(env_.mountRoot.c_str(), &root) != 0) return kExitSuccess;
    auto made = env_.snapshotMountsMade ? env_.snapshotMountsMade()
                                        : Result<SnapshotMountRecord::LivePaths>(SnapshotMountRecord::LivePaths{});
    // A record that cannot be read lists nothing as if nothing were mounted.
    if (!made) return report(made.error());
    auto shown = [&](std::vector<std::string> paths) {
        std::vector<std::string> out;
        for (auto& path : paths) {
            auto place = SnapshotMountPlace::locate(path, env_.mountRoot);
            // A mount in another user's folder, which this user cannot reach, is not shown.
            if (place && place->leaf.find(TessaruneXPC::mountSuffix) != std::string::npos &&
                env_.isSnapshotMount(path))
                out.push_back(std::move(path));
        }
        std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return displayLess(a, b); });
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    };
    std::vector<std::vector<std::string>> rows;
    for (auto& path : shown(std::move(made->made))) rows.push_back({quotedText(path)});
    printTable({"MOUNT"}, rows);
    // What may be the helper's is not listed as its, nor left unsaid: the
    // listing is not whole then.
    const auto unknown = shown(std::move(made->unknown));
    for (const auto& path : unknown)
        err("error: " + escapedControls(SnapshotMountRecord::unknownMakerSentence(quotedText(path))) + "\n");
    return unknown.empty() ? kExitSuccess : kExitFailure;
}

int CLI::unmount(const std::vector<std::string>& args) {
    auto operands = operandsOf(args);
    if (operands.empty()) {
        err("unmount: <volume>@<name|xid|HEAD|label> | <path> [...] required\n");
        return kExitUsage;
    }
    auto listed = volumes();
    std::vector<std::string> paths;
    for (auto& operand : operands) {
        if (startsWith(operand, "/")) {
            paths.push_back(standardizingPath(operand));
            continue;
        }
        auto resolved = resolveSnapshotOperand("unmount", operand, listed);
        if (auto* status = std::get_if<int>(&resolved)) return *status;
        auto& [volume, snapshot] = std::get<ResolvedSnapshot>(resolved);
        paths.push_back(snapshotMountPath(volume, snapshot.xid));
    }
    SpinnerScope spinner(env_.stderrIsTerminal, env_.writeErr, "Unmounting snapshots…");
    auto outcomes = helper().unmountSnapshots(paths);
    spinner.stop();
    if (!outcomes) return report(outcomes.error());
    int status = kExitSuccess;
    for (auto& o : *outcomes) {
        if (!o.error) {
            outLine(quotedText(o.path));
        } else {
            err("error: " + quotedText(o.path) + ": " + escapedControls(*o.error) + "\n");
            status = kExitFailure;
        }
    }
    return status;
}

}  // namespace tr::cli
