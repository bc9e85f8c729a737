/*
 * Converts audit records to JSON objects and back, and supplies the names of their kinds and
 * clients. Enumerators index the name tables directly, and reading searches the same raw tables
 * that writing uses, so both directions agree. Display names stay out of the JSON.
 */
#include "shared/events/HelperEvent.hpp"

#include "shared/protocol/RecordJson.hpp"

namespace tr {
namespace {

// Position is the link to the enum: setTag has the value 7 and so takes entry 7. A new or moved
// enumerator needs the same change here and in the display table; the compiler does not check the
// order.
constexpr std::array<std::string_view, 10> kKindRaw = {"createSnapshot", "deleteSnapshot", "mountSnapshot",
                                                       "unmountSnapshot", "diffSnapshots",  "indexSnapshot",
                                                       "setProtection",  "setTag",         "restoreFile",
                                                       "monitorAlarm"};
constexpr std::array<std::string_view, 10> kKindDisplay = {
    "Snapshot Created",   "Snapshot Deleted", "Snapshot Mounted", "Snapshot Unmounted", "Snapshots Compared",
    "Snapshot Indexed",   "Protection Changed", "Tag Changed",    "File Restored",      "Mass Change Detected"};
constexpr std::array<std::string_view, 5> kClientRaw = {"gui", "cli", "helper", "finderSync", "unknown"};
constexpr std::array<std::string_view, 5> kClientDisplay = {"GUI", "CLI", "Helper", "File manager", "Other"};

}  // namespace

// The index is unchecked, so the value must be a declared enumerator.
std::string_view rawValue(HelperEvent::Kind k) { return kKindRaw[static_cast<size_t>(k)]; }
std::string_view displayName(HelperEvent::Kind k) { return kKindDisplay[static_cast<size_t>(k)]; }
std::optional<HelperEvent::Kind> helperEventKindFromRaw(std::string_view raw) {
    return protocol::field::enumFromTable<HelperEvent::Kind>(kKindRaw, raw);
}
std::string_view rawValue(HelperEvent::Client c) { return kClientRaw[static_cast<size_t>(c)]; }
std::string_view displayName(HelperEvent::Client c) { return kClientDisplay[static_cast<size_t>(c)]; }
std::optional<HelperEvent::Client> helperEventClientFromRaw(std::string_view raw) {
    return protocol::field::enumFromTable<HelperEvent::Client>(kClientRaw, raw);
}

void to_json(nlohmann::ordered_json& j, const HelperEvent& e) {
    using protocol::field::putOpt;
    // Starts from an empty object, discarding whatever j held. Keys keep the order of insertion,
    // so the order of these statements is the order in the log line.
    j = nlohmann::ordered_json::object();
    j["id"] = e.id;
    // Fractions of a second are lost here, so an event that has them does not compare equal after
    // a round trip.
    j["timestamp"] = formatISO8601(e.timestamp);
    j["kind"] = rawValue(e.kind);
    j["client"] = rawValue(e.client);
    putOpt(j, "user", e.user);
    j["volumeName"] = e.volumeName;
    j["volumeUUID"] = e.volumeUUID;
    putOpt(j, "snapshotName", e.snapshotName);
    j["detail"] = e.detail;
    j["succeeded"] = e.succeeded;
    putOpt(j, "errorMessage", e.errorMessage);
    j["durationMs"] = e.durationMs;
    // The reader takes a missing key as false, so leaving it out loses nothing.
    if (e.skipped) j["skipped"] = true;
}

void from_json(const nlohmann::json& j, HelperEvent& e) {
    using namespace protocol::field;
    // The values are matched to the fields by position, so they must follow the declaration order
    // in HelperEvent; swapping two strings such as volumeName and volumeUUID would still compile.
    // The event is complete before it is assigned, so e keeps its old value if a field throws.
    e = HelperEvent{asUUID(need(j, "id")),
                    asUTCTimestamp(need(j, "timestamp")),
                    asEnum<HelperEvent::Kind>(need(j, "kind"), helperEventKindFromRaw),
                    asEnum<HelperEvent::Client>(need(j, "client"), helperEventClientFromRaw),
                    optStr(j, "user"),
                    str(j, "volumeName"),
                    str(j, "volumeUUID"),
                    optStr(j, "snapshotName"),
                    str(j, "detail"),
                    boolean(j, "succeeded"),
                    optStr(j, "errorMessage"),
                    i64(j, "durationMs"),
                    boolOr(j, "skipped", false)};
}

}  // namespace tr
