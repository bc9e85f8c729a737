/*
 * Turns the raw comparison of two snapshot indexes into the result shown to the user.
 * DiffResult::from flattens the five lists of changes into rows, sorts them by a normalised path
 * and adds the tree entries and the total. The raw names of kinds and types feed the row ids and
 * the hashes, and are parsed back by comparison with the same strings. A long sort can be stopped
 * through a callback, which leaves an empty result.
 */
#include "shared/diff/DiffResult.hpp"

#include <algorithm>
#include <cstdlib>
#include <numeric>

#include <utf8proc.h>

#include "shared/safefs/Utf8Lossy.hpp"

namespace tr {

// These strings are part of Row::id and are what changeKindFromRaw accepts, so changing one
// changes both. The return after the switch serves only values outside the enum.
const char* rawValue(DiffResult::ChangeKind kind) {
    switch (kind) {
    case DiffResult::ChangeKind::added: return "added";
    case DiffResult::ChangeKind::deleted: return "deleted";
    case DiffResult::ChangeKind::modified: return "modified";
    case DiffResult::ChangeKind::replaced: return "replaced";
    case DiffResult::ChangeKind::moved: return "moved";
    }
    return "added";
}

const char* rawValue(DiffResult::EntryType type) {
    switch (type) {
    case DiffResult::EntryType::file: return "file";
    case DiffResult::EntryType::directory: return "directory";
    case DiffResult::EntryType::symlink: return "symlink";
    case DiffResult::EntryType::other: return "other";
    }
    return "other";
}

std::optional<DiffResult::ChangeKind> changeKindFromRaw(std::string_view raw) {
    using K = DiffResult::ChangeKind;
    // Compares with rawValue itself, so both directions share one spelling. A new kind must be
    // added to this list too, or its name parses to nothing.
    for (K k : {K::added, K::deleted, K::modified, K::replaced, K::moved})
        if (raw == rawValue(k)) return k;
    return std::nullopt;
}

std::optional<DiffResult::EntryType> entryTypeFromRaw(std::string_view raw) {
    using T = DiffResult::EntryType;
    for (T t : {T::file, T::directory, T::symlink, T::other})
        if (raw == rawValue(t)) return t;
    return std::nullopt;
}

// Maps case by case instead of casting, so the two enums need not number their members alike.
DiffResult::EntryType entryType(SnapshotIndex::EntryType type) {
    switch (type) {
    case SnapshotIndex::EntryType::file: return DiffResult::EntryType::file;
    case SnapshotIndex::EntryType::directory: return DiffResult::EntryType::directory;
    case SnapshotIndex::EntryType::symlink: return DiffResult::EntryType::symlink;
    case SnapshotIndex::EntryType::other: return DiffResult::EntryType::other;
    }
    return DiffResult::EntryType::other;
}

// The kind is part of the id, so a path that is both deleted and added gives two different ids,
// "deleted:a" and "added:a".
std::string DiffResult::Row::id() const { return std::string(rawValue(kind)) + ":" + path; }

DiffResult::TreeEntry::TreeEntry(const SnapshotIndex::Entry& entry)
    : path(entry.path), type(entryType(entry.type)), size(entry.size) {}

// Without a total the number of rows is used. It is taken from this->rows because the parameter of
// the same name has been moved from by then; this needs the member `rows` to be declared before
// `totalRowCount`.
DiffResult::DiffResult(std::string volumeUUID, uint64_t xidA, uint64_t xidB, std::vector<Row> rows,
                       std::vector<TreeEntry> treeEntries, bool truncated, std::optional<int64_t> totalRowCount)
    : volumeUUID(std::move(volumeUUID)),
      xidA(xidA),
      xidB(xidB),
      rows(std::move(rows)),
      treeEntries(std::move(treeEntries)),
      truncated(truncated),
      totalRowCount(totalRowCount.value_or(static_cast<int64_t>(this->rows.size()))) {}

// Counts the rows held here, so for a truncated result the counts can add up to less than
// totalRowCount.
int64_t DiffResult::count(ChangeKind kind) const {
    return std::count_if(rows.begin(), rows.end(), [&](const Row& r) { return r.kind == kind; });
}

// Makes one key for the different encodings of the same text: "é" as one character and as "e" with
// a combining accent sort alike. ASCII is already in that form and returned as it is.
std::string displaySortKey(std::string_view path) {
    bool ascii = std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return std::string(path);
    // Normalisation fails on malformed UTF-8, so such a path is first decoded with replacements.
    // Only the key changes, never the path in the row.
    std::string text = isValidUTF8(path) ? std::string(path) : decodeUTF8Lossy(path);
    utf8proc_uint8_t* composed = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(text.c_str()));
    if (!composed) return text;
    std::string key(reinterpret_cast<char*>(composed));
    // utf8proc allocates the string with malloc and leaves freeing it to the caller.
    std::free(composed);
    return key;  // UTF-8 byte order is scalar-value order
}

// Thrown out of the sort when `stopped` says so.
struct SortStopped {};

