// Log lines of the helper's service methods: the trace line of each call,
// outcomes and failures. Client text is escaped before it reaches a line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "helper/log/HelperLog.hpp"

namespace tr::HelperLog::service {

// Builds the texts that the service methods log, in two stages. On receipt, a function whose name
// ends in Call renders the method and its arguments, and trace puts "Call " before such a text;
// afterwards an outcome function words the result. The helpers text and flag serve both headers'
// worth of neither state nor output: they only convert an argument for fmt. The namespace is
// shared with the volume service messages, so a new name here must not clash with one there.
inline std::string text(std::string_view clientText) { return HelperLog::escaped(clientText); }
// Points to a string literal, so the result stays valid for the whole run and needs no owner.
inline const char* flag(bool b) { return b ? "true" : "false"; }

// Trace lines, written on receipt.
inline std::string trace(std::string_view callText) { return fmt::format("Call {}", callText); }
inline std::string createSnapshotCall(std::string_view volume, std::string_view label) {
    return fmt::format("createSnapshot(volume={}, label={})", text(volume), text(label));
}
inline std::string createSafetySnapshotCall(std::string_view volume, std::string_view label) {
    return fmt::format("createSafetySnapshot(volume={}, label={})", text(volume), text(label));
}
inline std::string deleteSnapshotCall(std::string_view name, std::string_view volume, bool force) {
    return fmt::format("deleteSnapshot(name={}, volume={}, force={})", text(name), text(volume), flag(force));
}
inline std::string setProtectedCall(std::string_view name, std::string_view volume, bool isProtected) {
    return fmt::format("setProtected(name={}, volume={}, isProtected={})", text(name), text(volume), flag(isProtected));
}
inline std::string setSnapshotTagCall(std::string_view name, std::string_view volume, size_t tagBytes) {
    // Logs how long the tag is and not what it holds, so its content stays out of the log and the
    // line stays short.
    return fmt::format("setSnapshotTag(name={}, volume={}, tagBytes={})", text(name), text(volume), tagBytes);
}
inline std::string deleteSnapshotsCall(std::string_view volume, size_t count) {
    // One line stands for the whole batch, so it gives the number of names;
    // deleteSnapshotsItemFailed names an item that failed.
    return fmt::format("deleteSnapshots(volume={}, count={})", text(volume), count);
}
inline std::string listSnapshotsCall(std::string_view volume, bool sizes, bool force) {
    // The two options show up only when set, each with its own comma: force alone on disk3s1 gives
    // "listSnapshots(volume=disk3s1, force)", and neither gives "listSnapshots(volume=disk3s1)".
    return fmt::format("listSnapshots(volume={}{}{})", text(volume), sizes ? ", sizes" : "", force ? ", force" : "");
}
inline std::string getSnapshotEntriesCall(std::string_view volume, uint64_t xid, std::string_view parentPath) {
    return fmt::format("getSnapshotEntries(volume={}, xid={}, parentPath={})", text(volume), xid, text(parentPath));
}
inline std::string searchSnapshotEntriesCall(std::string_view volume, uint64_t xid, std::string_view query) {
    return fmt::format("searchSnapshotEntries(volume={}, xid={}, query={})", text(volume), xid, text(query));
}
inline std::string getScheduleCall(std::string_view volume) { return fmt::format("getSchedule(volume={})", text(volume)); }
inline std::string setScheduleCall(std::string_view volume, size_t bytes) {
    // The schedule itself is not logged, only its size in bytes; setHelperSettingsCall does the
    // same for the settings.
    return fmt::format("setSchedule(volume={}, {} bytes)", text(volume), bytes);
}
inline std::string setHelperSettingsCall(size_t bytes) { return fmt::format("setHelperSettings({} bytes)", bytes); }
// Carries the answer as well as the call, so the version must be known before this line is built.
inline std::string helperVersionCall(std::string_view version) { return fmt::format("helperVersion() -> {}", version); }
inline std::string requestQuitCall() { return "requestQuit()"; }

// Outcomes.
inline std::string failed(std::string_view op, std::string_view description) {
    // Only the description is escaped; op is printed as given, so a fixed method name belongs
    // there and not text from a client.
    return fmt::format("{} failed: {}", op, text(description));
}
inline std::string createSnapshotOK(std::string_view name, std::string_view bsdName) {
    return fmt::format("createSnapshot OK: {} on {}", name, bsdName);
}
inline std::string createdButNoHistory(std::string_view description) {
    return fmt::format("created snapshot but could not record history: {}", description);
}
inline std::string deleteSnapshotOK(std::string_view name) { return fmt::format("deleteSnapshot OK: {}", text(name)); }
inline std::string deleteSnapshotsItemFailed(std::string_view name, std::string_view description) {
    // Name and description are escaped separately, so a long name cannot use up the 256 bytes that
    // the description may fill.
    return fmt::format("deleteSnapshots item failed ({}): {}", text(name), text(description));
}
inline std::string listResolvedVolume(std::string_view bsdName, std::string_view mountPoint, std::string_view role) {
    return fmt::format("listSnapshots resolved volume: {} at {} role={}", bsdName, mountPoint, role);
}
inline std::string listOK(size_t visible, size_t raw) {
    // Both numbers are printed as passed, visible first: 3 and 5 give "3 visible / 5 raw".
    // Swapping the arguments would compile without a warning, since both are size_t.
    return fmt::format("listSnapshots OK: {} visible / {} raw", visible, raw);
}
inline std::string exclusionRulesChanged() {
    return "setHelperSettings: exclusion rules changed; they apply from the next scan onward (existing indexes kept)";
}
inline std::string finderRootsInvalidated(std::string_view reason) {
    return fmt::format("File-manager root inventory invalidated: {}", reason);
}

}  // namespace tr::HelperLog::service
