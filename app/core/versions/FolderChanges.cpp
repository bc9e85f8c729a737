/*
 * Prepares a folder comparison for display and makes the calls that fetch one. sortChanges turns a
 * result into an unchanging SortedChanges, and filterChanges then searches only its haystacks and
 * returns row positions, so rows and haystacks must stay index for index alike. The label, path
 * and size functions format single values; sortChanges also puts the lower-cased label in each
 * haystack, which lets the filter find rows by kind.
 */
#include "app/core/versions/FolderChanges.hpp"

#include <algorithm>
#include <numeric>

#include "app/core/common/FileNameCollator.hpp"
#include "shared/client/HelperClient.hpp"
#include "shared/core/ByteCount.hpp"

namespace tr::app {

QString changeKindLabel(DiffResult::ChangeKind kind) {
    switch (kind) {
    case DiffResult::ChangeKind::added: return "Added";
    case DiffResult::ChangeKind::deleted: return "Removed";
    case DiffResult::ChangeKind::modified: return "Modified";
    case DiffResult::ChangeKind::replaced: return "Replaced";
    case DiffResult::ChangeKind::moved: return "Moved";
    }
    // Reached only by a value outside the enumerators, which gets an empty label.
    return {};
}

QString changeDisplayPath(const std::string& path) {
    if (path.size() > 1 && path.front() == '/') return QString::fromStdString(path.substr(1));
    return QString::fromStdString(path);
}

// Two known, different sizes give the signed difference whatever the kind: 2000 to 1500 is a minus
// sign and the text for 500. Otherwise an added row shows its new size and a deleted row its old
// one. A modified row with equal sizes, or with one missing, gives an empty text.
QString changeSizeText(const DiffResult::Row& row) {
    static const QString minus = QString(QChar(0x2212));
    auto bytes = [](int64_t n) { return QString::fromStdString(byteCountText(n)); };
    if (row.oldSize && row.newSize && *row.oldSize != *row.newSize) {
        const int64_t difference = *row.newSize - *row.oldSize;
        return (difference > 0 ? QString("+") : minus) + bytes(difference > 0 ? difference : -difference);
    }
    if (row.kind == DiffResult::ChangeKind::added && row.newSize) return "+" + bytes(*row.newSize);
    if (row.kind == DiffResult::ChangeKind::deleted && row.oldSize) return minus + bytes(*row.oldSize);
    return {};
}

std::shared_ptr<const SortedChanges> sortChanges(DiffResult result) {
    auto out = std::make_shared<SortedChanges>();
    std::vector<DiffResult::Row> rows = std::move(result.rows);
    // A moved-from vector has no guaranteed content; clearing it ensures that the stored result
    // carries no rows.
    result.rows.clear();
    out->result = std::move(result);

    // One key per row, made once: comparing keys is a byte compare, where
    // the collator's compare redoes the work on every comparison.
    const QCollator& collator = fileNameCollator();
    std::vector<QCollatorSortKey> keys;
    keys.reserve(rows.size());
    for (const auto& row : rows) keys.push_back(collator.sortKey(QString::fromStdString(row.path)));
    // Positions are sorted instead of rows, so keys[i] keeps belonging to rows[i] throughout. An
    // order of 2, 0, 1 means that the third row is shown first.
    std::vector<int> order(rows.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return keys[a].compare(keys[b]) < 0; });

    out->rows.reserve(rows.size());
    out->haystacks.reserve(rows.size());
    for (int i : order) {
        auto& row = rows[i];
        QString haystack = QString::fromStdString(row.path).toLower();
        // Both separators go in even without an old path, so the fields keep their places: an
        // added "/A.txt" becomes "/a.txt", NUL, NUL, "added".
        haystack += QChar(0);
        if (row.oldPath) haystack += QString::fromStdString(*row.oldPath).toLower();
        haystack += QChar(0);
        haystack += changeKindLabel(row.kind).toLower();
        out->haystacks.push_back(std::move(haystack));
        out->added += row.kind == DiffResult::ChangeKind::added;
        out->deleted += row.kind == DiffResult::ChangeKind::deleted;
        out->modified += row.kind == DiffResult::ChangeKind::modified;
        out->moved += row.kind == DiffResult::ChangeKind::moved;
        // Only moved rows count here, though the haystack takes an old path from a row of any
        // kind.
        out->anyOldPath = out->anyOldPath || (row.kind == DiffResult::ChangeKind::moved && row.oldPath);
        // Comes last because it empties the row that the lines above read. Each position occurs
        // once in order, so no row is moved twice.
        out->rows.push_back(std::move(row));
    }
    return out;
}

// Positions come back in ascending order, which is display order. " Moved " is searched as "moved"
// and keeps the moved rows as well as any row with that text in a path.
std::vector<int> filterChanges(const SortedChanges& changes, const QString& text) {
    const QString query = text.trimmed().toLower();
    std::vector<int> kept;
    if (query.isEmpty()) {
        kept.resize(changes.rows.size());
        std::iota(kept.begin(), kept.end(), 0);
        return kept;
    }
    // No field holds a NUL, so a query with one matches nothing (and one
    // without never spans two fields).
    if (query.contains(QChar(0))) return kept;
    for (int i = 0; i < int(changes.haystacks.size()); ++i)
        if (changes.haystacks[i].contains(query)) kept.push_back(i);
    return kept;
}

// Nothing is compared until the returned function is called. It holds copies of the arguments, so
// it can run more than once, but only references to client and offloader, which must outlive it
// and its calls. The QPointer turns null when context is destroyed, so a late run does not pass on
// a dangling pointer.
RunComparison subtreeComparison(QObject* context, client::HelperClient& client, std::string volumeUUID,
                                std::string path, uint64_t xidA, uint64_t xidB, Offloader& offloader) {
    QPointer<QObject> guard(context);
    return [guard, &client, &offloader, volumeUUID, path, xidA, xidB](std::function<void(Result<DiffResult>)> done) {
        offloader.call<Result<DiffResult>>(
            guard, [&client, volumeUUID, path, xidA, xidB] { return client.compareSubtree(volumeUUID, path, xidA, xidB); },
            std::move(done));
    };
}

// Has the same lifetime rules as subtreeComparison: strings are copied, client and offloader are
// referred to, and context is held through a QPointer.
RunComparison liveComparison(QObject* context, client::HelperClient& client, std::string basePath,
                             std::string changedPath, std::string subtreePath, Offloader& offloader) {
    QPointer<QObject> guard(context);
    return [guard, &client, &offloader, basePath, changedPath, subtreePath](std::function<void(Result<DiffResult>)> done) {
        offloader.call<Result<DiffResult>>(
            guard,
            [&client, basePath, changedPath, subtreePath] {
                return client.compareLocalPaths(basePath, changedPath, true, subtreePath);
            },
            std::move(done));
    };
}

}  // namespace tr::app
