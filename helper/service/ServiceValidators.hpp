// The argument checks and refusals that every service method shares. The
// validators answer true or false and never fail; the guards answer the
// refusal to reply with, or nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "helper/apfs/APFSManager.hpp"
#include "shared/core/Error.hpp"

namespace tr::service {

// 36 characters in the 8-4-4-4-12 hexadecimal form, either case.
bool isValidVolumeUUID(std::string_view text);
// At most 127 UTF-8 bytes, no scalar below U+0020, no "/"; empty is valid.
bool isValidSnapshotLabel(std::string_view label);
// 1 to 240 UTF-8 bytes, no scalar below U+0020, no "/", and neither "." nor
// "..": names are resolved through the listed inventory and never joined
// to a path, but these two must never reach one.
bool isValidSnapshotName(std::string_view name);
// Not empty, no leading "-", at most 255 bytes, no "/", no control character.
bool isValidVolumeName(std::string_view name);
// Begins with "/", no "..", no white space but plain spaces, and its parent is a directory.
bool isValidMountpoint(const std::string& path);
// "<user mount root>[/<user folder>]/<component>@snap-<digits>", the path
// returned unchanged.
std::optional<std::string> snapshotMountPathIfValid(const std::string& path);
// Starts with "/", no "/../" and no trailing "/..", no NUL, under 4096 bytes.
bool isValidAbsolutePath(std::string_view path);
// "snapshot": one path; "snapshots": a JSON array of 1 to 64 paths.
bool isValidFinderActionPayload(std::string_view action, std::string_view payload);
// UTF-8 that decodes (a payload that is not is refused before any check).
bool isValidUTF8(std::string_view text);

// Errors of the shared checks.
Error malformedVolumeUUIDError();
Error malformedSnapshotNameError();
Error malformedLabelError();

// The role guards.
bool allowsSnapshotRole(const std::optional<std::string>& role);
// Code 1011 for a volume with the Backup role.
std::optional<Error> refuseBackupRoleVolume(const apfs::VolumeInfo& volume, std::string_view operation);
// Code 1021 for the system's own snapshots ("com.apple.os" names).
std::optional<Error> refuseSystemSnapshot(std::string_view name, std::string_view operation);
bool isSystemSnapshotName(std::string_view name);
// Names the system itself made carry the product prefix.
bool isOwnSnapshotName(std::string_view name);

}  // namespace tr::service
