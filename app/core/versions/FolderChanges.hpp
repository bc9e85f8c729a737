// The rows of a folder comparison as the change list shows them: sorted
// once, in the browser's folder order, with lower-cased copies of what the
// filter reads, so sorting and each filter pass can run off the GUI thread.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <memory>
#include <optional>
#include <vector>

#include "app/core/helper/HelperCalls.hpp"
#include "shared/diff/DiffResult.hpp"

namespace tr::app {

// "Added", "Removed", "Modified", "Replaced", "Moved".
QString changeKindLabel(DiffResult::ChangeKind kind);
// The path less one leading "/"; the root stays "/".
QString changeDisplayPath(const std::string& path);
// "+1.0 kB", "−512 bytes" (U+2212) or empty: the size change of a row.
QString changeSizeText(const DiffResult::Row& row);

struct SortedChanges {
    // The result less its rows, which are below in display order.
    DiffResult result;
    std::vector<DiffResult::Row> rows;
    // Per row, what the filter searches: path, old path and kind label,
    // lower-cased, joined by NUL (no path holds one).
    std::vector<QString> haystacks;
    // Counted here, off the GUI thread; replaced rows count in none.
    int64_t added = 0, deleted = 0, modified = 0, moved = 0;
    bool anyOldPath = false;  // a moved row names where it was
};

// Sorts by path under the case-insensitive, numeric file-name order
// (stable); the haystacks are made here, once. Safe on any thread.
std::shared_ptr<const SortedChanges> sortChanges(DiffResult result);

// The positions of the rows that the filter text keeps, in order; the text
// is trimmed and lower-cased, and empty keeps every row. Plain substring
// tests, safe on any thread.
std::vector<int> filterChanges(const SortedChanges& changes, const QString& text);

// A folder comparison to run: answers once, on the GUI thread.
using RunComparison = std::function<void(std::function<void(Result<DiffResult>)>)>;
// Between two indexed states of a volume-relative folder.
RunComparison subtreeComparison(QObject* context, client::HelperClient& client, std::string volumeUUID,
                                std::string path, uint64_t xidA, uint64_t xidB,
                                Offloader& offloader = HelperCalls::shared());
// Between two folder trees on disk, with the helper's exclusions.
RunComparison liveComparison(QObject* context, client::HelperClient& client, std::string basePath,
                             std::string changedPath, std::string subtreePath,
                             Offloader& offloader = HelperCalls::shared());

}  // namespace tr::app
