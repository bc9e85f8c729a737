// History, version, space and restore records that answer the history
// methods of the helper protocol.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/diff/DiffResult.hpp"
#include "shared/protocol/RecordJson.hpp"

namespace tr::protocol {

// The comparison result's entry kind, by its raw values.
using EntryType = DiffResult::EntryType;

// from_json fills this struct by position, so a member added, removed or moved here needs the same
// change there, and a key in to_json.
struct FileVersion {
    std::string path;
    EntryType type = EntryType::file;
    int64_t size = 0;
    int64_t mtimeNS = 0;
    int64_t metaBits = 0;
    int64_t generation = 0;
    uint64_t fromXID = 0;
    // Empty means that no value was given, which stays distinct from an XID of 0.
    std::optional<uint64_t> toXID;
    std::optional<Date> firstSeenAt;
    std::optional<Date> lastSeenAt;
    std::optional<uint64_t> servingSnapshotXID;
    std::optional<std::string> servingSnapshotName;
    int64_t snapshotCount = 0;
    // Compares all members, the dates and the serving snapshot included, so two versions with the
    // same path and content fields can still differ.
    bool operator==(const FileVersion&) const = default;
};

struct FileVersionsPayload {
    // The enumerators' numbers index kStatuses in the source file; append or reorder in both
    // places together.
    enum class Status : uint8_t { ok, notIndexed, noHistory };
    Status status = Status::ok;
    bool currentExists = false;
    std::vector<FileVersion> versions;
};
std::string_view rawValue(FileVersionsPayload::Status s);
std::optional<FileVersionsPayload::Status> fileVersionsStatusFromRaw(std::string_view raw);

// Also filled by position when read. encodeSearchResult writes its members by hand, so a new one
// must be added there as well.
struct VersionControlItem {
    std::string path;
    EntryType type = EntryType::file;
    int64_t size = 0;
    bool isDeleted = false;
    bool isUntracked = false;
    bool operator==(const VersionControlItem&) const = default;
};

// hasMore travels beside the items because the item count alone cannot tell a complete list from a
// cut one.
struct VersionControlSearchResult {
    std::vector<VersionControlItem> items;
    bool hasMore = false;
};

struct DeletedFileEntry {
    std::string path;
    int64_t size = 0;
    std::optional<Date> deletedAt;
    bool operator==(const DeletedFileEntry&) const = default;
};

// A plain pair of path and byte count, used for the folderRollups of HostageReport.
struct PathSize {
    std::string path;
    int64_t bytes = 0;
    bool operator==(const PathSize&) const = default;
};

struct HostageRow {
    // The numbers index kReasons, so deleted must stay 0 and replaced 1 unless the table changes
    // too.
    enum class Reason : uint8_t { deleted, replaced };
    std::string path;
    int64_t heldBytes = 0;
    Reason reason = Reason::deleted;
    std::optional<Date> sinceDate;
    int64_t holderCount = 0;
    // The path doubles as the row's identity, so two rows with the same path have equal ids. The
    // reference points into this row and is valid only while the row lives.
    const std::string& id() const { return path; }
    bool operator==(const HostageRow&) const = default;
};
std::string_view rawValue(HostageRow::Reason r);
std::optional<HostageRow::Reason> hostageReasonFromRaw(std::string_view raw);

struct HostageReport {
    std::vector<HostageRow> rows;
    std::vector<PathSize> folderRollups;
    int64_t totalHeldEstimate = 0;
    // Optional so that an unavailable total is not mistaken for a total of 0 bytes.
    std::optional<int64_t> fsctlTotalBytes;
    std::optional<Date> reclaimCutoff;
    int64_t reclaimEstimate = 0;
};

struct VolumeSnapshotUsage {
    std::string volumeUUID;
    std::optional<int64_t> totalBytes;
    uint64_t newestXID = 0;
    int64_t snapshotCount = 0;
    bool operator==(const VolumeSnapshotUsage&) const = default;
};

struct RestoreJobStatus {
    // The order follows kPhases, whose words are picked by number: finishing is 2, cancelled is 5.
    enum class Phase : uint8_t { preparing, copying, finishing, done, failed, cancelled };
    std::string jobID;
    std::string volumeUUID;
    std::string path;
    Phase phase = Phase::preparing;
    int64_t filesCopied = 0;
    int64_t bytesCopied = 0;
    std::optional<std::string> restoredPath;
    std::optional<std::string> error;
    std::optional<std::string> auditWarning;
    // True for the three end phases; preparing, copying and finishing count as still running. A
    // new end phase must be added here, or code that waits for a terminal state would keep
    // waiting.
    bool isTerminal() const { return phase == Phase::done || phase == Phase::failed || phase == Phase::cancelled; }
};
std::string_view rawValue(RestoreJobStatus::Phase p);
std::optional<RestoreJobStatus::Phase> restorePhaseFromRaw(std::string_view raw);

// The converters live in the records' own namespace because the JSON library finds them by
// argument-dependent lookup, also for elements inside vectors.
void to_json(OrderedJson& j, const FileVersion& r);
void from_json(const Json& j, FileVersion& r);
void to_json(OrderedJson& j, const FileVersionsPayload& r);
void from_json(const Json& j, FileVersionsPayload& r);
void to_json(OrderedJson& j, const VersionControlItem& r);
void from_json(const Json& j, VersionControlItem& r);
void to_json(OrderedJson& j, const VersionControlSearchResult& r);
void from_json(const Json& j, VersionControlSearchResult& r);
// The search reply as JSON text, equal to the dump of its document: its
// thousands of items cost several milliseconds through one.
std::string encodeSearchResult(const VersionControlSearchResult& r);
void to_json(OrderedJson& j, const DeletedFileEntry& r);
void from_json(const Json& j, DeletedFileEntry& r);
void to_json(OrderedJson& j, const PathSize& r);
void from_json(const Json& j, PathSize& r);
void to_json(OrderedJson& j, const HostageRow& r);
void from_json(const Json& j, HostageRow& r);
void to_json(OrderedJson& j, const HostageReport& r);
void from_json(const Json& j, HostageReport& r);
void to_json(OrderedJson& j, const VolumeSnapshotUsage& r);
void from_json(const Json& j, VolumeSnapshotUsage& r);
void to_json(OrderedJson& j, const RestoreJobStatus& r);
void from_json(const Json& j, RestoreJobStatus& r);

}  // namespace tr::protocol
