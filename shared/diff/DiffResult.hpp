// The outcome of comparing two states A and B of one volume: one row per
// changed path and, when asked for, the entries of the whole tree.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shared/core/Date.hpp"
#include "shared/core/Result.hpp"

#include "shared/rules/SnapshotDiff.hpp"
#include "shared/rules/SnapshotIndex.hpp"
#include "shared/rules/SortedEntryList.hpp"

namespace tr {

struct DiffTreeSource;

struct DiffResult {
    enum class ChangeKind { added, deleted, modified, replaced, moved };
    enum class EntryType { file, directory, symlink, other };

    struct Row {
        std::string path;  // in B; in A for deleted rows
        ChangeKind kind = ChangeKind::added;
        EntryType type = EntryType::file;  // in B when both states hold it
        std::optional<int64_t> oldSize;
        std::optional<int64_t> newSize;
        std::optional<int64_t> oldMTimeNS;
        std::optional<int64_t> newMTimeNS;
        std::optional<std::string> oldPath;  // moved rows only

        // "<kind>:<path>"
        std::string id() const;
        // Byte-exact: two names that differ only in normalisation are two
        // files on Linux and stay two rows.
        bool operator==(const Row&) const = default;
    };

    struct TreeEntry {
        std::string path;
        EntryType type = EntryType::file;
        int64_t size = 0;

        TreeEntry() = default;
        TreeEntry(std::string path, EntryType type, int64_t size) : path(std::move(path)), type(type), size(size) {}
        explicit TreeEntry(const SnapshotIndex::Entry& entry);
        const std::string& id() const { return path; }
        bool operator==(const TreeEntry&) const = default;
    };

    std::string volumeUUID;
    uint64_t xidA = 0;
    uint64_t xidB = 0;
    std::vector<Row> rows;
    std::vector<TreeEntry> treeEntries;
    bool truncated = false;
    int64_t totalRowCount = 0;

    DiffResult() = default;
    DiffResult(std::string volumeUUID, uint64_t xidA, uint64_t xidB, std::vector<Row> rows,
               std::vector<TreeEntry> treeEntries, bool truncated, std::optional<int64_t> totalRowCount);

    // Rows in display order (stable, by NFC path), tree entries in the
    // order given. Never fails.
    // `stopped`, asked as the rows are sorted: once it says so the result
    // has no rows, for the caller (who asks it too) to drop.
    static DiffResult from(const SnapshotIndex::DiffOutput& output,
                           const std::vector<SnapshotIndex::Entry>& combinedEntries, std::string volumeUUID,
                           uint64_t xidA, uint64_t xidB, const std::function<bool()>& stopped = {});

    // --- Artifact files (DiffArtifacts.cpp) ---------------------------------
    // A comparison of two snapshots reaches its client as a file under
    // <support>/diff-cache/uid-<uid>/<volume uuid lower>/, owned by that user
    // and readable by them alone. `now` is for tests; absent means the clock.
    static constexpr const char* artifactExtension = "trdiff";
    static constexpr int retainedArtifactCount = 16;
    static constexpr double artifactMaxAge = 21600.0;
    static std::string artifactDirectory();

    // `stopped`, asked as the file is written, ends the write with nothing
    // left behind (the caller it was for has gone).
    static Result<std::string> writeTemporaryArtifact(const DiffResult& result, bool includesTree, bool fullScan,
                                                      uint32_t ownerUID, std::optional<Date> now = std::nullopt,
                                                      const std::function<bool()>& stopped = {});
    // The same with the tree written as it is read from `tree`, after the
    // result's own tree entries: a tree artifact without a copy of the tree.
    static Result<std::string> writeTemporaryArtifact(const DiffResult& result, const DiffTreeSource& tree,
                                                      bool fullScan, uint32_t ownerUID,
                                                      std::optional<Date> now = std::nullopt,
                                                      const std::function<bool()>& stopped = {});
    static std::optional<std::string> existingTemporaryArtifact(const std::string& volumeUUID, uint64_t xidA,
                                                                uint64_t xidB, bool includesTree, bool fullScan,
                                                                uint32_t ownerUID,
                                                                std::optional<Date> now = std::nullopt);
    static Result<DiffResult> readTemporaryArtifact(const std::string& path);
    static Status pruneTemporaryArtifacts(uint32_t ownerUID, std::optional<Date> now = std::nullopt);
    static void removeTemporaryArtifacts(const std::string& volumeUUID);
    static void removeTemporaryArtifacts(const std::string& volumeUUID, uint64_t snapshotXID);
    static void removeTemporaryArtifacts(const std::string& volumeUUID, const std::vector<uint64_t>& snapshotXIDs);
    // "<xidA>-<xidB>-<rows|tree>[-full].trdiff"
    static std::string artifactFileName(uint64_t xidA, uint64_t xidB, bool includesTree, bool fullScan);

    int64_t addedCount() const { return count(ChangeKind::added); }
    int64_t deletedCount() const { return count(ChangeKind::deleted); }
    int64_t modifiedCount() const { return count(ChangeKind::modified); }
    int64_t replacedCount() const { return count(ChangeKind::replaced); }
    int64_t movedCount() const { return count(ChangeKind::moved); }

private:
    int64_t count(ChangeKind kind) const;
    static Result<std::string> writeArtifact(const DiffResult& result, const DiffTreeSource* tree, bool includesTree,
                                             bool fullScan, uint32_t ownerUID, std::optional<Date> now,
                                             const std::function<bool()>& stopped);
};

// Tree entries read in place from a comparison's combined entries (path,
// type and size of each), leaving out those `shown` marks false; all are
// shown when `shown` is empty.
struct DiffTreeSource {
    const SnapshotIndex::SortedEntryList& entries;
    const std::vector<bool>& shown;
};

const char* rawValue(DiffResult::ChangeKind kind);
const char* rawValue(DiffResult::EntryType type);
std::optional<DiffResult::ChangeKind> changeKindFromRaw(std::string_view raw);
std::optional<DiffResult::EntryType> entryTypeFromRaw(std::string_view raw);
DiffResult::EntryType entryType(SnapshotIndex::EntryType type);

// Display order of paths: Unicode scalar values after canonical (NFC)
// composition, so canonically equivalent spellings compare equal. Invalid
// UTF-8 is compared as its lossy decoding.
std::string displaySortKey(std::string_view path);
// Stable sort of rows by displaySortKey of their paths.
void sortRowsForDisplay(std::vector<DiffResult::Row>& rows);

// JSON: every top-level key always written; absent row fields left out.
void to_json(nlohmann::json& j, const DiffResult::Row& row);
void from_json(const nlohmann::json& j, DiffResult::Row& row);
void to_json(nlohmann::json& j, const DiffResult::TreeEntry& entry);
void from_json(const nlohmann::json& j, DiffResult::TreeEntry& entry);
void to_json(nlohmann::json& j, const DiffResult& result);
void from_json(const nlohmann::json& j, DiffResult& result);

}  // namespace tr

template <>
struct std::hash<tr::DiffResult::Row> {
    size_t operator()(const tr::DiffResult::Row& row) const noexcept;
};
template <>
struct std::hash<tr::DiffResult::TreeEntry> {
    size_t operator()(const tr::DiffResult::TreeEntry& entry) const noexcept;
};
