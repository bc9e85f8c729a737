// The audit record of one helper operation: one line of the activity log.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared/core/Date.hpp"

namespace tr {

struct HelperEvent {
    enum class Kind : uint8_t {
        createSnapshot,
        deleteSnapshot,
        mountSnapshot,
        unmountSnapshot,
        diffSnapshots,
        indexSnapshot,
        setProtection,
        setTag,
        restoreFile,
        monitorAlarm,
    };
    enum class Client : uint8_t { gui, cli, helper, finderSync, unknown };

    std::string id;  // upper-case UUID text
    Date timestamp;
    Kind kind = Kind::createSnapshot;
    Client client = Client::unknown;
    std::optional<std::string> user;
    std::string volumeName;
    std::string volumeUUID;
    std::optional<std::string> snapshotName;
    std::string detail;
    bool succeeded = false;
    std::optional<std::string> errorMessage;
    int64_t durationMs = 0;
    // Not run on purpose (a scheduled snapshot skipped for low space): not
    // succeeded, and no failure either. Written only when true.
    bool skipped = false;

    bool operator==(const HelperEvent&) const = default;
};

inline constexpr std::array<HelperEvent::Kind, 10> kAllHelperEventKinds = {
    HelperEvent::Kind::createSnapshot, HelperEvent::Kind::deleteSnapshot, HelperEvent::Kind::mountSnapshot,
    HelperEvent::Kind::unmountSnapshot, HelperEvent::Kind::diffSnapshots,  HelperEvent::Kind::indexSnapshot,
    HelperEvent::Kind::setProtection,  HelperEvent::Kind::setTag,         HelperEvent::Kind::restoreFile,
    HelperEvent::Kind::monitorAlarm};

std::string_view rawValue(HelperEvent::Kind k);
std::string_view displayName(HelperEvent::Kind k);
std::optional<HelperEvent::Kind> helperEventKindFromRaw(std::string_view raw);  // exact, case-sensitive
std::string_view rawValue(HelperEvent::Client c);
std::string_view displayName(HelperEvent::Client c);
std::optional<HelperEvent::Client> helperEventClientFromRaw(std::string_view raw);

// Log form: ISO 8601 timestamp to the whole second; optionals only when present.
void to_json(nlohmann::ordered_json& j, const HelperEvent& e);
// Accepts only the writer's date form; unknown keys ignored; null optionals absent.
void from_json(const nlohmann::json& j, HelperEvent& e);

}  // namespace tr
