// The pure parts of the tool: sizes, tables, quoting, value words and the
// operand rules.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cli/Operands.hpp"
#include "cli/Terminal.hpp"
#include "cli/Text.hpp"
#include "cli/tests/CLIHarness.hpp"
#include "shared/mounts/MountTable.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::cli {
namespace {

using testing::makeVolume;
using testing::snap;

TEST(HumanSize, UnitIsChosenBeforeRounding) {
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0B"},           {512, "512B"},         {1023, "1023B"},        {-5, "-5B"},
        {1024, "1.0K"},      {1536, "1.5K"},        {10239, "10.0K"},       {10240, "10K"},
        {1048576, "1.0M"},   {1073741823, "1024M"}, {1073741824, "1.0G"},   {INT64_MAX, "8.0E"},
    };
    for (auto& [bytes, text] : cases) EXPECT_EQ(humanSize(bytes), text) << bytes;
}

TEST(ByteCountText, DecimalUnitsAsThePolicyShowsThem) {
    EXPECT_EQ(byteCountText(30000000000), "30 GB");
    EXPECT_EQ(byteCountText(5000000000), "5 GB");
    EXPECT_EQ(byteCountText(1500000), "1.5 MB");
    EXPECT_EQ(byteCountText(999), "999 bytes");
}

TEST(Table, PadsByCharactersAndLeavesTheLastCellBare) {
    EXPECT_EQ(formatTable({"NAME", "ID"}, {}), "NAME  ID\n");
    EXPECT_EQ(formatTable({}, {}), "\n");
    // A wide cell widens its column, header included; "é" and the emoji
    // are one character each.
    EXPECT_EQ(formatTable({"A", "B", "C"}, {{"longer", "x", "last"}, {"é", "🙂", ""}}),
              "A       B  C\n"
              "longer  x  last\n"
              "é       🙂  \n");
    // A short row ends early, without trailing spaces.
    EXPECT_EQ(formatTable({"NAME", "USED"}, {{"data"}}), "NAME  USED\ndata\n");
}

