// Small owners and binders over SQLite's C interface. Texts are bound with
// their exact byte length and copied by SQLite unless the caller keeps them;
// they are never bound as BLOB, which would never equal or range with the
// TEXT keys. Paths are bytes: no normalisation, no UTF-8 check.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tr::history {

struct StatementFinalizer {
    void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
// Finalized on every path by its owner.
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// SQLITE_STATIC only where the bytes outlive the statement's use of them.
inline int bindText(sqlite3_stmt* s, int index, std::string_view text,
                    sqlite3_destructor_type lifetime = SQLITE_TRANSIENT) {
    return sqlite3_bind_text64(s, index, text.empty() ? "" : text.data(), text.size(), lifetime, SQLITE_UTF8);
}
// XIDs and inodes: the same 64 bits, stored as a signed integer.
inline int bindUnsigned(sqlite3_stmt* s, int index, uint64_t value) {
    return sqlite3_bind_int64(s, index, static_cast<sqlite3_int64>(value));
}
inline int bindSigned(sqlite3_stmt* s, int index, int64_t value) { return sqlite3_bind_int64(s, index, value); }

// The column's bytes as stored; NULL reads as the empty text.
inline std::string columnText(sqlite3_stmt* s, int column) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    if (!p) return {};
    return std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, column)));
}
inline uint64_t columnUnsigned(sqlite3_stmt* s, int column) {
    return static_cast<uint64_t>(sqlite3_column_int64(s, column));
}
inline bool columnIsNull(sqlite3_stmt* s, int column) { return sqlite3_column_type(s, column) == SQLITE_NULL; }

// Texts for LIKE with ESCAPE '\': backslash first, then "%" and "_".
inline std::string escapeLike(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace tr::history
