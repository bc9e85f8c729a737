// Error values shared by the helper and every client: one domain, one code
// table, complete sentences for the user.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tr {

enum class TessaruneErrorCode : int64_t {
    invalidVolumeUUID = 1001,
    invalidLabel = 1002,
    invalidSnapshotUUID = 1003,
    invalidMountPath = 1004,
    volumeNotFound = 1010,
    volumeNotAPFSData = 1011,
    snapshotNotFound = 1020,
    notOurSnapshot = 1021,
    ambiguousSnapshotRef = 1022,
    snapshotCreateFailed = 1030,
    snapshotDeleteFailed = 1031,
    snapshotMountFailed = 1032,
    snapshotListFailed = 1033,
    snapshotUnmountFailed = 1034,
    protectedSnapshot = 1035,
    snapshotInUse = 1036,
    volumeBusy = 1037,
    insufficientPrivileges = 1040,
    protocolVersionMismatch = 1053,
    helperRestarting = 1060,
    auditPersistenceFailed = 1061,
    internalError = 1099,
};

// The case for a raw code, or nothing for a code the table does not list.
std::optional<TessaruneErrorCode> errorCodeFromRaw(int64_t raw);

// An error value: the counterpart of an NSError with its user information.
// `domain` is kTessaruneErrorDomain for the system's own errors; other
// domains (a JSON-lines log's, a transport failure's) keep their own.
struct Error {
    std::string domain;
    int64_t code = 0;
    std::string description;                   // NSLocalizedDescriptionKey
    std::optional<std::string> recoverySuggestion;
    std::optional<bool> operationCompleted;    // TessaruneOperationCompleted
    std::shared_ptr<const Error> underlying;   // NSUnderlyingErrorKey

    const std::string& localizedDescription() const { return description; }
    std::optional<TessaruneErrorCode> tessaruneCode() const;
    // Number of user-information entries, as the NSError would hold them.
    size_t userInfoCount() const;

    bool operator==(const Error& other) const;
};

inline constexpr const char* kTessaruneErrorDomain = "com.brambleoak.Tessarune.Error";
inline constexpr const char* kOperationCompletedKey = "TessaruneOperationCompleted";
inline constexpr const char* kAuditWarningRecoverySuggestion =
    "The operation already completed. Do not retry it; export diagnostics and check available disk space.";

namespace TessaruneError {
// The fixed sentences that helper and clients share.
inline constexpr const char* kVolumeUUIDMalformed = "Volume UUID is malformed";
inline constexpr const char* kSnapshotNameMalformed = "Snapshot name is malformed";
inline constexpr const char* kProtectedSnapshot =
    "Refusing to delete a protected snapshot. Unhold it first, or force the deletion (trune destroy -f).";
inline constexpr const char* kSnapshotGone = "Snapshot no longer exists";
inline constexpr const char* kHelperRestarting = "Tessarune helper is restarting; try again in a moment.";

// "The <operation> operation completed, but Tessarune could not persist its
// audit record: <reason>", the operation named as in the audit records.
std::string auditWarningMessage(std::string_view operation, std::string_view reason);

Error make(TessaruneErrorCode code, std::string message, std::optional<Error> underlying = std::nullopt);
Error auditWarning(std::string message, std::optional<Error> underlying = std::nullopt);
// snapshotNotFound with kSnapshotGone.
Error snapshotGone();
bool isAuditWarning(const Error& error);
}  // namespace TessaruneError

// Wire form: {"domain","code","description"} plus the optional user
// information keys, so an audit warning keeps its flag across the socket.
void to_json(nlohmann::json& j, const Error& e);
void from_json(const nlohmann::json& j, Error& e);

}  // namespace tr
