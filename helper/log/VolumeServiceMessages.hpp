// Log lines of the service's mount, pin, volume, mount point and Finder
// methods. Client text is escaped before it reaches a line.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "helper/log/HelperLog.hpp"

namespace tr::HelperLog::service {

namespace detail {
// Words the calls and outcomes of the mount, volume and fstab work as strings, which the caller
// then writes. Call texts are made to follow "Call ", and the lines after them report success,
// failure or a step that was skipped. The functions add to the same namespace as the other service
// messages, so the two small converters sit in a nested detail namespace under names of their own;
// a source file can then include both headers without a redefinition. No state is kept.
inline std::string esc(std::string_view clientText) { return HelperLog::escaped(clientText); }
// Gives a literal with static lifetime, so the pointer can be handed to fmt freely.
inline const char* tf(bool b) { return b ? "true" : "false"; }
}  // namespace detail

// Trace lines (after "Call ").
inline std::string mountSnapshotCall(std::string_view name, std::string_view volume, uint64_t xid) {
    return fmt::format("mountSnapshot(name={}, volume={}, xid={})", detail::esc(name), detail::esc(volume), xid);
}
// A batch is traced by its size alone; an item that fails gets its own line from
// mountSnapshotsItemFailed.
inline std::string mountSnapshotsCall(size_t count) { return fmt::format("mountSnapshots(count={})", count); }
inline std::string unmountSnapshotCall(std::string_view path) {
    return fmt::format("unmountSnapshot(path={})", detail::esc(path));
}
inline std::string unmountSnapshotsCall(size_t count) { return fmt::format("unmountSnapshots(count={})", count); }
inline std::string createAPFSVolumeCall(std::string_view container, std::string_view name, bool caseSensitive,
                                        bool encrypted) {
    // The line uses shorter words than the code: it says createVolume, x stands for caseSensitive
    // and enc for encrypted. Search the log for those, not for the function's name.
    return fmt::format("createVolume(container={}, name={}, x={}, enc={})", detail::esc(container),
                       detail::esc(name), detail::tf(caseSensitive), detail::tf(encrypted));
}
inline std::string setVolumeMountpointCall(std::string_view bsd, std::string_view uuid, std::string_view role,
                                           std::string_view mountpoint) {
    // All four values are text and would compile in any order, so keep them in step with their
    // labels; the mount point is printed as mp.
    return fmt::format("setVolumeMountpoint(bsd={}, uuid={}, role={}, mp={})", detail::esc(bsd), detail::esc(uuid),
                       detail::esc(role), detail::esc(mountpoint));
}

// Outcomes.
inline std::string mountSnapshotOK(std::string_view name, std::string_view path, bool newMount) {
    return fmt::format("mountSnapshot OK: {} at {} (newMount={})", detail::esc(name), path, detail::tf(newMount));
}
inline std::string mountSnapshotsItemFailed(std::string_view name, std::string_view description) {
    return fmt::format("mountSnapshots item failed ({}): {}", detail::esc(name), detail::esc(description));
}
inline std::string unmountSnapshotOK(std::string_view path) {
    return fmt::format("unmountSnapshot OK: {}", detail::esc(path));
}
inline std::string createAPFSVolumeOK(std::string_view name, std::string_view container) {
    return fmt::format("createVolume OK: {} on {}", detail::esc(name), detail::esc(container));
}
inline std::string fstabPersistenceFailed(std::string_view description) {
    return fmt::format("fstab persistence failed: {}", detail::esc(description));
}
inline std::string fstabNoVolumeUUID(std::string_view mountpoint) {
    // The mount point identifies the volume here, because its UUID is the very thing that could
    // not be found.
    return fmt::format("fstab: could not resolve volume UUID at {}", detail::esc(mountpoint));
}
inline std::string fstabSyncWarning(std::string_view description) {
    // The description is all that follows "fstab: ", so it has to make sense without further
    // context.
    return fmt::format("fstab: {}", detail::esc(description));
}
inline std::string setVolumeMountpointUnmountFailed(std::string_view bsd, std::string_view reason) {
    // Names the volume by the bsd value, the same one that setVolumeMountpointCall prints, so the
    // two lines can be matched.
    return fmt::format("setVolumeMountpoint: unmount of {} failed: {}", detail::esc(bsd), detail::esc(reason));
}
inline std::string finderRootsRetainingPrevious() {
    return "File-manager root inventory refresh returned no volumes; retaining the previous cache";
}

// Mount point ownership.
inline std::string mountpointChownNewFailed(std::string_view path, std::string_view reason) {
    return fmt::format("mountpoint ownership: could not chown new directory {}: {}", path, reason);
}
inline std::string mountpointOpenFailed(std::string_view path, std::string_view reason) {
    return fmt::format("mountpoint ownership: could not open {}: {}", path, reason);
}
inline std::string mountpointNotMounted(std::string_view path) {
    // Tells of a step left out and not of a failed one: the folder's owner stays as it was.
    // mountpointHoldsOther is the same kind of line for a mount point that holds something
    // unexpected.
    return fmt::format("mountpoint ownership: {} is not a mount point; leaving it alone", path);
}
inline std::string mountpointHoldsOther(std::string_view path, std::string_view found, std::string_view expected) {
    // The order is found, then expected: "holds A, not B". Both are string views, so a swap would
    // compile and turn the meaning round.
    return fmt::format("mountpoint ownership: {} holds {}, not {}; leaving it alone", path, found, expected);
}
inline std::string mountpointChownFailed(std::string_view path, uid_t uid, gid_t gid, std::string_view reason) {
    // The ids are printed as numbers and not looked up as names, so user 501 with group 20 reads
    // "501:20".
    return fmt::format("mountpoint ownership: could not chown {} to {}:{}: {}", path, uid, gid, reason);
}
inline std::string mountpointOwned(std::string_view path, uid_t uid, gid_t gid) {
    // The counterpart to mountpointChownFailed, with the ids in the same uid:gid form, so a search
    // for the pair finds both.
    return fmt::format("mountpoint ownership: {} now owned by {}:{}, matching the mount point", path, uid, gid);
}

}  // namespace tr::HelperLog::service
