/*
 * Fixes the format of snapshot names in both directions. compose() writes a prefix, a kind, a time
 * stamp and an optional cleaned label, joined by dots, and parse() takes such a name apart;
 * kindOf() is a shorter way to the kind alone. A name that cannot be read gives a weaker result,
 * not an error: without our prefix the kind is unknown, and with it a damaged name counts as
 * manual.
 */
#include <gtest/gtest.h>

#include "shared/rules/SnapshotNameInfo.hpp"

namespace tr {
namespace {

using namespace SnapshotNameInfo;

// A std::string copy lets the tables build names with +. The prefix ends in a dot, so the kind
// follows it directly.
const std::string P(prefix);
// 2025-01-02 03:04:05 UTC
const Date kT = Date::fromUnix(1735787045);

struct ParseCase {
    std::string name;
    Parsed expected;
};

// Names are split at dots and empty parts are dropped, so a doubled dot changes nothing. The parts
// after the time stamp are joined again as the label: build..2 reads as build.2. An automatic name
// needs a known cadence and a further part after it: auto.daily alone is manual, while
// auto.daily.notatime stays daily without a time.
TEST(SnapshotNameTest, ParsesNames) {
    // Impossible times such as 30 February or hour 24 are refused, not rolled over to the next
    // day. Prefix and cadence must match in case as well.
    const std::vector<ParseCase> cases = {
        {P + "auto.hourly.2025-01-02T03-04-05Z", {Kind::automatic(SnapshotCadence::hourly), kT, std::nullopt}},
        {P + "auto.monthly.2025-01-02T03-04-05Z.x", {Kind::automatic(SnapshotCadence::monthly), kT, "x"}},
        {P + "safety.2025-01-02T03-04-05Z.PreRestore", {Kind::safety(), kT, "PreRestore"}},
        {P + "manual.2025-01-02T03-04-05Z", {Kind::manual(), kT, std::nullopt}},
        {P + "manual.2025-01-02T03-04-05Z.build.2.3", {Kind::manual(), kT, "build.2.3"}},
        {P + "manual.2025-01-02T03-04-05Z.build..2", {Kind::manual(), kT, "build.2"}},
        {P + "manual..2025-01-02T03-04-05Z", {Kind::manual(), kT, std::nullopt}},
        {P + "manual.yesterday", {Kind::manual(), std::nullopt, std::nullopt}},
        {P + "manual.yesterday.label", {Kind::manual(), std::nullopt, "label"}},
        {P + "safety", {Kind::safety(), std::nullopt, std::nullopt}},
        {P + "manual", {Kind::manual(), std::nullopt, std::nullopt}},
        // Ours, but unreadable beyond the prefix: manual.
        {P + "auto.yearly.2025-01-02T03-04-05Z", {Kind::manual(), std::nullopt, std::nullopt}},
        {P + "auto.Hourly.2025-01-02T03-04-05Z", {Kind::manual(), std::nullopt, std::nullopt}},
        {P + "auto.daily", {Kind::manual(), std::nullopt, std::nullopt}},
        {P + "auto.daily.notatime", {Kind::automatic(SnapshotCadence::daily), std::nullopt, std::nullopt}},
        {P + "backup.2025-01-02T03-04-05Z", {Kind::manual(), std::nullopt, std::nullopt}},
        {P, {Kind::manual(), std::nullopt, std::nullopt}},
        {P + "...", {Kind::manual(), std::nullopt, std::nullopt}},
        // Timestamps that do not read.
        {P + "manual.2025-02-30T00-00-00Z", {Kind::manual(), std::nullopt, std::nullopt}},
        {P + "manual.2025-01-02T24-00-00Z", {Kind::manual(), std::nullopt, std::nullopt}},
        {P + "manual.2025-01-02T03:04:05Z", {Kind::manual(), std::nullopt, std::nullopt}},
        // Foreign owners.
        {"com.apple.TimeMachine.local", {Kind::unknown(), std::nullopt, std::nullopt}},
        {"com.brambleoak.tessarune.manual.2025-01-02T03-04-05Z", {Kind::unknown(), std::nullopt, std::nullopt}},
        {"com.brambleoak.Tessarune", {Kind::unknown(), std::nullopt, std::nullopt}},
        {"@home:2025-01-02", {Kind::unknown(), std::nullopt, std::nullopt}},
        {"", {Kind::unknown(), std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.name), c.expected);
        EXPECT_EQ(kindOf(c.name), c.expected.kind);
    }
}

// Two automatic kinds are equal only if their cadences are.
TEST(SnapshotNameTest, KindsCompareByCadence) {
    EXPECT_EQ(Kind::automatic(SnapshotCadence::daily), Kind::automatic(SnapshotCadence::daily));
    EXPECT_NE(Kind::automatic(SnapshotCadence::daily), Kind::automatic(SnapshotCadence::weekly));
    EXPECT_NE(Kind::manual(), Kind::unknown());
}

// ASCII letters, digits, dot, underscore and dash stay; a run of white space, Unicode spaces
// included, becomes one dash; the rest is dropped. In "a - b" the first space gives a dash, the
// dash itself is kept, and the second space is swallowed because a dash was just written, which
// makes a--b.
TEST(SnapshotNameTest, SanitizesLabels) {
    // Some literals are split in two because a hex escape takes in every hex digit that follows:
    // \x7f joined to "chars" would swallow the c.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  Before  upgrade! ", "-Before-upgrade-"},
        {"a - b", "a--b"},
        {"a !b", "a-b"},
        {"Caf\u00e9", "Caf"},
        {"!!!", ""},
        {"", ""},
        {"before upgrade", "before-upgrade"},
        {"v1.2_rc-3", "v1.2_rc-3"},
        {"tab\there\nnewline\r\n", "tab-here-newline-"},
        {"no\u00a0break\u2003em\u3000ideographic", "no-break-em-ideographic"},
        {"ctl\x01\x7f" "chars", "ctlchars"},
        {"a/b\\c", "abc"},
        {"\xff\xfe" "bad utf8", "bad-utf8"},
        {"-  x", "-x"},  // an appended dash swallows the following space
        {"x \u00e9 y", "x-y"},  // a dropped character leaves the flag as it was
    };
    for (const auto& [label, expected] : cases) {
        SCOPED_TRACE(label);
        EXPECT_EQ(sanitizeLabel(label), expected);
    }
}

TEST(SnapshotNameTest, ComposesNamesThatParseBack) {
    const Date when = Date::fromUnix(1741357800.75);  // 2025-03-07 14:30:00.75 UTC
    const std::string longAscii(127, 'x');
    std::string longUnicode;  // 127 bytes of UTF-8: 63 two-byte letters and one digit
    // These letters use up the length but are dropped in cleaning, so only the 7 reaches the name.
    for (int i = 0; i < 63; ++i) longUnicode += "\u00e9";
    longUnicode += "7";
    ASSERT_EQ(longUnicode.size(), 127u);

    struct Case {
        Kind kind;
        std::string label;
        std::string name;
        // Kept apart from kind, because an unknown kind is written as manual and cannot be read
        // back as unknown.
        Kind parsedKind;
        std::optional<std::string> parsedLabel;
    };
    const std::vector<Case> cases = {
        {Kind::manual(), "before upgrade", P + "manual.2025-03-07T14-30-00Z.before-upgrade", Kind::manual(),
         "before-upgrade"},
        {Kind::automatic(SnapshotCadence::daily), "", P + "auto.daily.2025-03-07T14-30-00Z",
         Kind::automatic(SnapshotCadence::daily), std::nullopt},
        {Kind::safety(), "PreRestore", P + "safety.2025-03-07T14-30-00Z.PreRestore", Kind::safety(), "PreRestore"},
        // An unknown kind is written as manual.
        {Kind::unknown(), "x", P + "manual.2025-03-07T14-30-00Z.x", Kind::manual(), "x"},
        // A label that sanitises to nothing adds no label part.
        {Kind::manual(), "!!!", P + "manual.2025-03-07T14-30-00Z", Kind::manual(), std::nullopt},
        // The largest label a client may send fits whole.
        {Kind::manual(), longAscii, P + "manual.2025-03-07T14-30-00Z." + longAscii, Kind::manual(), longAscii},
        {Kind::manual(), longUnicode, P + "manual.2025-03-07T14-30-00Z.7", Kind::manual(), "7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = compose(c.kind, c.label, when);
        EXPECT_EQ(name, c.name);
        const Parsed parsed = parse(name);
        EXPECT_EQ(parsed.kind, c.parsedKind);
        EXPECT_EQ(parsed.utcTimestamp, Date::fromUnix(1741357800));  // whole seconds
        EXPECT_EQ(parsed.label, c.parsedLabel);
    }
}

TEST(SnapshotNameTest, LongNamesAreCut) {
    // The cut falls on the label, which comes last, so the kind and the time stamp survive it.
    const std::string name = compose(Kind::manual(), std::string(300, 'a'), kT);
    EXPECT_EQ(name.size(), maxComposedNameLength);
    const Parsed parsed = parse(name);
    EXPECT_EQ(parsed.kind, Kind::manual());
    EXPECT_EQ(parsed.utcTimestamp, kT);
    // 53 bytes come before the label: 25 of prefix, 7 for "manual" and its dot, 20 for the time
    // stamp and 1 for the dot after it.
    EXPECT_EQ(parsed.label, std::string(maxComposedNameLength - 53, 'a'));
}

TEST(SnapshotNameTest, TimestampsAreUTCWhateverTheZone) {
    const char* saved = getenv("TZ");
    // Copied at once, because the later setenv() may overwrite the storage that getenv() points
    // into.
    std::string savedTZ = saved ? saved : "";
    // This zone is eight hours behind UTC in January, so a conversion through local time would
    // give 2025-01-01T19-04-05Z. tzset() makes the C library take up the change.
    setenv("TZ", "America/Los_Angeles", 1);
    tzset();
    EXPECT_EQ(formatTimestamp(kT), "2025-01-02T03-04-05Z");
    EXPECT_EQ(parseTimestamp("2025-01-02T03-04-05Z"), kT);
    // Half a second before 1970 belongs to the second that began at 23:59:59, so the time is
    // rounded down; rounding toward zero would give 1970-01-01T00-00-00Z.
    EXPECT_EQ(formatTimestamp(Date::fromUnix(-0.5)), "1969-12-31T23-59-59Z");
    // The zone belongs to the whole process and would carry over into later tests. The checks
    // above use EXPECT, which does not return early, so a failed one still gets here. A variable
    // that was unset is unset again, since an empty TZ is not the same as none.
    if (saved) setenv("TZ", savedTZ.c_str(), 1); else unsetenv("TZ");
    tzset();
}

}  // namespace
}  // namespace tr

// kindOf skips the time stamp and label; it must still agree with parse().
TEST(SnapshotNameInfoTest, KindOfAgreesWithParse) {
    // This test stands outside namespace tr, hence the qualified names.
    const std::string p(tr::SnapshotNameInfo::prefix);
    // Many of these names have doubled, leading or trailing dots or lack a part, because a
    // function that skips the rest of a name could easily count its parts differently from
    // parse().
    const std::vector<std::string> names = {
        "", "foreign", p, p + ".", p + "..", p + "manual", p + "manual.2026-01-01T00-00-00Z.x",
        p + "safety", p + "safety.bad", p + "auto", p + "auto.hourly", p + "auto.hourly.",
        p + "auto.hourly.2026-01-01T00-00-00Z", p + "auto..hourly..2026-01-01T00-00-00Z", p + "auto.yearly.x",
        p + "auto.Hourly.x", p + "other.x", p + ".auto.daily.x.label.more", "com.brambleoak.Tessarune"};
    // Only agreement is checked here; which kind is right is held by the table of parsed names.
    for (const auto& name : names) EXPECT_EQ(tr::SnapshotNameInfo::kindOf(name), tr::SnapshotNameInfo::parse(name).kind) << name;
}
