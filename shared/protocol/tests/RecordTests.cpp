/*
 * Checks the JSON form of the protocol records and the values computed from them. Round trips
 * decode a text and compare the bytes encoded from the result, which covers defaults, dropped
 * keys, field order and refusals in one step. The snapshot list has its own reader and writer, and
 * the search result its own writer; these are compared with the generic JSON document path, which
 * serves as the reference. A change to a record's fields therefore has to reach both paths. The
 * last test fixes how deep the input may nest.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shared/core/Json.hpp"
#include "shared/protocol/HealthRecords.hpp"
#include "shared/protocol/HistoryRecords.hpp"
#include "shared/protocol/SnapshotRecords.hpp"

using namespace tr;
using namespace tr::protocol;

namespace {

// Decodes the input and encodes the result again; nothing when the decode fails.
template <class T>
std::optional<std::string> reencode(const std::string& input) {
    // A refused input must also carry code 1099, so each row that expects no output checks the
    // error as well.
    auto decoded = decodeJSON<T>(input);
    if (!decoded) {
        EXPECT_EQ(decoded.error().code, 1099);
        return std::nullopt;
    }
    return encodeJSON(decoded.value());
}

// One row of the table below, tied to a record type only through its codec.
struct RoundTrip {
    const char* label;
    // Each instantiation of reencode is a different function with the same signature, which lets
    // rows for different record types share one array.
    std::function<std::optional<std::string>(const std::string&)> codec;
    std::string input;
    std::optional<std::string> output;  // nothing: the decode fails
};

}  // namespace

// The rows fix the rules of the format: a null or absent optional is left out of the output, an
// absent field with a default is written with that default, an unknown key is dropped, and fields
// come out in a fixed order whatever order they arrived in. A required field that is absent, null
// or of the wrong type fails the whole decode, and one bad element fails its whole array.
TEST(Records, RoundTrips) {
    // The smallest snapshot that decodes: the three fields without a default. Its createdAt of 0
    // is written back as 0.0, because dates are encoded as floating-point numbers.
    const std::string min = R"({"name":"a","xid":1,"createdAt":0})";
    // Some numbers sit on type boundaries. 9007199254740993 is 2^53 + 1, which a double cannot
    // represent, so it survives only if integers never pass through one. 18446744073709551615 is
    // the largest uint64_t, and 9223372036854775808 is one more than an int64_t holds and must be
    // refused, not wrapped. Enum texts are matched exactly, so "File", "NotIndexed" and "canceled"
    // all fail.
    const RoundTrip cases[] = {
        {"snapshot defaults", reencode<SnapshotRecord>, min,
         R"({"name":"a","xid":1,"createdAt":0.0,"sizeGeneration":0,"isProtected":false,"isAutoProtected":false,"isIndexed":false})"},
        {"snapshot UInt64 max, null optional, unknown key", reencode<SnapshotRecord>,
         R"({"tag":"t","extra":[1],"reclaimSizeBytes":null,"isIndexed":true,"name":"n","xid":18446744073709551615,"createdAt":60.25,"displayName":null})",
         R"({"name":"n","xid":18446744073709551615,"createdAt":60.25,"sizeGeneration":0,"isProtected":false,"isAutoProtected":false,"isIndexed":true,"tag":"t"})"},
        {"snapshot every field", reencode<SnapshotRecord>,
         R"({"name":"n","xid":2,"createdAt":-1.5,"reclaimSizeBytes":9007199254740993,"sizeGeneration":7,"isProtected":true,"isAutoProtected":true,"displayName":"d","isIndexed":false,"tag":"t"})",
         R"({"name":"n","xid":2,"createdAt":-1.5,"reclaimSizeBytes":9007199254740993,"sizeGeneration":7,"isProtected":true,"isAutoProtected":true,"displayName":"d","isIndexed":false,"tag":"t"})"},
        {"snapshot without xid", reencode<SnapshotRecord>, R"({"name":"a","createdAt":0})", std::nullopt},
        {"snapshot with null name", reencode<SnapshotRecord>, R"({"name":null,"xid":1,"createdAt":0})", std::nullopt},
        {"snapshot negative xid", reencode<SnapshotRecord>, R"({"name":"a","xid":-1,"createdAt":0})", std::nullopt},
        {"snapshot fractional xid", reencode<SnapshotRecord>, R"({"name":"a","xid":1.5,"createdAt":0})", std::nullopt},
        {"snapshot ISO date", reencode<SnapshotRecord>, R"({"name":"a","xid":1,"createdAt":"2001-01-01T00:00:00Z"})",
         std::nullopt},
        {"snapshot Boolean as number", reencode<SnapshotRecord>, R"({"name":"a","xid":1,"createdAt":0,"isProtected":1})",
         std::nullopt},
        {"array fails as a whole", reencode<std::vector<SnapshotRecord>>, "[" + min + R"(,{"name":"b","createdAt":0}])",
         std::nullopt},
        {"empty array", reencode<std::vector<SnapshotRecord>>, "[]", "[]"},
        {"not JSON", reencode<std::vector<SnapshotRecord>>, "[{", std::nullopt},
        {"free space", reencode<VolumeFreeSpaceState>,
         R"({"volumeUUID":"u","totalBytes":-1,"freeBytes":2,"lowSpaceBytesThreshold":3,"firstSeenAt":null,"nextPruneCheckAt":5.5})",
         R"({"volumeUUID":"u","totalBytes":-1,"freeBytes":2,"lowSpaceBytesThreshold":3,"nextPruneCheckAt":5.5})"},
        {"free space Int64 overflow", reencode<VolumeFreeSpaceState>,
         R"({"volumeUUID":"u","totalBytes":9223372036854775808,"freeBytes":2,"lowSpaceBytesThreshold":3})",
         std::nullopt},
        {"size update", reencode<SnapshotSizeUpdate>, R"({"generation":4,"xid":3})", R"({"xid":3,"generation":4})"},
        {"size update without generation", reencode<SnapshotSizeUpdate>, R"({"xid":3})", std::nullopt},
        {"mount spec", reencode<SnapshotMountSpec>, R"({"xid":3,"volumeUUID":"u","name":"n"})",
         R"({"name":"n","volumeUUID":"u","xid":3})"},
        {"mount outcome", reencode<SnapshotMountOutcome>, R"({"xid":3,"path":null,"error":"e"})",
         R"({"xid":3,"error":"e"})"},
        {"path outcome", reencode<SnapshotPathOutcome>, R"({"path":"/p"})", R"({"path":"/p"})"},
        {"delete spec without force", reencode<SnapshotDeleteSpec>, R"({"name":"n"})", std::nullopt},
        {"name outcome with name only", reencode<SnapshotNameOutcome>, R"({"name":"n","error":null})",
         R"({"name":"n"})"},
        {"name outcome with audit warning", reencode<SnapshotNameOutcome>, R"({"auditWarning":"w","name":"n"})",
         R"({"name":"n","auditWarning":"w"})"},
        {"file version default generation", reencode<FileVersion>,
         R"({"path":"/a","type":"file","size":1,"mtimeNS":2,"metaBits":3,"fromXID":4,"snapshotCount":1})",
         R"({"path":"/a","type":"file","size":1,"mtimeNS":2,"metaBits":3,"generation":0,"fromXID":4,"snapshotCount":1})"},
        {"file version without snapshotCount", reencode<FileVersion>,
         R"({"path":"/a","type":"file","size":1,"mtimeNS":2,"metaBits":3,"fromXID":4})", std::nullopt},
        {"file version unknown type", reencode<FileVersion>,
         R"({"path":"/a","type":"File","size":1,"mtimeNS":2,"metaBits":3,"fromXID":4,"snapshotCount":1})",
         std::nullopt},
        {"versions payload", reencode<FileVersionsPayload>, R"({"status":"notIndexed","currentExists":false,"versions":[]})",
         R"({"status":"notIndexed","currentExists":false,"versions":[]})"},
        {"versions payload status case", reencode<FileVersionsPayload>,
         R"({"status":"NotIndexed","currentExists":false,"versions":[]})", std::nullopt},
        {"item default isUntracked", reencode<VersionControlItem>,
         R"({"path":"/d","type":"directory","size":0,"isDeleted":true})",
         R"({"path":"/d","type":"directory","size":0,"isDeleted":true,"isUntracked":false})"},
        {"item without isDeleted", reencode<VersionControlItem>, R"({"path":"/d","type":"directory","size":0})",
         std::nullopt},
        {"search result", reencode<VersionControlSearchResult>, R"({"items":[],"hasMore":true})",
         R"({"items":[],"hasMore":true})"},
        {"deleted files", reencode<std::vector<DeletedFileEntry>>, R"([{"path":"/x","size":5,"deletedAt":null}])",
         R"([{"path":"/x","size":5}])"},
        {"hostage report without optionals", reencode<HostageReport>,
         R"({"rows":[{"path":"/p","heldBytes":1,"reason":"replaced","holderCount":2}],"folderRollups":[{"path":"/","bytes":1}],"totalHeldEstimate":1,"reclaimEstimate":0})",
         R"({"rows":[{"path":"/p","heldBytes":1,"reason":"replaced","holderCount":2}],"folderRollups":[{"path":"/","bytes":1}],"totalHeldEstimate":1,"reclaimEstimate":0})"},
        {"hostage report without reclaimEstimate", reencode<HostageReport>,
         R"({"rows":[],"folderRollups":[],"totalHeldEstimate":1})", std::nullopt},
        {"usage without total", reencode<VolumeSnapshotUsage>, R"({"volumeUUID":"u","newestXID":9,"snapshotCount":0})",
         R"({"volumeUUID":"u","newestXID":9,"snapshotCount":0})"},
        {"restore job", reencode<RestoreJobStatus>,
         R"({"jobID":"j","volumeUUID":"u","path":"/p","phase":"cancelled","filesCopied":1,"bytesCopied":2,"auditWarning":"w"})",
         R"({"jobID":"j","volumeUUID":"u","path":"/p","phase":"cancelled","filesCopied":1,"bytesCopied":2,"auditWarning":"w"})"},
        {"restore job phase with one l", reencode<RestoreJobStatus>,
         R"({"jobID":"j","volumeUUID":"u","path":"/p","phase":"canceled","filesCopied":1,"bytesCopied":2})",
         std::nullopt},
        {"audit health consecutive defaults to failed", reencode<AuditLogHealth>, R"({"failedWriteCount":3})",
         R"({"failedWriteCount":3,"consecutiveFailedWrites":3})"},
        {"audit health null consecutive", reencode<AuditLogHealth>,
         R"({"failedWriteCount":3,"consecutiveFailedWrites":null,"lastFailureAt":1.0,"lastError":"x"})",
         R"({"failedWriteCount":3,"consecutiveFailedWrites":3,"lastFailureAt":1.0,"lastError":"x"})"},
    };
    // Two empty optionals compare equal, so the same check covers rows that decode and rows that
    // must fail.
    for (const auto& c : cases) EXPECT_EQ(c.codec(c.input), c.output) << c.label;
}

// The input is already in the encoder's field order and holds no defaults to fill in, so it must
// come back byte for byte. The empty detail of the history part has to survive too: it is not the
// same as an absent one.
TEST(Records, HelperHealthRoundTripAndStateCase) {
    const std::string healthy = R"({"state":"healthy"})";
    std::string report = R"({"correlationID":"c","generatedAt":0.5,"history":{"state":"degraded","detail":""},)"
                         R"("schedules":)" + healthy + R"(,"settings":)" + healthy + R"(,"protection":)" + healthy +
                         R"(,"audit":)" + healthy + R"(,"scheduler":)" + healthy + "}";
    EXPECT_EQ(reencode<HelperHealthStatus>(report), report);
    std::string badCase = report;
    // The length 26 is that of the searched text, from the quote before audit to the one after
    // healthy. Only the capital H changes, so a failure can come from nothing but the state's
    // case.
    badCase.replace(badCase.find(R"("audit":{"state":"healthy")"), 26, R"("audit":{"state":"Healthy")");
    EXPECT_EQ(reencode<HelperHealthStatus>(badCase), std::nullopt);
}

// The overall state is the worst of the six parts. Blocking deletion does not follow from it: a
// degraded protection or schedules part blocks alone, while an unavailable scheduler or a degraded
// audit part does not. The summary lists the parts that are not healthy in field order, joined by
// "; ", each with its detail or, when it has none, the name of its state.
TEST(Records, ProblemSummaryAndDeletionGate) {
    using S = HelperSubsystemState;
    using P = HelperSubsystemHealth;
    // Rows are filled by position, and the six parts share one type, so swapping two of them still
    // compiles and silently tests something else. An empty {} is a healthy part without detail.
    struct Case {
        const char* label;
        P history, schedules, settings, protection, audit, scheduler;
        S overall;
        bool blocks;
        std::optional<std::string> summary;
    } cases[] = {
        {"all healthy", {}, {}, {}, {}, {}, {}, S::healthy, false, std::nullopt},
        {"audit degraded with detail", {}, {}, {}, {}, {S::degraded, "disk full"}, {}, S::degraded, false,
         "audit: disk full"},
        {"fixed order, not severity", {S::degraded, {}}, {}, {S::unavailable, {}}, {}, {}, {}, S::unavailable, true,
         "history: degraded; settings: unavailable"},
        {"protection degraded blocks", {}, {}, {}, {S::degraded, {}}, {}, {}, S::degraded, true, "protection: degraded"},
        {"schedules blocks", {}, {S::degraded, "x"}, {}, {}, {}, {}, S::degraded, true, "schedules: x"},
        {"scheduler unavailable does not block", {}, {}, {}, {}, {}, {S::unavailable, {}}, S::unavailable, false,
         "scheduler: unavailable"},
        {"empty detail kept", {}, {}, {}, {}, {}, {S::degraded, ""}, S::degraded, false, "scheduler: "},
        {"every part", {S::degraded, "h"}, {S::degraded, "s"}, {S::degraded, "t"}, {S::degraded, "p"},
         {S::degraded, "a"}, {S::unavailable, "c"}, S::unavailable, true,
         "history: h; schedules: s; settings: t; protection: p; audit: a; scheduler: c"},
    };
    for (const auto& c : cases) {
        // Also positional: the parts must stand in the order in which the record declares them.
        HelperHealthStatus s{"id", Date{}, c.history, c.schedules, c.settings, c.protection, c.audit, c.scheduler};
        EXPECT_EQ(s.overall(), c.overall) << c.label;
        EXPECT_EQ(s.blocksAutomaticDeletion(), c.blocks) << c.label;
        EXPECT_EQ(s.problemSummary(), c.summary) << c.label;
    }
}

TEST(Records, DerivedValues) {
    // A total of zero or less gives 0 percent used and 100 percent free, which avoids a division
    // by zero and negative shares. The low-space test is strict: with a threshold of 250, 250 free
    // bytes are not low and 249 are. In that last row 751 of 1000 bytes are used, hence 75.1 and
    // 24.9.
    struct Space {
        int64_t total, free, threshold;
        double used, freePct;
        bool low;
    } spaces[] = {
        {0, 0, 0, 0, 100, false},
        {-5, 10, 0, 0, 100, false},
        {1000, 250, 250, 75, 25, false},
        {1000, 249, 250, 75.1, 24.9, true},
    };
    for (const auto& c : spaces) {
        VolumeFreeSpaceState s{"u", c.total, c.free, c.threshold, {}, {}};
        EXPECT_DOUBLE_EQ(s.usedPercent(), c.used);
        // Compared with a tolerance because 24.9 has no exact binary form and the result carries
        // rounding error.
        EXPECT_NEAR(s.freePercent(), c.freePct, 1e-9);
        EXPECT_EQ(s.isLow(), c.low);
    }

    // Ownership depends on a case-sensitive prefix that includes its final dot: the bare prefix
    // with the dot is owned, the same text without it is not.
    struct Owned {
        const char* name;
        bool owned;
    } names[] = {
        {"com.brambleoak.Tessarune.", true},
        {"com.brambleoak.Tessarune.2026-12-13-101500", true},
        {"com.brambleoak.Tessarune", false},
        {"com.brambleoak.tessarune.x", false},
        {"com.apple.TimeMachine.2026-12-13-101500.local", false},
    };
    for (const auto& c : names) EXPECT_EQ(SnapshotRecord{c.name}.isOwned(), c.owned) << c.name;

    using Ph = RestoreJobStatus::Phase;
    // The first element is written as std::pair to give the list its element type; the bare braces
    // after it could not supply one.
    for (auto [phase, terminal] : {std::pair{Ph::preparing, false}, {Ph::copying, false}, {Ph::finishing, false},
                                   {Ph::done, true}, {Ph::failed, true}, {Ph::cancelled, true}}) {
        RestoreJobStatus s;
        s.phase = phase;
        EXPECT_EQ(s.isTerminal(), terminal) << rawValue(phase);
    }
    // Health follows the consecutive failures, not the total: five failed writes with none in a
    // row now are healthy, one consecutive failure is not. The extra parentheses keep the macro
    // from splitting its argument at the commas inside the braces.
    EXPECT_TRUE((AuditLogHealth{5, 0, {}, {}}.isHealthy()));
    EXPECT_FALSE((AuditLogHealth{0, 1, {}, {}}.isHealthy()));
}

TEST(Records, ProtocolDatesCountFrom2001) {
    // One minute after the start of 2001 must be encoded as 60.0, which fixes both the reference
    // date and the unit.
    SnapshotRecord r{"n", 1, *parseISO8601("2001-01-01T00:01:00Z")};
    EXPECT_EQ(encodeJSON(r).find(R"("createdAt":60.0)") != std::string::npos, true) << encodeJSON(r);
    // Puts the record into a map as well, so that it is also read and written as a value nested
    // under a string key.
    std::map<std::string, SnapshotRecord> keyed{{"UUID-A", r}};
    auto decoded = decodeJSON<std::map<std::string, SnapshotRecord>>(encodeJSON(keyed));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded.value(), keyed);
}

// The snapshot list is read by events, not through a document: every list
// must come out exactly as the document path reads it, failures included.
TEST(Records, ASnapshotListReadsAsTheDocumentPathReadsIt) {
    // The reference reader: it builds the full document, then converts it. Parsing is told not to
    // throw and marks bad syntax as discarded, while a missing field or a wrong type throws in the
    // conversion; both end as an empty optional, so the loop below needs to compare only success
    // or failure.
    auto throughDocument = [](const std::string& text) -> std::optional<std::vector<SnapshotRecord>> {
        Json j = Json::parse(text, nullptr, false);
        if (j.is_discarded()) return std::nullopt;
        try {
            return j.get<std::vector<SnapshotRecord>>();
        } catch (const Json::exception&) {
            return std::nullopt;
        }
    };
    const std::string min = R"({"name":"a","xid":1,"createdAt":0})";
    // The table holds no expected results, since the reference reader supplies them. Rows worth
    // keeping when it changes are those an event reader can easily get wrong: a "name" and "xid"
    // nested inside an unknown key, which must not overwrite the record's own, repeated keys, a
    // top level that is not an array, and text after the closing bracket.
    const std::string lists[] = {
        "[]",
        "[" + min + "]",
        "[" + min + "," + min + "]",
        R"([{"name":"n","xid":2,"createdAt":-1.5,"reclaimSizeBytes":9007199254740993,"sizeGeneration":7,"isProtected":true,"isAutoProtected":true,"displayName":"d\u00e9","isIndexed":true,"tag":"t"}])",
        R"([{"tag":"t","extra":[1,{"name":5,"xid":[]}],"more":{"a":{"b":[null]}},"reclaimSizeBytes":null,"name":"n","xid":18446744073709551615,"createdAt":60.25}])",
        R"([{"name":"a","xid":1,"createdAt":-7}])",
        R"([{"name":"a","xid":1,"createdAt":0,"tag":"x","tag":null}])",     // a later null wins
        R"([{"name":"a","xid":1,"createdAt":0,"xid":3}])",                 // a later value wins
        R"([{"name":"a","xid":1,"createdAt":0,"isIndexed":true,"isIndexed":null}])",
        R"([{"name":"a","createdAt":0}])",
        R"([{"name":null,"xid":1,"createdAt":0}])",
        R"([{"name":"a","xid":1,"createdAt":null}])",
        R"([{"name":"a","xid":-1,"createdAt":0}])",
        R"([{"name":"a","xid":1.5,"createdAt":0}])",
        R"([{"name":"a","xid":"1","createdAt":0}])",
        R"([{"name":"a","xid":18446744073709551616,"createdAt":0}])",
        R"([{"name":"a","xid":1,"createdAt":"2001-01-01T00:00:00Z"}])",
        R"([{"name":"a","xid":1,"createdAt":0,"isProtected":1}])",
        R"([{"name":"a","xid":1,"createdAt":0,"tag":{"x":1}}])",
        R"([{"name":"a","xid":1,"createdAt":0,"displayName":["d"]}])",
        R"([{"name":7,"xid":1,"createdAt":0}])",
        "[" + min + R"(,{"name":"b","createdAt":0}])",
        "[" + min + ",5]",
        "[" + min + ",[]]",
        "[null]",
        "{}",
        min,
        "null",
        "5",
        "\"x\"",
        "",
        "[{",
        "[" + min + "] trailing",
        "[" + min + ",]",
    };
    for (const auto& text : lists) {
        auto expected = throughDocument(text);
        auto read = decodeJSON<std::vector<SnapshotRecord>>(text);
        // Must stop the test on a mismatch, because the next branch dereferences the expected
        // value.
        ASSERT_EQ(read.ok(), expected.has_value()) << text;
        if (read.ok()) {
            EXPECT_EQ(read.value(), *expected) << text;
        } else {
            EXPECT_EQ(read.error().code, 1099) << text;
        }
    }
}

// The list writer must put out the document path's bytes, for every field
// shape and every string that needs an escape or is not ASCII.
TEST(Records, ASnapshotListIsWrittenAsTheDocumentPathWritesIt) {
    // A record with only the required fields set, so that each list below varies one thing at a
    // time. The half second makes the date print with a fraction.
    auto record = [](std::string name) {
        SnapshotRecord r;
        r.name = std::move(name);
        r.xid = 42;
        r.createdAt = Date{788918400.5};
        return r;
    };
    // Sets all the optional fields and flags, with the largest 64-bit value as the reclaim size,
    // so that no field can be missing from the writer unnoticed.
    SnapshotRecord every = record("com.brambleoak.Tessarune.manual.2026-01-01T00-00-00Z");
    every.reclaimSizeBytes = 18446744073709551615ull;
    every.sizeGeneration = 9;
    every.isProtected = every.isAutoProtected = every.isIndexed = true;
    every.displayName = "Before the upgrade";
    every.tag = "keep";
    // An empty list, a single record, and a full record followed by a bare one. The last shows
    // that separators are right and that nothing of the first record leaks into the second.
    std::vector<std::vector<SnapshotRecord>> lists = {{}, {record("a")}, {every, record("b")}};
    // Covers quotes and backslashes, control characters with and without a short escape, two- and
    // four-byte UTF-8 and the empty string. JSON requires escapes only below 0x20, so 0x7f lies
    // just outside that range.
    for (std::string name : {std::string("quote\"and\\back"), std::string("tab\tnew\nline\x01\x1f\x7f"),
                             std::string("caf\xC3\xA9 \xF0\x9F\x93\xB8"), std::string("")})
        lists.push_back({record(name)});
    // Number formatting has to match as well: whole values, a negative one, an exact fraction, and
    // magnitudes small and large enough to call for an exponent.
    for (double when : {0.0, -1.5, 1e-7, 123456789.125, 1e21, 7.0})
        lists.push_back({[&] { auto r = record("d"); r.createdAt = Date{when}; return r; }()});
    auto tagged = record("t");
    // A three-byte character directly before a backslash, so copying multi-byte text and escaping
    // have to work side by side. The display name set next is empty but present, and must not be
    // dropped as if it were absent.
    tagged.tag = "\xE2\x80\x8F\\";
    tagged.displayName = "";
    lists.push_back({tagged});
    for (const auto& list : lists) {
        OrderedJson j = list;
        EXPECT_EQ(encodeSnapshotList(list), j.dump());
        // Reads the text back as well, which ties the list's own writer to its own reader and
        // shows that no value was lost.
        auto back = decodeJSON<std::vector<SnapshotRecord>>(encodeSnapshotList(list));
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back.value(), list);
    }
    // Invalid UTF-8 fails as the document path fails: nothing half-written.
    std::vector<SnapshotRecord> invalid = {record("bad\xFF")};
    // The byte 0xFF never occurs in valid UTF-8. The reference is checked first, so the next line
    // asks the writer for the same exception type the document path is known to throw.
    EXPECT_THROW(OrderedJson(invalid).dump(), Json::type_error);
    EXPECT_THROW(encodeSnapshotList(invalid), Json::type_error);
}

// The search reply's writer against the document path, for every entry type,
// negative and large sizes, both flags and paths that need an escape.
TEST(Records, ASearchResultIsWrittenAsTheDocumentPathWritesIt) {
    using Type = DiffResult::EntryType;
    // Starts with two results without items, one with the default hasMore and one with it set, so
    // the flag is checked apart from the items.
    std::vector<VersionControlSearchResult> results = {{}, {{}, true}};
    VersionControlSearchResult every;
    // The four rows cover the four entry types and also the four combinations of the two flags.
    // The sizes reach from -1 to the largest int64_t, so a writer that treats them as unsigned
    // fails.
    every.items = {{"/a/report.txt", Type::file, 12, false, false},
                   {"/a/b", Type::directory, 0, true, false},
                   {"/l", Type::symlink, -1, false, true},
                   {"/dev/x", Type::other, 9223372036854775807LL, true, true}};
    results.push_back(every);
    for (std::string path : {std::string("/quote\"and\\back"), std::string("/tab\tnew\nline\x01\x1f\x7f"),
                             std::string("/caf\xC3\xA9 \xF0\x9F\x93\xB8"), std::string("")})
        results.push_back({{{path, Type::file, 1, false, false}}, false});
    // Compares bytes only; unlike the list test above, it does not read the result back.
    for (const auto& result : results) {
        OrderedJson j = result;
        EXPECT_EQ(encodeSearchResult(result), j.dump());
    }
    VersionControlSearchResult invalid{{{"/bad\xFF", Type::file, 1, false, false}}, false};
    EXPECT_THROW(OrderedJson(invalid).dump(), Json::type_error);
    EXPECT_THROW(encodeSearchResult(invalid), Json::type_error);
}

// Inputs the fuzz targets send; a mount request with a deeply nested value
// under an unknown key once made the helper build a tree of that depth (a
// user's 64 MiB frame held tens of millions of levels, each an allocation).
TEST(Records, NestingPastTheLimitIsRefusedWhileParsing) {
    // Gives that many arrays inside one another, the innermost empty: nested(2) is "[[]]".
    const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // Left without its closing brace so that a case can append another key before closing the
    // object.
    const std::string spec = R"({"name":"n","volumeUUID":"U","xid":1)";
    struct Case {
        std::string name;
        std::string bytes;
        bool decodes;
    };
    // The enclosing array and the spec object count as two levels, so the limit of 64 is reached
    // with 62 more and passed with 63. The depth counts even under a key the record ignores, and
    // for objects as for arrays: the last case reaches 102 levels.
    const Case cases[] = {
        {"a spec", "[" + spec + "}]", true},
        {"nesting up to the limit", "[" + spec + R"(,"extra":)" + nested(62) + "}]", true},
        {"one level past it", "[" + spec + R"(,"extra":)" + nested(63) + "}]", false},
        {"a million levels", "[" + spec + R"(,"extra":)" + nested(1000000) + "}]", false},
        {"deep objects", "[" + spec + R"(,"extra":)" + [] {
             // Writes 100 objects, each the value of key "a" in the one around it, with the number
             // 1 innermost.
             std::string s;
             for (int i = 0; i < 100; ++i) s += R"({"a":)";
             return s + "1" + std::string(100, '}');
         }() + "}]",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeJSON<std::vector<SnapshotMountSpec>>(c.bytes).ok(), c.decodes);
        // The bounded parser is asked directly too, so that the typed decode and the parser cannot
        // drift to different limits.
        EXPECT_EQ(tr::json::parseBounded(c.bytes).is_discarded(), !c.decodes);
    }
}
