// Reading entries and change rows out of statement columns, and binding a
// change row: one place for the value conventions of the history tables
// (a NULL or unknown type is no entry).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "helper/history/store/HistoryError.hpp"
#include "helper/history/store/HistorySchema.hpp"
#include "helper/history/store/PathTransition.hpp"
#include "helper/history/store/SQLiteStatement.hpp"
#include "shared/rules/IndexPaths.hpp"
#include "shared/rules/SnapshotIndex.hpp"

namespace tr::history {

// The entry of `path` whose type sits in column `typeColumn` and whose six
// integers (inode, parent inode, size, mtime, meta bits, generation) follow
// it; none when the type is NULL or not 1 to 4.
inline std::optional<SnapshotIndex::Entry> entryFromColumns(sqlite3_stmt* s, int typeColumn, std::string path) {
    if (columnIsNull(s, typeColumn)) return std::nullopt;
    const auto type = SnapshotIndex::entryTypeFromRaw(sqlite3_column_int64(s, typeColumn));
    if (!type) return std::nullopt;
    return SnapshotIndex::Entry{*type,
                                std::move(path),
                                columnUnsigned(s, typeColumn + 1),
                                columnUnsigned(s, typeColumn + 2),
                                sqlite3_column_int64(s, typeColumn + 3),
                                sqlite3_column_int64(s, typeColumn + 4),
                                sqlite3_column_int64(s, typeColumn + 5),
                                sqlite3_column_int64(s, typeColumn + 6)};
}

// The rows directly in a folder: paths in (lower, upper) at `depth` slashes,
// which the depth indexes serve. Everything below the folder is the same
// range at any depth.
struct FolderRange {
    std::string lower;
    std::string upper;
    int depth;
};

inline FolderRange folderRange(std::string_view parent) {
    if (parent == "/") return {"/", "0", 1};
    int slashes = 0;
    for (char ch : parent) slashes += ch == '/';
    return {std::string(parent) + "/", std::string(parent) + "0", slashes + 1};
}

// The rows directly in a folder, as a WHERE clause whose four parameters
// `bindFolderRange` binds.
inline std::string directChildrenWhere() {
    return "volume_uuid=? AND path>? AND path<? AND " + std::string(kPathDepth) + " = ?";
}
inline void bindFolderRange(sqlite3_stmt* s, std::string_view volumeKey, const FolderRange& r) {
    bindText(s, 1, volumeKey);
    bindText(s, 2, r.lower);
    bindText(s, 3, r.upper);
    sqlite3_bind_int(s, 4, r.depth);
}

// Binds the 18 values of "INSERT INTO changes VALUES(...)"; the first failing
// bind's code.
inline int bindChangeRow(sqlite3_stmt* s, std::string_view volumeKey, uint64_t xid, std::string_view path,
                         const PathTransition& t) {
    int rc = SQLITE_OK;
    auto keep = [&](int code) {
        if (rc == SQLITE_OK) rc = code;
    };
    keep(bindText(s, 1, volumeKey));
    keep(bindUnsigned(s, 2, xid));
    keep(bindText(s, 3, path));
    auto side = [&](int first, const std::optional<SnapshotIndex::Entry>& e) {
        if (!e) {
            for (int i = 0; i < 7; ++i) keep(sqlite3_bind_null(s, first + i));
            return;
        }
        keep(sqlite3_bind_int(s, first, SnapshotIndex::rawValue(e->type)));
        keep(bindUnsigned(s, first + 1, e->inode));
        keep(bindUnsigned(s, first + 2, e->parentInode));
        keep(bindSigned(s, first + 3, e->size));
        keep(bindSigned(s, first + 4, e->mtimeNS));
        keep(bindSigned(s, first + 5, e->metaBits));
        keep(bindSigned(s, first + 6, e->generation));
    };
    side(4, t.before);
    side(11, t.after);
    keep(bindText(s, 18, IndexPaths::lastComponent(path)));
    return rc;
}

// SQLite's lower() and LIKE fold A-Z only; folding more here would make a
// name with a non-ASCII capital never equal its own query.
inline std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// SQLite reads a negative LIMIT as none: a limit outside 1...2^31-1 is
// refused before anything is bound.
inline void checkLimit(int64_t limit, std::string_view operation) {
    if (limit < 1 || limit > INT32_MAX)
        throw HistoryStoreError(operationError(operation, "limit out of range " + std::to_string(limit)));
}

}  // namespace tr::history
