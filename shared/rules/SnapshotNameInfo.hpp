// The names the system gives its snapshots: who made it, when (UTC, to the
// second) and an optional label. A name without the prefix is foreign.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/core/Date.hpp"
#include "shared/rules/SnapshotCadence.hpp"

namespace tr::SnapshotNameInfo {

inline constexpr std::string_view prefix = "com.brambleoak.Tessarune.";
inline constexpr std::string_view manualToken = "manual";
inline constexpr std::string_view autoToken = "auto";
inline constexpr std::string_view safetyToken = "safety";
inline constexpr std::string_view timestampFormat = "yyyy-MM-dd'T'HH-mm-ss'Z'";
// Composed names longer than this are cut (the label is plain ASCII after
// sanitising, so this never splits a character).
inline constexpr size_t maxComposedNameLength = 240;

struct Kind {
    enum class Case : uint8_t { automatic, manual, safety, unknown };
    Case kind = Case::unknown;
    SnapshotCadence cadence = SnapshotCadence::freq;  // meaningful for automatic only

    static Kind automatic(SnapshotCadence c) { return Kind{Case::automatic, c}; }
    static Kind manual() { return Kind{Case::manual, SnapshotCadence::freq}; }
    static Kind safety() { return Kind{Case::safety, SnapshotCadence::freq}; }
    static Kind unknown() { return Kind{Case::unknown, SnapshotCadence::freq}; }
    bool isAutomatic() const { return kind == Case::automatic; }

    bool operator==(const Kind& o) const {
        return kind == o.kind && (kind != Case::automatic || cadence == o.cadence);
    }
};

struct Parsed {
    Kind kind;
    std::optional<Date> utcTimestamp;
    std::optional<std::string> label;
    bool operator==(const Parsed&) const = default;
};

Parsed parse(std::string_view name);
Kind kindOf(std::string_view name);
std::string sanitizeLabel(std::string_view label);

// The timestamp form of names, always UTC: "2025-03-07T14-30-00Z".
std::string formatTimestamp(Date date);
std::optional<Date> parseTimestamp(std::string_view text);

// "manual", "safety" or "auto.<cadence>"; unknown is written as manual.
std::string kindToken(const Kind& kind);
// prefix + kind token + "." + timestamp [+ "." + sanitized label], cut to
// maxComposedNameLength.
std::string compose(const Kind& kind, std::string_view label, Date date);

}  // namespace tr::SnapshotNameInfo
