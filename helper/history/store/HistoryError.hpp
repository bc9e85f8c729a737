// Failures of the history store. Store failures carry an Error (the store's
// domain, or the file system's own); a cancelled query is a kind of its own
// that no other failure shares, so callers test the type, never a text.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "shared/core/Error.hpp"

namespace tr::history {

inline constexpr const char* kHistoryErrorDomain = "Tessarune.SnapshotHistory";

enum class HistoryErrorCode : int64_t {
    statementScript = 1,      // exec: SQLite's own message
    sqlite = 2,               // "Could not <operation>: <message>"
    transitionMismatch = 3,
    metadataInvariant = 4,
    historyTooLarge = 12,
    tooManyMatches = 13,
};

class HistoryStoreError : public std::runtime_error {
public:
    explicit HistoryStoreError(Error error) : std::runtime_error(error.description), error_(std::move(error)) {}
    const Error& error() const { return error_; }

private:
    Error error_;
};

class HistoryQueryCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "history query cancelled"; }
};

Error historyError(HistoryErrorCode code, std::string description);
// Code 1: the message as SQLite gave it, or "unknown SQLite error".
Error scriptError(const char* sqliteMessage);
// Code 2.
Error operationError(std::string_view operation, std::string_view sqliteMessage);
Error transitionMismatchError(std::string_view path, uint64_t fromXID, uint64_t intoXID);
Error metadataInvariantError(std::string_view volumeUUID);
Error historyTooLargeError();
Error tooManyMatchesError(int64_t limit);
// The search over all versions: SQLite's result code as the code.
Error temporalSearchError(int sqliteResultCode, std::string_view sqliteMessage);

}  // namespace tr::history
