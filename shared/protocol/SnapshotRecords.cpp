/*
 * Converts the snapshot records, free-space state and request and outcome messages to JSON and
 * back, and holds two small calculations on them. The JSON library finds each to_json and
 * from_json pair by argument type, so they must stay in the types' namespace. Each to_json first
 * replaces its target with an empty object and then adds members in a fixed order, which
 * OrderedJson keeps. Each from_json replaces the whole record, so no old field survives.
 * SnapshotRecord's pair has a text twin in encodeSnapshotList and the list reader, and a change to
 * its members belongs in both.
 */
#include "shared/protocol/SnapshotRecords.hpp"

#include "shared/protocol/TessaruneXPC.hpp"

namespace tr::protocol {
using namespace field;

bool SnapshotRecord::isOwned() const {
    // Built once, on the first call. The added period keeps out longer words:
    // "com.brambleoak.Tessarune.a" is owned, "com.brambleoak.TessaruneX.a" is not.
    static const std::string prefix = std::string(TessaruneXPC::snapshotPrefix) + ".";
    return name.starts_with(prefix);
}

double VolumeFreeSpaceState::usedPercent() const {
    // Avoids dividing by zero for an unknown or empty volume, for which freePercent then gives
    // 100. Otherwise 200 total and 50 free give 150 / 200, or 75 percent.
    if (totalBytes < 1) return 0;
    return static_cast<double>(totalBytes - freeBytes) / static_cast<double>(totalBytes) * 100.0;
}

void to_json(OrderedJson& j, const SnapshotRecord& r) {
    j = OrderedJson::object();
    j["name"] = r.name;
    j["xid"] = r.xid;
    putDate(j, "createdAt", r.createdAt);
    putOpt(j, "reclaimSizeBytes", r.reclaimSizeBytes);
    j["sizeGeneration"] = r.sizeGeneration;
    j["isProtected"] = r.isProtected;
    j["isAutoProtected"] = r.isAutoProtected;
    putOpt(j, "displayName", r.displayName);
    j["isIndexed"] = r.isIndexed;
    putOpt(j, "tag", r.tag);
}

void from_json(const Json& j, SnapshotRecord& r) {
    // Values go in by position, so this order must follow the struct's fields. The sizeGeneration
    // and flag defaults match those in finishRecord.
    r = SnapshotRecord{str(j, "name"),
                       u64(j, "xid"),
                       date(j, "createdAt"),
                       optU64(j, "reclaimSizeBytes"),
                       u64Or(j, "sizeGeneration", 0),
                       boolOr(j, "isProtected", false),
                       boolOr(j, "isAutoProtected", false),
                       optStr(j, "displayName"),
                       boolOr(j, "isIndexed", false),
                       optStr(j, "tag")};
}

void to_json(OrderedJson& j, const VolumeFreeSpaceState& r) {
    j = OrderedJson::object();
    j["volumeUUID"] = r.volumeUUID;
    j["totalBytes"] = r.totalBytes;
    j["freeBytes"] = r.freeBytes;
    j["lowSpaceBytesThreshold"] = r.lowSpaceBytesThreshold;
    putOptDate(j, "nextPruneCheckAt", r.nextPruneCheckAt);
    putOptDate(j, "firstSeenAt", r.firstSeenAt);
}

void from_json(const Json& j, VolumeFreeSpaceState& r) {
    r = VolumeFreeSpaceState{str(j, "volumeUUID"), i64(j, "totalBytes"), i64(j, "freeBytes"),
                             i64(j, "lowSpaceBytesThreshold"), optDate(j, "nextPruneCheckAt"),
                             optDate(j, "firstSeenAt")};
}

void to_json(OrderedJson& j, const SnapshotSizeUpdate& r) {
    j = OrderedJson::object();
    j["xid"] = r.xid;
    putOpt(j, "reclaimSizeBytes", r.reclaimSizeBytes);
    j["generation"] = r.generation;
}

void from_json(const Json& j, SnapshotSizeUpdate& r) {
    // The generation has no fallback here, whereas a record's sizeGeneration falls back to 0.
    r = SnapshotSizeUpdate{u64(j, "xid"), optU64(j, "reclaimSizeBytes"), u64(j, "generation")};
}

void to_json(OrderedJson& j, const SnapshotMountSpec& r) {
    j = OrderedJson::object();
    j["name"] = r.name;
    j["volumeUUID"] = r.volumeUUID;
    j["xid"] = r.xid;
}

void from_json(const Json& j, SnapshotMountSpec& r) {
    r = SnapshotMountSpec{str(j, "name"), str(j, "volumeUUID"), u64(j, "xid")};
}

void to_json(OrderedJson& j, const SnapshotMountOutcome& r) {
    j = OrderedJson::object();
    j["xid"] = r.xid;
    putOpt(j, "path", r.path);
    putOpt(j, "error", r.error);
}

void from_json(const Json& j, SnapshotMountOutcome& r) {
    r = SnapshotMountOutcome{u64(j, "xid"), optStr(j, "path"), optStr(j, "error")};
}

void to_json(OrderedJson& j, const SnapshotPathOutcome& r) {
    j = OrderedJson::object();
    j["path"] = r.path;
    putOpt(j, "error", r.error);
}

void from_json(const Json& j, SnapshotPathOutcome& r) { r = SnapshotPathOutcome{str(j, "path"), optStr(j, "error")}; }

void to_json(OrderedJson& j, const SnapshotDeleteSpec& r) {
    j = OrderedJson::object();
    j["name"] = r.name;
    j["force"] = r.force;
}

// Unlike the flags of SnapshotRecord, force is read without a default, so the request has to state
// it.
void from_json(const Json& j, SnapshotDeleteSpec& r) { r = SnapshotDeleteSpec{str(j, "name"), boolean(j, "force")}; }

void to_json(OrderedJson& j, const SnapshotNameOutcome& r) {
    j = OrderedJson::object();
    j["name"] = r.name;
    // The two texts are independent members: a warning can be present without an error, which
    // marks a delete that did complete.
    putOpt(j, "error", r.error);
    putOpt(j, "auditWarning", r.auditWarning);
}

void from_json(const Json& j, SnapshotNameOutcome& r) {
    r = SnapshotNameOutcome{str(j, "name"), optStr(j, "error"), optStr(j, "auditWarning")};
}

}  // namespace tr::protocol
