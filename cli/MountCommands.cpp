// trune mount / unmount: operands resolved first, then one batch call.
#include <dirent.h>

#include <algorithm>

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
    DIR* dir = ::opendir(env_.mountRoot.c_str());
    if (!dir) return kExitSuccess;
    std::vector<std::string> names;
    while (auto* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end(), [](auto& a, auto& b) { return displayLess(a, b); });
    std::vector<std::vector<std::string>> rows;
    for (auto& name : names) {
        if (name.find(TessaruneXPC::mountSuffix) == std::string::npos) continue;
        std::string path = env_.mountRoot + "/" + name;
        if (env_.isSnapshotMount(path)) rows.push_back({quotedText(path)});
    }
    printTable({"MOUNT"}, rows);
    return kExitSuccess;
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
