/*
 * Checks how a HelperEvent becomes one JSON line and how such a line is read back, together with
 * the raw and display names of its kinds and clients. The line helper builds a valid record that a
 * test extends or damages, and decode turns a JSON exception into an empty optional, so acceptance
 * is a plain yes or no. Encoding goes through ordered_json and is compared as exact text, so key
 * order counts as part of the format.
 */
#include <gtest/gtest.h>

#include <string>

#include "shared/events/HelperEvent.hpp"

using namespace tr;

namespace {

// Upper case on purpose: the decoder returns ids in this form, and the lower-case row in
// DecodingLines is compared with this constant.
const std::string kId = "0A1B2C3D-4E5F-6789-ABCD-EF0123456789";

// The extra members go in just before the closing brace, so they must bring their own leading
// comma. An empty string gives the smallest record used here, with no user, snapshotName,
// errorMessage or skipped key.
std::string line(const std::string& members) {
    return R"({"id":")" + kId + R"(","timestamp":"2026-12-13T10:15:02Z","kind":"createSnapshot","client":"cli",)" +
           R"("volumeName":"Data","volumeUUID":"U","detail":"","succeeded":true,"durationMs":0)" + members + "}";
}

// Parsing and conversion share one try block, so broken JSON, a missing key and a wrong type look
// the same to the caller.
std::optional<HelperEvent> decode(const std::string& text) {
    try {
        return nlohmann::json::parse(text).get<HelperEvent>();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// Null optionals and unknown members are accepted, while a missing required key, a wrong type or a
// display name in place of a raw value rejects the line. The damaged rows replace a counted
// stretch of text: "cli" with its quotes is 5 characters, so the count must change with the text
// searched for.
TEST(HelperEvent, DecodingLines) {
    struct Case {
        const char* label;
        std::string text;
        bool decodes;
    } cases[] = {
        {"minimal", line(""), true},
        {"null snapshot name", line(R"(,"snapshotName":null,"user":null)"), true},
        {"extra member", line(R"(,"future":{"x":1})"), true},
        {"lower-case id", R"({"id":"0a1b2c3d-4e5f-6789-abcd-ef0123456789","timestamp":"2026-12-13T10:15:02Z","kind":"setTag","client":"gui","volumeName":"","volumeUUID":"","detail":"","succeeded":false,"durationMs":5})",
         true},
        {"display text as client", line("").replace(line("").find(R"("cli")"), 5, R"("GUI")"), false},
        {"display text as kind", line("").replace(line("").find(R"("createSnapshot")"), 16, R"("Snapshot Created")"),
         false},
        {"fractional timestamp", line("").replace(line("").find("02Z"), 3, "02.5Z"), false},
        {"offset timestamp", line("").replace(line("").find("02Z"), 3, "02+00:00"), false},
        {"id not a UUID", line("").replace(line("").find(kId), kId.size(), "not-a-uuid"), false},
        {"missing detail", line("").replace(line("").find(R"("detail":"",)"), 12, ""), false},
        {"durationMs as text", line("").replace(line("").find(R"("durationMs":0)"), 14, R"("durationMs":"0")"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.text).has_value(), c.decodes) << c.label << ": " << c.text;
    // A null member reads as an absent optional, not as an empty string.
    EXPECT_EQ(decode(line(R"(,"snapshotName":null)"))->snapshotName, std::nullopt);
    // Lines written before skips were told apart read as not skipped.
    EXPECT_FALSE(decode(line(""))->skipped);
    EXPECT_TRUE(decode(line(R"(,"skipped":true)"))->skipped);
    EXPECT_FALSE(decode(line(R"(,"skipped":"yes")")).has_value());
    // Row 3 holds the lower-case id, so this index must follow if rows are inserted above it.
    EXPECT_EQ(decode(cases[3].text)->id, kId);
}

TEST(HelperEvent, EncodingKeepsEmptyTextsAndDropsAbsentOptionals) {
    // The .75 shows that encoding drops the fraction: 1765620902.75 is written as 10:15:02Z. Empty
    // volume texts stay in the line, while the three empty optionals leave no key.
    HelperEvent e{kId, Date::fromUnix(1765620902.75), HelperEvent::Kind::deleteSnapshot, HelperEvent::Client::helper,
                  std::nullopt, "", "", std::nullopt, "", true, std::nullopt, 0};
    nlohmann::ordered_json j = e;
    EXPECT_EQ(j.dump(),
              R"({"id":")" + kId +
                  R"(","timestamp":"2025-12-13T10:15:02Z","kind":"deleteSnapshot","client":"helper","volumeName":"","volumeUUID":"","detail":"","succeeded":true,"durationMs":0})");
    auto back = decode(j.dump());
    // Stops the test here on a failed decode, because the next lines dereference the optional.
    ASSERT_TRUE(back);
    HelperEvent expected = e;
    expected.timestamp = Date::fromUnix(1765620902);  // the line carries whole seconds
    EXPECT_EQ(*back, expected);

    e.user = "ann";
    e.snapshotName = "com.brambleoak.Tessarune.x";
    e.errorMessage = "failed";
    e.succeeded = false;
    // Encoded before skipped is set below, so the last check can use it as the record without that
    // key.
    nlohmann::ordered_json full = e;
    EXPECT_EQ(decode(full.dump())->user, "ann");
    EXPECT_EQ(*decode(full.dump()), (HelperEvent{kId, Date::fromUnix(1765620902), e.kind, e.client, "ann", "", "",
                                                 e.snapshotName, "", false, "failed", 0}));

    // A skip is written as one; nothing else carries the key.
    e.skipped = true;
    nlohmann::ordered_json skipped = e;
    EXPECT_EQ(skipped.value("skipped", false), true);
    EXPECT_TRUE(decode(skipped.dump())->skipped);
    EXPECT_FALSE(full.contains("skipped"));
}

TEST(HelperEvent, RawValuesAndDisplayNames) {
    const char* display[] = {"Snapshot Created",   "Snapshot Deleted", "Snapshot Mounted", "Snapshot Unmounted",
                             "Snapshots Compared", "Snapshot Indexed", "Protection Changed", "Tag Changed",
                             "File Restored",      "Mass Change Detected"};
    const char* raw[] = {"createSnapshot", "deleteSnapshot", "mountSnapshot", "unmountSnapshot", "diffSnapshots",
                         "indexSnapshot",  "setProtection",  "setTag",        "restoreFile",     "monitorAlarm"};
    // Both arrays need one entry per kind in the order of kAllHelperEventKinds, because the loop
    // runs to the size of that list and uses one index for all three.
    for (size_t i = 0; i < kAllHelperEventKinds.size(); ++i) {
        EXPECT_EQ(displayName(kAllHelperEventKinds[i]), display[i]);
        EXPECT_EQ(rawValue(kAllHelperEventKinds[i]), raw[i]);
        EXPECT_EQ(helperEventKindFromRaw(raw[i]), kAllHelperEventKinds[i]);
    }
    // Raw names are matched with case, so a capital first letter gives no kind.
    EXPECT_EQ(helperEventKindFromRaw("CreateSnapshot"), std::nullopt);
    struct Client {
        HelperEvent::Client client;
        const char *raw, *display;
    } clients[] = {{HelperEvent::Client::gui, "gui", "GUI"},
                   {HelperEvent::Client::cli, "cli", "CLI"},
                   {HelperEvent::Client::helper, "helper", "Helper"},
                   {HelperEvent::Client::finderSync, "finderSync", "File manager"},
                   {HelperEvent::Client::unknown, "unknown", "Other"}};
    for (const auto& c : clients) {
        EXPECT_EQ(rawValue(c.client), c.raw);
        EXPECT_EQ(displayName(c.client), c.display);
        EXPECT_EQ(helperEventClientFromRaw(c.raw), c.client);
    }
    // A display name is not accepted as a raw name, even where the two differ just in case.
    EXPECT_EQ(helperEventClientFromRaw("GUI"), std::nullopt);
}
