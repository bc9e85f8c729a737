// Snapshot creation, deletion, protection and tags through the installed
// helper on a real btrfs volume.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "helper/service/tests/ServiceTestSupport.hpp"
#include "shared/rules/SnapshotNameInfo.hpp"

namespace tr::testing {
namespace {

using nlohmann::json;

constexpr const char* kCreate = "createSnapshotOnVolume:label:reply:";
constexpr const char* kCreateSafety = "createSafetySnapshotOnVolume:label:reply:";

int64_t code(const json& slot) { return slot.is_object() ? slot.value("code", int64_t(0)) : 0; }
std::string description(const json& slot) { return slot.is_object() ? slot.value("description", "") : ""; }

TEST(SnapshotCreation, ComposesNamesRecordsLabelsAndWritesActivity) {
    ServiceHarness h;
    auto replies = h.calls({{kCreate, {h.volumeUUID(), "Before upgrade"}},
                            {kCreateSafety, {h.volumeUUID(), "restore"}},
                            {kCreate, {h.volumeUUID(), ""}}});
    ASSERT_EQ(replies.size(), 3u);
    for (const auto& r : replies) ASSERT_TRUE(r[1].is_null()) << r.dump();
    const std::string manual = replies[0][0], safety = replies[1][0], unlabelled = replies[2][0];
    EXPECT_EQ(SnapshotNameInfo::kindOf(manual), SnapshotNameInfo::Kind::manual());
    EXPECT_EQ(SnapshotNameInfo::parse(manual).label, std::optional<std::string>("Before-upgrade"))
        << "label sanitised by the naming scheme: " << manual;
    EXPECT_EQ(SnapshotNameInfo::kindOf(safety), SnapshotNameInfo::Kind::safety());
    EXPECT_NE(manual, unlabelled);

    auto names = h.snapshotNames();
    EXPECT_EQ(names.size(), 3u);

    auto log = h.activity();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]["kind"], "createSnapshot");
    EXPECT_EQ(log[0]["snapshotName"], manual);
    EXPECT_EQ(log[0]["detail"], "Before upgrade");
    EXPECT_EQ(log[0]["succeeded"], true);
    EXPECT_EQ(log[0]["client"], "cli");
    EXPECT_EQ(log[0]["volumeUUID"], h.volumeUUID());
    EXPECT_EQ(log[1]["detail"], "Safety snapshot (restore); pruned after the retention period");
    EXPECT_EQ(log[2]["detail"], "");

    const std::string helperLog = h.helper.log();
    EXPECT_NE(helperLog.find("XPC createSnapshot(volume=" + h.volumeUUID() + ", label=Before upgrade)"),
              std::string::npos);
    EXPECT_NE(helperLog.find("createSnapshot OK: " + manual + " on "), std::string::npos);
}

TEST(SnapshotCreation, RefusesBadArgumentsWithTheirCodes) {
    ServiceHarness h;
    const std::string uuid = h.volumeUUID();
    struct Case {
        const char* method;
        std::string volume, label;
        int64_t code;
        std::string text;  // expected description, or "" for any
    };
    const std::vector<Case> cases = {
        {kCreate, "0A1B2C3D-0000-0000-0000-00000000000G", "x", 1001, "Volume UUID is malformed"},
        {kCreate, uuid.substr(1), "x", 1001, "Volume UUID is malformed"},
        {kCreate, uuid, "a/b", 1002, "Label must be 0-127 chars, no slashes, no control chars"},
        {kCreate, uuid, "tab\there", 1002, ""},
        {kCreate, uuid, std::string(128, 'x'), 1002, ""},
        {kCreate, uuid, std::string(64, 'a') + std::string(32, 'b') + "\xC3\xA9" + std::string(30, 'c'), 1002, ""},
        {kCreate, "0A1B2C3D-0000-0000-0000-000000000001", "x", 1010, ""},
        {kCreateSafety, "nope", "x", 1001, "Volume UUID is malformed"},
    };
    std::vector<std::pair<std::string, json>> calls;
    for (const auto& c : cases) calls.push_back({c.method, {c.volume, c.label}});
    auto replies = h.calls(calls);
    ASSERT_EQ(replies.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(replies[i][0].is_null());
        EXPECT_EQ(code(replies[i][1]), cases[i].code) << replies[i].dump();
        if (!cases[i].text.empty()) EXPECT_EQ(description(replies[i][1]), cases[i].text);
    }
    // 127 bytes and U+007F are fine.
    auto ok = h.call(kCreate, {uuid, std::string(126, 'x') + "\x7F"});
    EXPECT_TRUE(ok[1].is_null()) << ok.dump();

    // Each failure was recorded; a malformed UUID has no volume name.
    auto log = h.activity();
    ASSERT_EQ(log.size(), cases.size() + 1);
    EXPECT_EQ(log[0]["succeeded"], false);
    EXPECT_EQ(log[0]["volumeName"], "");
    EXPECT_EQ(log[0]["errorMessage"], "Volume UUID is malformed");
    EXPECT_FALSE(log[0].contains("snapshotName"));
    EXPECT_NE(log[2]["volumeName"], "") << "a bad label on a real volume names it";
    EXPECT_NE(h.helper.log().find("createSafetySnapshot failed: Volume UUID is malformed"), std::string::npos);
}

TEST(SnapshotCreation, NonAdministratorIsRefused) {
    ServiceHarness h;
    auto r = h.call(kCreate, {h.volumeUUID(), "x"}, uid_t(65534));
    ASSERT_TRUE(r.is_array()) << r.dump();
    EXPECT_EQ(code(r[1]), 1040);
    EXPECT_TRUE(h.activity().empty());
}

}  // namespace
}  // namespace tr::testing
