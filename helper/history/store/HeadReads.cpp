// Reads of parts of the head, for a delta that looks only where the
// snapshot changed.
#include "helper/history/store/RowReading.hpp"
#include "helper/history/store/SnapshotHistoryStore.hpp"

namespace tr::history {

namespace {

constexpr const char* kHeadColumns = "SELECT path,type,inode,parent_inode,size,mtime_ns,meta_bits,generation FROM head_nodes ";

void readRows(const SnapshotHistoryStore& store, sqlite3_stmt* s, std::vector<SnapshotIndex::Entry>& out) {
    store.stepRows(s, "read history head", [&](sqlite3_stmt* row) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, 0));
        std::string path(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(row, 0)));
        if (auto entry = entryFromColumns(row, 1, std::move(path))) out.push_back(std::move(*entry));
    });
}

}  // namespace

std::optional<SnapshotIndex::Entry> SnapshotHistoryStore::headRow(const std::string& volumeKey, std::string_view path,
                                                                 sqlite3* c) const {
    // A delta reads thousands of folders: each text is parsed once per connection.
    auto s = prepareCached(std::string(kHeadColumns) + "WHERE volume_uuid=? AND path=?", c);
    bindText(s.get(), 1, volumeKey);
    bindText(s.get(), 2, path);
    std::vector<SnapshotIndex::Entry> rows;
    readRows(*this, s.get(), rows);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

void SnapshotHistoryStore::headRowsBelow(const std::string& volumeKey, std::string_view folder,
                                         std::vector<SnapshotIndex::Entry>& out, sqlite3* c) const {
    const FolderRange range = folderRange(folder);
    auto s = prepareCached(std::string(kHeadColumns) + "WHERE volume_uuid=? AND path>? AND path<?", c);
    bindText(s.get(), 1, volumeKey);
    bindText(s.get(), 2, range.lower);
    bindText(s.get(), 3, range.upper);
    readRows(*this, s.get(), out);
}

void SnapshotHistoryStore::headChildNames(const std::string& volumeKey, std::string_view folder,
                                          std::vector<std::string>& out, sqlite3* c) const {
    const FolderRange range = folderRange(folder);
    // Named, and asking for the path only, so that the depth index answers
    // alone: a large folder's children are not each fetched from the table.
    auto s = prepareCached("SELECT path FROM head_nodes INDEXED BY head_depth_idx WHERE " + directChildrenWhere(), c);
    bindFolderRange(s.get(), volumeKey, range);
    stepRows(s.get(), "read history head", [&](sqlite3_stmt* row) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, 0));
        out.emplace_back(IndexPaths::lastComponent(std::string_view(text ? text : "", size_t(sqlite3_column_bytes(row, 0)))));
    });
}

}  // namespace tr::history
