// Snapshots, their sizes, free space, and the several-snapshot mount,
// unmount and delete requests with their outcomes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/protocol/RecordJson.hpp"

namespace tr::protocol {

struct SnapshotRecord {
    std::string name;
    uint64_t xid = 0;
    Date createdAt;
    std::optional<uint64_t> reclaimSizeBytes;
    uint64_t sizeGeneration = 0;
    bool isProtected = false;
    bool isAutoProtected = false;
    std::optional<std::string> displayName;
    bool isIndexed = false;
    std::optional<std::string> tag;

    // Names this system creates start with the prefix and its period.
    bool isOwned() const;
    const std::string& id() const { return name; }
    bool operator==(const SnapshotRecord&) const = default;
};

struct VolumeFreeSpaceState {
    std::string volumeUUID;
    int64_t totalBytes = 0;
    int64_t freeBytes = 0;
    int64_t lowSpaceBytesThreshold = 0;
    std::optional<Date> nextPruneCheckAt;
    std::optional<Date> firstSeenAt;

    double usedPercent() const;
    double freePercent() const { return 100.0 - usedPercent(); }
    bool isLow() const { return freeBytes < lowSpaceBytesThreshold; }
    bool operator==(const VolumeFreeSpaceState&) const = default;
};

struct SnapshotSizeUpdate {
    uint64_t xid = 0;
    std::optional<uint64_t> reclaimSizeBytes;
    uint64_t generation = 0;
    bool operator==(const SnapshotSizeUpdate&) const = default;
};

struct SnapshotMountSpec {
    std::string name;
    std::string volumeUUID;
    uint64_t xid = 0;
    bool operator==(const SnapshotMountSpec&) const = default;
};

struct SnapshotMountOutcome {
    uint64_t xid = 0;
    std::optional<std::string> path;
    std::optional<std::string> error;
    bool operator==(const SnapshotMountOutcome&) const = default;
};

struct SnapshotPathOutcome {
    std::string path;
    std::optional<std::string> error;
    bool operator==(const SnapshotPathOutcome&) const = default;
};

struct SnapshotDeleteSpec {
    std::string name;
    bool force = false;
    bool operator==(const SnapshotDeleteSpec&) const = default;
};

struct SnapshotNameOutcome {
    std::string name;
    std::optional<std::string> error;
    std::optional<std::string> auditWarning;  // completed, but the audit record was not saved: do not retry
    bool operator==(const SnapshotNameOutcome&) const = default;
};

void to_json(OrderedJson& j, const SnapshotRecord& r);
void from_json(const Json& j, SnapshotRecord& r);
// A whole list is written and read without a document; the same bytes as
// `encodeJSON` (with the library's strict handling of invalid UTF-8) and the
// same rules as the records' own decoding.
std::string encodeSnapshotList(const std::vector<SnapshotRecord>& records);
template <>
Result<std::vector<SnapshotRecord>> decodeJSON<std::vector<SnapshotRecord>>(std::string_view text);
void to_json(OrderedJson& j, const VolumeFreeSpaceState& r);
void from_json(const Json& j, VolumeFreeSpaceState& r);
void to_json(OrderedJson& j, const SnapshotSizeUpdate& r);
void from_json(const Json& j, SnapshotSizeUpdate& r);
void to_json(OrderedJson& j, const SnapshotMountSpec& r);
void from_json(const Json& j, SnapshotMountSpec& r);
void to_json(OrderedJson& j, const SnapshotMountOutcome& r);
void from_json(const Json& j, SnapshotMountOutcome& r);
void to_json(OrderedJson& j, const SnapshotPathOutcome& r);
void from_json(const Json& j, SnapshotPathOutcome& r);
void to_json(OrderedJson& j, const SnapshotDeleteSpec& r);
void from_json(const Json& j, SnapshotDeleteSpec& r);
void to_json(OrderedJson& j, const SnapshotNameOutcome& r);
void from_json(const Json& j, SnapshotNameOutcome& r);

}  // namespace tr::protocol
