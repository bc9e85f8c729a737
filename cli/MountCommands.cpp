// trune mount / unmount: operands resolved first, then one batch call.
#include <dirent.h>

#include <algorithm>
#include <optional>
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

namespace {

// The entries of a folder; nothing when it cannot be listed (another
// user's mount folder is closed to this user).
std::optional<std::vector<std::string>> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::nullopt;
    while (auto* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(dir);
    return names;
}

}  // namespace

int CLI::listSnapshotMounts() {
    // Root's mounts sit in the mount root, every other user's in a folder of
    // its own there: each folder this user may list is looked into.
    auto names = folderEntries(env_.mountRoot);
    if (!names) return kExitSuccess;
    std::vector<std::string> candidates;
    for (auto& name : *names) {
        if (name.find(TessaruneXPC::mountSuffix) != std::string::npos) {
            candidates.push_back(env_.mountRoot + "/" + name);
        } else if (TessaruneXPC::isValidMountFolderName(name)) {
            for (auto& inner : folderEntries(env_.mountRoot + "/" + name).value_or(std::vector<std::string>{}))
                if (inner.find(TessaruneXPC::mountSuffix) != std::string::npos)
                    candidates.push_back(env_.mountRoot + "/" + name + "/" + inner);
        }
    }
    std::sort(candidates.begin(), candidates.end(), [](auto& a, auto& b) { return displayLess(a, b); });
    std::vector<std::vector<std::string>> rows;
    for (auto& path : candidates)
        if (env_.isSnapshotMount(path)) rows.push_back({quotedText(path)});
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
