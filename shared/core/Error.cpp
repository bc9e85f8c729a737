/*
 * Builds, classifies, compares and serializes error values. An error can carry an underlying
 * error, so comparison and both JSON directions recurse down that chain. An audit warning is an
 * ordinary error marked by its code together with the completed flag, and both must survive the
 * wire for isAuditWarning to recognise it.
 */
#include "shared/core/Error.hpp"

#include <nlohmann/json.hpp>

namespace tr {

// The switch repeats the enum's values by hand. A code added to the enum but not here comes back
// as nothing.
std::optional<TessaruneErrorCode> errorCodeFromRaw(int64_t raw) {
    switch (raw) {
        case 1001: case 1002: case 1003: case 1004:
        case 1010: case 1011:
        case 1020: case 1021: case 1022:
        case 1030: case 1031: case 1032: case 1033: case 1034: case 1035: case 1036: case 1037:
        case 1040: case 1053: case 1060: case 1061: case 1099:
            return static_cast<TessaruneErrorCode>(raw);
        default:
            return std::nullopt;
    }
}

std::optional<TessaruneErrorCode> Error::tessaruneCode() const {
    // The domain is checked first because another domain may use the same numbers with other
    // meanings.
    if (domain != kTessaruneErrorDomain) return std::nullopt;
    return errorCodeFromRaw(code);
}

size_t Error::userInfoCount() const {
    // Starts at 1 for the description, which counts even when it is empty.
    size_t n = 1;
    if (underlying) ++n;
    if (recoverySuggestion) ++n;
    if (operationCompleted) ++n;
    return n;
}

bool Error::operator==(const Error& o) const {
    if (domain != o.domain || code != o.code || description != o.description ||
        recoverySuggestion != o.recoverySuggestion || operationCompleted != o.operationCompleted)
        return false;
    // Two missing underlying errors are equal, one missing is not; past this line both pointers
    // can be followed. The comparison is by value, not by address.
    if (!underlying || !o.underlying) return !underlying && !o.underlying;
    return *underlying == *o.underlying;
}

namespace TessaruneError {

std::string auditWarningMessage(std::string_view operation, std::string_view reason) {
    return "The " + std::string(operation) + " operation completed, but Tessarune could not persist its audit record: " +
           std::string(reason);
}

Error make(TessaruneErrorCode code, std::string message, std::optional<Error> underlying) {
    Error e;
    e.domain = kTessaruneErrorDomain;
    e.code = static_cast<int64_t>(code);
    e.description = std::move(message);
    // The underlying error is held as shared and const, so copies of this error share one chain
    // that none of them can change.
    if (underlying) e.underlying = std::make_shared<const Error>(std::move(*underlying));
    return e;
}

Error snapshotGone() { return make(TessaruneErrorCode::snapshotNotFound, kSnapshotGone); }

Error auditWarning(std::string message, std::optional<Error> underlying) {
    Error e = make(TessaruneErrorCode::auditPersistenceFailed, std::move(message), std::move(underlying));
    e.recoverySuggestion = kAuditWarningRecoverySuggestion;
    e.operationCompleted = true;
    return e;
}

bool isAuditWarning(const Error& error) {
    if (error.domain != kTessaruneErrorDomain) return false;
    if (error.code != static_cast<int64_t>(TessaruneErrorCode::auditPersistenceFailed)) return false;
    // An absent flag counts as false, so an auditPersistenceFailed error built with make() alone
    // is no warning.
    return error.operationCompleted.value_or(false);
}

}  // namespace TessaruneError

void to_json(nlohmann::json& j, const Error& e) {
    j = nlohmann::json{{"domain", e.domain}, {"code", e.code}, {"description", e.description}};
    // Unset optional fields are left out rather than written as null, so a reader can tell an
    // absent flag from false.
    if (e.recoverySuggestion) j["recoverySuggestion"] = *e.recoverySuggestion;
    if (e.operationCompleted) j[kOperationCompletedKey] = *e.operationCompleted;
    if (e.underlying) j["underlying"] = *e.underlying;
}

// Domain and code are required and throw when missing or of the wrong type. The optional keys are
// skipped when their type does not fit, but an underlying object that lacks its own domain or code
// fails the whole read.
void from_json(const nlohmann::json& j, Error& e) {
    e = Error{};
    e.domain = j.at("domain").get<std::string>();
    e.code = j.at("code").get<int64_t>();
    e.description = j.value("description", std::string{});
    if (auto it = j.find("recoverySuggestion"); it != j.end() && it->is_string())
        e.recoverySuggestion = it->get<std::string>();
    // Only a real Boolean counts as the flag.
    if (auto it = j.find(kOperationCompletedKey); it != j.end() && it->is_boolean())
        e.operationCompleted = it->get<bool>();
    if (auto it = j.find("underlying"); it != j.end() && it->is_object())
        e.underlying = std::make_shared<const Error>(it->get<Error>());
}

}  // namespace tr
