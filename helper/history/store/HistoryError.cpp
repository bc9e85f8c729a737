/*
 * Builds the Error values that the store throws inside HistoryStoreError. The fixed kinds go
 * through historyError, which sets the history domain and turns the enum value into the stored
 * code. The temporal search fills its Error directly, since its code is SQLite's result code and
 * no member of the enum. Nothing here throws by design or asks a connection for its state: the
 * caller passes in SQLite's message.
 */
#include "helper/history/store/HistoryError.hpp"

#include <fmt/format.h>

namespace tr::history {

Error historyError(HistoryErrorCode code, std::string description) {
    Error e;
    e.domain = kHistoryErrorDomain;
    e.code = static_cast<int64_t>(code);
    e.description = std::move(description);
    return e;
}

// The text is copied into the description, so exec can free SQLite's buffer straight after this
// call. A null message and an empty one are treated alike.
Error scriptError(const char* sqliteMessage) {
    return historyError(HistoryErrorCode::statementScript,
                        sqliteMessage && *sqliteMessage ? sqliteMessage : "unknown SQLite error");
}

Error operationError(std::string_view operation, std::string_view sqliteMessage) {
    return historyError(HistoryErrorCode::sqlite, fmt::format("Could not {}: {}", operation, sqliteMessage));
}

Error transitionMismatchError(std::string_view path, uint64_t fromXID, uint64_t intoXID) {
    return historyError(HistoryErrorCode::transitionMismatch,
                        fmt::format("History transition mismatch at {} while compacting xid {} into {}", path,
                                    fromXID, intoXID));
}

Error metadataInvariantError(std::string_view volumeUUID) {
    return historyError(HistoryErrorCode::metadataInvariant,
                        fmt::format("Snapshot history metadata invariant failed for volume {}", volumeUUID));
}

Error historyTooLargeError() {
    return historyError(HistoryErrorCode::historyTooLarge, "The change history is too large to analyze in one pass");
}

Error tooManyMatchesError(int64_t limit) {
    return historyError(HistoryErrorCode::tooManyMatches,
                        fmt::format("More than {} snapshot entries match. Refine the search to avoid an incomplete result.",
                                    limit));
}

Error temporalSearchError(int sqliteResultCode, std::string_view sqliteMessage) {
    Error e;
    e.domain = kHistoryErrorDomain;
    e.code = sqliteResultCode;
    e.description = fmt::format("Temporal search failed: {}", sqliteMessage);
    return e;
}

}  // namespace tr::history
