/*
 * Turns the history records into JSON objects and back, with a to_json and a from_json for each
 * record that must agree on their keys. Enums travel as words from three tables: the enumerator's
 * number picks the word on the way out, and enumFromTable looks the word up on the way in. Records
 * that hold lists hand the elements to the element's own converter, so a change to an item's keys
 * reaches the replies that carry it. The search result has a second, hand-built writer that must
 * be kept in step with its to_json.
 */
#include "shared/protocol/HistoryRecords.hpp"

#include <array>

namespace tr::protocol {
using namespace field;

namespace {

// The words stand in the order of the Status enumerators because rawValue indexes by number:
// noHistory is 2 and gives "noHistory". Reordering one side alone still compiles but sends the
// wrong word.
constexpr std::array<std::string_view, 3> kStatuses = {"ok", "notIndexed", "noHistory"};
constexpr std::array<std::string_view, 2> kReasons = {"deleted", "replaced"};
// A new Phase needs its word at the same position, since rawValue indexes without a bounds check;
// failed is 4 and must find "failed" in the fifth place.
constexpr std::array<std::string_view, 6> kPhases = {"preparing", "copying", "finishing", "done", "failed", "cancelled"};

// Shared by the FileVersion and VersionControlItem readers, so both accept the same set of type
// words.
EntryType readEntryType(const Json& j) { return asEnum<EntryType>(need(j, "type"), tr::entryTypeFromRaw); }

}  // namespace

// The index is unchecked, so s must be a declared enumerator and not a number cast from elsewhere.
std::string_view rawValue(FileVersionsPayload::Status s) { return kStatuses[static_cast<size_t>(s)]; }
// Searches the table that rawValue indexes, which keeps the two directions inverse to each other;
// from_json hands this function to asEnum as the parser.
std::optional<FileVersionsPayload::Status> fileVersionsStatusFromRaw(std::string_view raw) {
    return enumFromTable<FileVersionsPayload::Status>(kStatuses, raw);
}
std::string_view rawValue(HostageRow::Reason r) { return kReasons[static_cast<size_t>(r)]; }
std::optional<HostageRow::Reason> hostageReasonFromRaw(std::string_view raw) {
    return enumFromTable<HostageRow::Reason>(kReasons, raw);
}
std::string_view rawValue(RestoreJobStatus::Phase p) { return kPhases[static_cast<size_t>(p)]; }
std::optional<RestoreJobStatus::Phase> restorePhaseFromRaw(std::string_view raw) {
    return enumFromTable<RestoreJobStatus::Phase>(kPhases, raw);
}

void to_json(OrderedJson& j, const FileVersion& r) {
    // Starting from a fresh object drops whatever j held, so a reused value cannot carry stale
    // keys into the record.
    j = OrderedJson::object();
    j["path"] = r.path;
    j["type"] = tr::rawValue(r.type);
    j["size"] = r.size;
    j["mtimeNS"] = r.mtimeNS;
    j["metaBits"] = r.metaBits;
    j["generation"] = r.generation;
    j["fromXID"] = r.fromXID;
    putOpt(j, "toXID", r.toXID);
    putOptDate(j, "firstSeenAt", r.firstSeenAt);
    putOptDate(j, "lastSeenAt", r.lastSeenAt);
    putOpt(j, "servingSnapshotXID", r.servingSnapshotXID);
    putOpt(j, "servingSnapshotName", r.servingSnapshotName);
    j["snapshotCount"] = r.snapshotCount;
}

void from_json(const Json& j, FileVersion& r) {
    // The values are matched to members by position, so they must follow the declaration order in
    // FileVersion. Neighbours such as size and mtimeNS share a type, and swapping them would still
    // compile. Only generation has a fallback among the plain numbers, 0.
    r = FileVersion{str(j, "path"),
                    readEntryType(j),
                    i64(j, "size"),
                    i64(j, "mtimeNS"),
                    i64(j, "metaBits"),
                    i64Or(j, "generation", 0),
                    u64(j, "fromXID"),
                    optU64(j, "toXID"),
                    optDate(j, "firstSeenAt"),
                    optDate(j, "lastSeenAt"),
                    optU64(j, "servingSnapshotXID"),
                    optStr(j, "servingSnapshotName"),
                    i64(j, "snapshotCount")};
}

void to_json(OrderedJson& j, const FileVersionsPayload& r) {
    j = OrderedJson::object();
    j["status"] = rawValue(r.status);
    j["currentExists"] = r.currentExists;
    // Each element goes through the FileVersion writer; an empty vector becomes an empty array.
    j["versions"] = r.versions;
}

void from_json(const Json& j, FileVersionsPayload& r) {
    // The members are assigned one at a time, so an exception from a later read would leave r
    // partly updated. Records built in a single braced expression are assigned only after all
    // their fields have been read.
    r.status = asEnum<FileVersionsPayload::Status>(need(j, "status"), fileVersionsStatusFromRaw);
    r.currentExists = boolean(j, "currentExists");
    r.versions = list<FileVersion>(j, "versions");
}

// encodeSearchResult writes these same keys in this same order, so a key added, renamed or moved
// here has to change there too.
void to_json(OrderedJson& j, const VersionControlItem& r) {
    j = OrderedJson::object();
    j["path"] = r.path;
    j["type"] = tr::rawValue(r.type);
    j["size"] = r.size;
    j["isDeleted"] = r.isDeleted;
    j["isUntracked"] = r.isUntracked;
}

void from_json(const Json& j, VersionControlItem& r) {
    // isUntracked falls back to false, so an item sent without that key reads as tracked.
    r = VersionControlItem{str(j, "path"), readEntryType(j), i64(j, "size"), boolean(j, "isDeleted"),
                           boolOr(j, "isUntracked", false)};
}

void to_json(OrderedJson& j, const VersionControlSearchResult& r) {
    j = OrderedJson::object();
    j["items"] = r.items;
    j["hasMore"] = r.hasMore;
}

void from_json(const Json& j, VersionControlSearchResult& r) {
    r.items = list<VersionControlItem>(j, "items");
    r.hasMore = boolean(j, "hasMore");
}

// Appends the text straight into one string instead of building a JSON document first. With no
// items and hasMore false the result is {"items":[],"hasMore":false}.
std::string encodeSearchResult(const VersionControlSearchResult& r) {
    std::string out;
    // Only a size guess to avoid repeated growth: the frame needs at most 28 characters, and each
    // item is allowed 120, so 1000 items reserve 120032. Longer paths merely make the string grow.
    out.reserve(32 + r.items.size() * 120);
    out += "{\"items\":[";
    for (const auto& item : r.items) {
        // The first item is recognised by its address, which puts a comma before each item but the
        // first. This needs the loop variable to be a reference; a copy would have another
        // address.
        if (&item != r.items.data()) out += ',';
        out += "{\"path\":";
        // No quotes are written around the path here, so appendString has to supply them along
        // with any escaping.
        text::appendString(out, item.path);
        text::appendMember(out, "type");
        out += '"';
        // The type word is written between plain quotes with no escaping, which holds only while
        // those words contain no quote, backslash or control character.
        out += tr::rawValue(item.type);
        out += '"';
        text::appendMember(out, "size");
        text::appendSigned(out, item.size);
        text::appendMember(out, "isDeleted");
        out += item.isDeleted ? "true" : "false";
        text::appendMember(out, "isUntracked");
        out += item.isUntracked ? "true" : "false";
        out += '}';
    }
    out += "],\"hasMore\":";
    out += r.hasMore ? "true" : "false";
    out += '}';
    return out;
}

void to_json(OrderedJson& j, const DeletedFileEntry& r) {
    j = OrderedJson::object();
    j["path"] = r.path;
    j["size"] = r.size;
    putOptDate(j, "deletedAt", r.deletedAt);
}

void from_json(const Json& j, DeletedFileEntry& r) {
    r = DeletedFileEntry{str(j, "path"), i64(j, "size"), optDate(j, "deletedAt")};
}

void to_json(OrderedJson& j, const PathSize& r) {
    j = OrderedJson::object();
    j["path"] = r.path;
    j["bytes"] = r.bytes;
}

void from_json(const Json& j, PathSize& r) { r = PathSize{str(j, "path"), i64(j, "bytes")}; }

void to_json(OrderedJson& j, const HostageRow& r) {
    j = OrderedJson::object();
    j["path"] = r.path;
    j["heldBytes"] = r.heldBytes;
    j["reason"] = rawValue(r.reason);
    putOptDate(j, "sinceDate", r.sinceDate);
    j["holderCount"] = r.holderCount;
}

void from_json(const Json& j, HostageRow& r) {
    // Positional again: the reason must stay third, between heldBytes and sinceDate, as the struct
    // declares it.
    r = HostageRow{str(j, "path"), i64(j, "heldBytes"),
                   asEnum<HostageRow::Reason>(need(j, "reason"), hostageReasonFromRaw), optDate(j, "sinceDate"),
                   i64(j, "holderCount")};
}

void to_json(OrderedJson& j, const HostageReport& r) {
    j = OrderedJson::object();
    j["rows"] = r.rows;
    j["folderRollups"] = r.folderRollups;
    // The totals are sent as stored and are not derived from the rows here, so whoever fills the
    // report sets them.
    j["totalHeldEstimate"] = r.totalHeldEstimate;
    putOpt(j, "fsctlTotalBytes", r.fsctlTotalBytes);
    putOptDate(j, "reclaimCutoff", r.reclaimCutoff);
    j["reclaimEstimate"] = r.reclaimEstimate;
}

void from_json(const Json& j, HostageReport& r) {
    r.rows = list<HostageRow>(j, "rows");
    r.folderRollups = list<PathSize>(j, "folderRollups");
    r.totalHeldEstimate = i64(j, "totalHeldEstimate");
    r.fsctlTotalBytes = optI64(j, "fsctlTotalBytes");
    r.reclaimCutoff = optDate(j, "reclaimCutoff");
    r.reclaimEstimate = i64(j, "reclaimEstimate");
}

void to_json(OrderedJson& j, const VolumeSnapshotUsage& r) {
    j = OrderedJson::object();
    j["volumeUUID"] = r.volumeUUID;
    putOpt(j, "totalBytes", r.totalBytes);
    j["newestXID"] = r.newestXID;
    j["snapshotCount"] = r.snapshotCount;
}

void from_json(const Json& j, VolumeSnapshotUsage& r) {
    // newestXID is read with the unsigned reader to match its field, while the byte and snapshot
    // counts use the signed ones.
    r = VolumeSnapshotUsage{str(j, "volumeUUID"), optI64(j, "totalBytes"), u64(j, "newestXID"),
                            i64(j, "snapshotCount")};
}

void to_json(OrderedJson& j, const RestoreJobStatus& r) {
    j = OrderedJson::object();
    j["jobID"] = r.jobID;
    j["volumeUUID"] = r.volumeUUID;
    j["path"] = r.path;
    j["phase"] = rawValue(r.phase);
    j["filesCopied"] = r.filesCopied;
    j["bytesCopied"] = r.bytesCopied;
    putOpt(j, "restoredPath", r.restoredPath);
    putOpt(j, "error", r.error);
    putOpt(j, "auditWarning", r.auditWarning);
}

void from_json(const Json& j, RestoreJobStatus& r) {
    // Three strings open this list and three optional strings close it, so an exchange such as
    // restoredPath with error would compile unnoticed; keep the struct's order.
    r = RestoreJobStatus{str(j, "jobID"),
                         str(j, "volumeUUID"),
                         str(j, "path"),
                         asEnum<RestoreJobStatus::Phase>(need(j, "phase"), restorePhaseFromRaw),
                         i64(j, "filesCopied"),
                         i64(j, "bytesCopied"),
                         optStr(j, "restoredPath"),
                         optStr(j, "error"),
                         optStr(j, "auditWarning")};
}

}  // namespace tr::protocol