// Whatever a terminal would act on is escaped: C0 controls as C escapes,
// C1 controls and bidirectional overrides and isolates as \u{X}.
TEST(QuotedPath, OneLineStaysOneEntryAndShowsWhatItHolds) {
    const std::pair<std::string, std::string> cases[] = {
        {"/plain/path with spaces/é", "/plain/path with spaces/é"},
        {"vol@com.example.manual.2025-01-01T00-00-00Z.x", "vol@com.example.manual.2025-01-01T00-00-00Z.x"},
        {"/del\x7f", "\"/del\\177\""},
        {"/a\nb", "\"/a\\nb\""},
        {"/tab\there", "\"/tab\\there\""},
        {"/back\\slash", "\"/back\\\\slash\""},
        {"/q\"uote", "\"/q\\\"uote\""},
        {"/bell\x07", "\"/bell\\007\""},
        {"snap\u009b2J", "\"snap\\u{9B}2J\""},
        {"\u0080\u009f", "\"\\u{80}\\u{9F}\""},
        {"gpj.\u202eexe", "\"gpj.\\u{202E}exe\""},
        {"\u202a\u2066\u2069", "\"\\u{202A}\\u{2066}\\u{2069}\""},
        // Neighbours that a terminal shows as they are.
        {"\u00a0\u2029\u206a\u200f", "\u00a0\u2029\u206a\u200f"},
        // Bytes that are not UTF-8 pass; a control right after one is still caught.
        {"/raw\xc3\x1b", "\"/raw\xc3\\033\""},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(quotedText(text), shown) << text;
    // Whole sentences keep their quotes and backslashes, and come back whole when nothing needs escaping.
    EXPECT_EQ(escapedControls("SMTP server said \"no\""), "SMTP server said \"no\"");
    EXPECT_EQ(escapedControls("Snapshot \"a\u009b\u202e\\b\" not found"),
              "Snapshot \"a\\u{9B}\\u{202E}\\b\" not found");
}

TEST(ValueWords, OnOffAndByteSizes) {
    for (auto w : {"on", "TRUE", "Yes", "1"}) EXPECT_EQ(parseBool(w), true) << w;
    for (auto w : {"off", "False", "NO", "0"}) EXPECT_EQ(parseBool(w), false) << w;
    for (auto w : {"maybe", " on", "", "2"}) EXPECT_EQ(parseBool(w), std::nullopt) << w;

    const std::pair<const char*, std::optional<int64_t>> sizes[] = {
        {"30G", 30000000000}, {"30gb", 30000000000}, {"30000M", 30000000000}, {"30000000000", 30000000000},
        {"-5g", -5000000000}, {"+7", 7},             {"5 GB", std::nullopt},  {"1T", std::nullopt},
        {"512k", std::nullopt}, {"g", std::nullopt}, {"99999999999G", std::nullopt},
        // Sizes as they are shown: a fraction of the unit, what is below a byte dropped.
        {"1.5G", 1500000000}, {"7.5GB", 7500000000}, {"2.25m", 2250000}, {"0.0000000019g", 1},
        {"0.0000019M", 1}, {"30.000000000999G", 30000000000}, {"-1.5g", -1500000000}, {"-0.5G", -500000000},
        {"9223372036.854775807G", INT64_MAX}, {"9223372036.854775808G", std::nullopt},
        // A byte is whole; a point needs digits on both sides; the unit is only the suffix.
        {"1.5", std::nullopt}, {"1.G", std::nullopt}, {".5G", std::nullopt}, {"-.5G", std::nullopt},
        {"1.5.5G", std::nullopt}, {"1,5G", std::nullopt}, {"1.-5G", std::nullopt}, {"1.5T", std::nullopt},
        {"1g5g", std::nullopt}, {"30gbgb", std::nullopt}, {"1.5gb5", std::nullopt},
    };
    for (auto& [text, value] : sizes) EXPECT_EQ(parseByteSize(text), value) << text;
}

TEST(Integers, SignedAndUnsignedForms) {
    EXPECT_EQ(parseSignedInteger("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(parseSignedInteger("9223372036854775808"), std::nullopt);
    EXPECT_EQ(parseSignedInteger("+"), std::nullopt);
    EXPECT_EQ(parseSignedInteger(" 1"), std::nullopt);
    EXPECT_EQ(parseUnsignedInteger("+18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(parseUnsignedInteger("-1"), std::nullopt);
}

std::string resolved(const Selected<APFSVolume>& r) {
    if (auto* e = std::get_if<SelectorError>(&r)) return "error: " + e->description();
    return std::get<APFSVolume>(r).id;
}

// At the first "@" that is not the first character: subvolumes named "@data"
// (the layout most installers make) can be named.
TEST(Operands, SplitAtTheFirstAtAfterTheFirstCharacter) {
    struct Case {
        const char* operand;
        const char* volume;
        const char* ref;
    };
    for (const auto& c : {Case{"data@a@b", "data", "a@b"}, Case{"@data@HEAD", "@data", "HEAD"},
                          Case{"@data@a@b", "@data", "a@b"}}) {
        auto ok = splitSelector(c.operand);
        ASSERT_EQ(ok.index(), 0u) << c.operand;
        EXPECT_EQ(std::get<0>(ok).first, c.volume);
        EXPECT_EQ(std::get<0>(ok).second, c.ref);
    }
    for (auto bad : {"x@", "@HEAD", "data", "@data", "@@"}) {
        auto r = splitSelector(bad);
        ASSERT_TRUE(std::holds_alternative<SelectorError>(r)) << bad;
        EXPECT_EQ(std::get<SelectorError>(r).description(),
                  "\"" + std::string(bad) + "\" is missing an @<snapshot>; expected <volume>@<name|xid|HEAD|label>");
    }
}

TEST(Operands, VolumeFormsInTheirOrder) {
    std::vector<APFSVolume> list = {
        makeVolume("AAAA-1", "Backup", "loop3", "/mnt/Data"),
        makeVolume("BBBB-2", "Other", "backup", std::nullopt),
        makeVolume("CCCC-3", "Data", "loop5", "/srv/d"),
        makeVolume("DDDD-4", "Twin", "loop6", "/t1"),
        makeVolume("EEEE-5", "twin", "loop7", "/t2"),
        makeVolume("FFFF-6", "Ünïcode", "loop8", "/u"),
    };
    const std::pair<const char*, const char*> cases[] = {
        {"aaaa-1", "AAAA-1"},
        {"/dev/loop5", "CCCC-3"},
        {"LOOP5", "CCCC-3"},
        {"backup", "BBBB-2"},  // device names come before names
        {"/mnt/Data/", "AAAA-1"},
        {"/mnt/./Data", "AAAA-1"},
        {"/mnt/x/../Data", "AAAA-1"},
        {"data", "CCCC-3"},  // /mnt/data is no mount path; the name matches
        {"üNÏCODE", "FFFF-6"},
        {"/DEV/loop5", "error: unknown volume \"/DEV/loop5\" (try a UUID, mount path, or /dev name)"},
        {"", "error: unknown volume \"\" (try a UUID, mount path, or /dev name)"},
        {"TWIN", "error: volume name \"TWIN\" is ambiguous; use the filesystem UUID instead"},
        {"/t2", "EEEE-5"},
    };
    for (auto& [selector, expected] : cases) EXPECT_EQ(resolved(resolveVolume(selector, list)), expected) << selector;
}

TEST(Operands, HeadForms) {
    const std::pair<const char*, std::optional<int64_t>> cases[] = {
        {"HEAD", 0},           {"HEAD~0", 0},           {"HEAD~007", 7},        {"HEAD~12", 12},
        {"head", std::nullopt}, {"HEAD~", std::nullopt}, {"HEAD~-1", std::nullopt}, {"HEAD~+1", std::nullopt},
        {"HEAD~1x", std::nullopt}, {"HEAD~99999999999999999999", std::nullopt},
    };
    for (auto& [ref, n] : cases) EXPECT_EQ(parseHeadReference(ref), n) << ref;
}

std::string found(const std::string& ref, const std::vector<SnapshotRecord>& list) {
    auto r = resolveSnapshot(ref, list);
    if (!r) return "error " + std::to_string(r.error().code) + ": " + r.error().description;
    return *r ? (*r)->name : "nothing";
}

TEST(Operands, SnapshotReferences) {
    auto labelled = snap("com.brambleoak.Tessarune.manual.2025-03-07T14-30-00Z.Before-Upgrade", 100, 10);
    auto other = snap("com.brambleoak.Tessarune.auto.hourly.2025-03-07T15-00-00Z", 1234, 20);
    auto sameSecond = snap("com.brambleoak.Tessarune.manual.2025-03-07T15-00-00Z.1234", 1300, 20);
    auto shown = snap("foreign-snapshot", 50, 5);
    shown.displayName = "My Checkpoint";
    std::vector<SnapshotRecord> list = {labelled, other, sameSecond, shown};
    const std::pair<const char*, const char*> cases[] = {
        {"HEAD", "com.brambleoak.Tessarune.manual.2025-03-07T15-00-00Z.1234"},  // equal dates: larger XID
        {"HEAD~1", "com.brambleoak.Tessarune.auto.hourly.2025-03-07T15-00-00Z"},
        {"HEAD~3", "foreign-snapshot"},
        {"HEAD~4", "nothing"},
        {"1234", "com.brambleoak.Tessarune.auto.hourly.2025-03-07T15-00-00Z"},  // XID, never the label 1234
        {"+100", "com.brambleoak.Tessarune.manual.2025-03-07T14-30-00Z.Before-Upgrade"},
        {"999", "nothing"},
        {"foreign-snapshot", "foreign-snapshot"},
        {"Before Upgrade", "com.brambleoak.Tessarune.manual.2025-03-07T14-30-00Z.Before-Upgrade"},
        {"before-upgrade", "com.brambleoak.Tessarune.manual.2025-03-07T14-30-00Z.Before-Upgrade"},
        {"my checkpoint", "foreign-snapshot"},
        {"no-such-label", "nothing"},
    };
    for (auto& [ref, name] : cases) EXPECT_EQ(found(ref, list), name) << ref;

    auto twin = snap("com.brambleoak.Tessarune.manual.2025-03-08T10-00-00Z.before-upgrade", 200, 30);
    list.push_back(twin);
    EXPECT_EQ(found("Before-Upgrade", list),
              "error 1022: snapshot label \"Before-Upgrade\" is ambiguous: 2 snapshots match on this volume. Use the "
              "full name or xid instead");
}

TEST(Operands, NameForTheHelper) {
    std::vector<SnapshotRecord> list = {snap("com.brambleoak.Tessarune.manual.2025-03-07T14-30-00Z", 7, 1)};
    EXPECT_EQ(resolveSnapshotNameIn("7", list).value(), "com.brambleoak.Tessarune.manual.2025-03-07T14-30-00Z");
    // A name of the scheme the listing no longer shows still reaches the helper.
    EXPECT_EQ(resolveSnapshotNameIn("com.brambleoak.Tessarune.gone", list).value(), "com.brambleoak.Tessarune.gone");
    auto missing = resolveSnapshotNameIn("gone", list);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, 1020);
    EXPECT_EQ(missing.error().description, "No snapshot \"gone\" on this volume");
}

}  // namespace
}  // namespace tr::cli

namespace tr::cli {
namespace {

// Rows ask whether their mount folder is a mount point; a listing of each
// parent answers for the rows that are not there, and the mount table for
// the rest, so both must agree with the table itself.
TEST(ProcessEnvironment, MountPointsAnswerAsTheMountTableSays) {
    // The machine's table changes as other work mounts and unmounts beside
    // this case (and the kernel hands a freed mount id to the next mount at
    // the same place): a private copy of it holds still while it is asked.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    auto env = Environment::process([] { return std::vector<APFSVolume>{}; });
    tr::testing::TempDir scratch("mount-check");
    std::filesystem::create_directory(scratch.path() + "/present");
    EXPECT_FALSE(env.isMountPoint(scratch.path() + "/present"));
    EXPECT_FALSE(env.isMountPoint(scratch.path() + "/absent"));
    EXPECT_FALSE(env.isMountPoint(scratch.path() + "/absent/below"));
    int checked = 0;
    for (const auto& entry : MountTable::read()) {
        struct stat st {};
        if (::stat(entry.mountPoint.c_str(), &st) != 0) continue;  // hidden by a later mount
        EXPECT_TRUE(env.isMountPoint(entry.mountPoint)) << entry.mountPoint;
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace tr::cli