// Rows end empty when `stopped` says so before they are sorted.
void sortRowsForDisplay(std::vector<DiffResult::Row>& rows, const std::function<bool()>& stopped) {
    // Keys are made once, and only for paths that are not plain ASCII: an
    // ASCII path is its own key.
    std::vector<std::string> composed;
    // -1 means the path is its own key; any other value is a place in `composed`. The paths "a",
    // "é", "b" give -1, 0, -1.
    std::vector<int32_t> keyIndex(rows.size(), -1);
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& path = rows[i].path;
        if (std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
            keyIndex[i] = static_cast<int32_t>(composed.size());
            composed.push_back(displaySortKey(path));
        }
    }
    // Returns a reference to spare a string copy in each comparison; `composed` must therefore not
    // grow once the sort has begun.
    auto key = [&](uint32_t i) -> const std::string& {
        return keyIndex[i] < 0 ? rows[i].path : composed[static_cast<size_t>(keyIndex[i])];
    };
    // Sorts row numbers, not rows, so each row with its strings is moved just once, at the end.
    std::vector<uint32_t> order(rows.size());
    std::iota(order.begin(), order.end(), 0u);
    // Asked every 16,384 comparisons: 250,000 rows take millions.
    size_t compared = 0;
    // An exception is the way out of a running std::stable_sort; answering at random to end it
    // sooner would break the ordering it relies on. Only `order` is half sorted at that point.
    try {
        std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
            if (stopped && ++compared % 16384 == 0 && stopped()) throw SortStopped();
            return key(a) < key(b);
        });
    } catch (const SortStopped&) {
        rows.clear();
        return;
    }
    std::vector<DiffResult::Row> sorted;
    sorted.reserve(rows.size());
    // Each number occurs once in `order`, so no row is moved from twice.
    for (uint32_t i : order) sorted.push_back(std::move(rows[i]));
    rows = std::move(sorted);
}

DiffResult DiffResult::from(const SnapshotIndex::DiffOutput& output,
                            const std::vector<SnapshotIndex::Entry>& combinedEntries, std::string volumeUUID,
                            uint64_t xidA, uint64_t xidB, const std::function<bool()>& stopped) {
    std::vector<Row> rows;
    rows.reserve(output.added.size() + output.deleted.size() + output.modified.size() + output.replaced.size() +
                 output.moved.size());
    // An added entry has no old size or date and a deleted one no new ones; they stay empty
    // instead of 0, which would be a real value.
    for (const auto& e : output.added)
        rows.push_back(Row{e.path, ChangeKind::added, entryType(e.type), std::nullopt, e.size, std::nullopt,
                           e.mtimeNS, std::nullopt});
    for (const auto& e : output.deleted)
        rows.push_back(Row{e.path, ChangeKind::deleted, entryType(e.type), e.size, std::nullopt, e.mtimeNS,
                           std::nullopt, std::nullopt});
    // Path and type describe a moved entry as it is now: from x/1 to y/1 the path is y/1 and
    // oldPath x/1. For the other kinds oldPath stays empty.
    auto pairRow = [](const SnapshotIndex::EntryPair& p, ChangeKind kind) {
        return Row{kind == ChangeKind::moved ? p.b.path : p.a.path,
                   kind,
                   entryType(p.b.type),
                   p.a.size,
                   p.b.size,
                   p.a.mtimeNS,
                   p.b.mtimeNS,
                   kind == ChangeKind::moved ? std::optional<std::string>(p.a.path) : std::nullopt};
    };
    for (const auto& p : output.modified) rows.push_back(pairRow(p, ChangeKind::modified));
    for (const auto& p : output.replaced) rows.push_back(pairRow(p, ChangeKind::replaced));
    for (const auto& p : output.moved) rows.push_back(pairRow(p, ChangeKind::moved));
    // Merges the five groups into one path order. The sort is stable, so rows with equal keys stay
    // in the order of the lists above.
    sortRowsForDisplay(rows, stopped);
    // Also catches a stop in a sort too short to ask. The result looks like a comparison without
    // changes, total 0, so the caller has to check its own stop condition to tell them apart.
    if (stopped && stopped()) return DiffResult(std::move(volumeUUID), xidA, xidB, {}, {}, false, std::nullopt);

    std::vector<TreeEntry> tree;
    tree.reserve(combinedEntries.size());
    for (const auto& e : combinedEntries) tree.emplace_back(e);

    // When truncated, the rows are only part of the changes and the index's count is kept;
    // otherwise the constructor counts the rows.
    std::optional<int64_t> total;
    if (output.truncated) total = output.totalChangeCount;
    return DiffResult(std::move(volumeUUID), xidA, xidB, std::move(rows), std::move(tree), output.truncated, total);
}

}  // namespace tr

namespace {
// The result depends on the order of the calls, so the same size as old or as new normally gives
// different hashes.
inline void mix(size_t& seed, size_t value) { seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); }
}  // namespace

size_t std::hash<tr::DiffResult::Row>::operator()(const tr::DiffResult::Row& row) const noexcept {
    size_t seed = std::hash<std::string>{}(row.path);
    mix(seed, std::hash<std::string_view>{}(tr::rawValue(row.kind)));
    mix(seed, std::hash<std::string_view>{}(tr::rawValue(row.type)));
    for (const auto* v : {&row.oldSize, &row.newSize, &row.oldMTimeNS, &row.newMTimeNS}) {
        // Mixing in whether a value is present keeps a missing size apart from a size of 0. Equal
        // rows must hash alike, so a field hashed here must also count in the comparison of rows.
        mix(seed, v->has_value());
        if (*v) mix(seed, std::hash<int64_t>{}(**v));
    }
    mix(seed, row.oldPath.has_value());
    if (row.oldPath) mix(seed, std::hash<std::string>{}(*row.oldPath));
    return seed;
}

size_t std::hash<tr::DiffResult::TreeEntry>::operator()(const tr::DiffResult::TreeEntry& entry) const noexcept {
    size_t seed = std::hash<std::string>{}(entry.path);
    mix(seed, std::hash<std::string_view>{}(tr::rawValue(entry.type)));
    mix(seed, std::hash<int64_t>{}(entry.size));
    return seed;
}
