// Monitored folders and the mass-change answer through the installed helper;
// the checkpoint it takes is indexed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "helper/service/tests/ServiceTestSupport.hpp"
#include "shared/rules/HelperSettings.hpp"
#include "tests/support/TemporaryAccount.hpp"

namespace tr::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The call takes its settings as the base64 of their JSON text, wrapped in an argument array.
// Fields not set here keep the defaults of HelperSettings, so a test varies just the folders and
// the sensitivity.
json settingsWith(const std::vector<std::string>& paths, const std::string& sensitivity = "normal") {
    HelperSettings s;
    s.monitoredPaths = paths;
    s.monitoringSensitivity = sensitivity;
    return json::array({base64(toJSON(s).dump())});
}

std::vector<std::string> storedPaths(ServiceHarness& h) {
    auto r = h.call("getHelperSettingsWithReply:", json::array());
    return dataJSON(r[0])["monitoredPaths"].get<std::vector<std::string>>();
}

// Polls at 50 ms steps against the steady clock, so a changed system time does not move the limit.
// Text logged before the call counts too, and the result is false once the limit has passed.
bool waitForLog(const InstalledHelper& helper, const std::string& text, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (helper.log().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST(InstalledMonitor, MonitoredPathsAreRefusedOrStoredCanonical) {
    ServiceHarness h;
    const std::string docs = h.volume.volume() + "/docs";
    ASSERT_EQ(::mkdir(docs.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(docs.c_str(), (h.volume.volume() + "/link").c_str()), 0);

    struct Case {
        std::vector<std::string> paths;
        std::string message;
    };
    // 65 copies of one folder go one over the limit of 64. They are refused although they name a
    // single folder, so the expected count is of the entries as sent.
    std::vector<std::string> many(65, docs);
    // Where docs stands before a bad path, the whole list is still refused: one wrong entry keeps
    // the good one from being stored.
    const Case refused[] = {
        {{"/"}, "/ cannot be monitored: the whole file system cannot be watched."},
        {{docs, "/proc/x"}, "/proc/x cannot be monitored: it does not exist."},
        {{"/proc/self"}, "/proc/self cannot be monitored: it lies in /proc."},
        {{"docs"}, "docs cannot be monitored: it is not an absolute path."},
        {{docs + "/missing"}, docs + "/missing cannot be monitored: it does not exist."},
        {many, docs + " cannot be monitored: at most 64 folders can be monitored."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.message);
        auto r = h.call("setHelperSettings:reply:", settingsWith(c.paths));
        ASSERT_TRUE(h.answered(r));
        // The second reply slot carries the error: an object on refusal, null when the settings
        // were taken.
        ASSERT_TRUE(r[1].is_object()) << r.dump();
        EXPECT_EQ(r[1]["code"], 1099);
        EXPECT_EQ(r[1]["description"], c.message);
        EXPECT_TRUE(storedPaths(h).empty()) << "nothing stored";
    }

    // A name that is not UTF-8 cannot even travel as JSON text.
    auto bad = h.call("setHelperSettings:reply:",
                      json::array({base64("{\"monitoredPaths\":[\"" + docs + "/\xff\"]}")}));
    // Base64 carries the raw byte past the outer JSON, so the settings text is what fails to
    // parse. Hence just an error object is expected, with no code or wording.
    ASSERT_TRUE(h.answered(bad));
    EXPECT_TRUE(bad[1].is_object()) << bad.dump();
    EXPECT_TRUE(storedPaths(h).empty());

    // The trailing slash and the link both resolve to docs, so two entries become one stored path
    // and the log speaks of one root.
    auto r = h.call("setHelperSettings:reply:", settingsWith({docs + "/", h.volume.volume() + "/link"}));
    ASSERT_TRUE(r[1].is_null()) << r.dump();
    EXPECT_EQ(storedPaths(h), std::vector<std::string>{docs});
    EXPECT_TRUE(waitForLog(h.helper, "change monitor watching 1 roots, threshold 300", 10s)) << h.helper.log();
}

// Membership in sudo makes the caller an administrator, so the refusal comes from the folder and
// not from the right to change settings. The folder has mode 0700 and another owner, while the
// volume above it is opened to 0755 to leave the folder as the one obstacle.
TEST(InstalledMonitor, AFolderTheAdministratorCannotReadIsRefused) {
    ServiceHarness h;
    TemporaryAccount account;
    runChecked({"gpasswd", "-a", account.name(), "sudo"});
    const std::string secret = h.volume.volume() + "/secret";
    ASSERT_EQ(::mkdir(secret.c_str(), 0700), 0);
    ::chmod(h.volume.volume().c_str(), 0755);
    auto r = h.call("setHelperSettings:reply:", settingsWith({secret}), account.uid());
    ASSERT_TRUE(h.answered(r));
    ASSERT_TRUE(r[1].is_object()) << r.dump();
    EXPECT_EQ(r[1]["code"], 1099);
    EXPECT_EQ(r[1]["description"], secret + " cannot be monitored: you cannot read it.");
    EXPECT_TRUE(storedPaths(h).empty());
}

// High sensitivity lowers the threshold to 120, and 150 new files go past it. The log line is
// awaited first, because files written before the monitor watches would not count.
TEST(InstalledMonitor, ABurstGetsACheckpointARecordANoticeAndAPush) {
    ServiceHarness h;
    const std::string docs = h.volume.volume() + "/docs";
    ASSERT_EQ(::mkdir(docs.c_str(), 0755), 0);
    auto r = h.call("setHelperSettings:reply:", settingsWith({docs}, "high"));
    ASSERT_TRUE(r[1].is_null()) << r.dump();
    ASSERT_TRUE(waitForLog(h.helper, "change monitor watching 1 roots, threshold 120", 10s)) << h.helper.log();

    // The client listens while the files are written.
    std::thread writer([&] {
        // Half a second lets the main thread reach callAndAwait, so that a listener is there
        // before the alarm is pushed.
        std::this_thread::sleep_for(500ms);
        for (int i = 0; i < 150; ++i) {
            int fd = ::open((docs + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) {
                (void)::write(fd, "x", 1);
                ::close(fd);
            }
        }
    });
    auto frames = h.callAndAwait({{"helperVersionWithReply:", json::array()}},
                                 "monitorAlarmWithVolumeUUID:volumeName:rootPath:eventCount:windowSeconds:snapshotName:"
                                 "snapshotError:",
                                 20000);
    // Joined before the next assertion that can return: a std::thread destroyed while joinable
    // ends the process.
    writer.join();
    std::optional<json> push;
    for (const auto& f : frames)
        if (f.contains("event") && f["event"].get<std::string>().rfind("monitorAlarm", 0) == 0) push = f["args"];
    ASSERT_TRUE(push) << h.helper.log();
    EXPECT_EQ((*push)[0], h.volumeUUID());
    EXPECT_EQ((*push)[2], docs);
    EXPECT_GE((*push)[3].get<int64_t>(), 120);
    EXPECT_EQ((*push)[4], 60);
    const std::string checkpoint = (*push)[5];
    EXPECT_NE(checkpoint.find(".safety."), std::string::npos);
    EXPECT_NE(checkpoint.find("Mass-Change-Protection"), std::string::npos);
    EXPECT_EQ((*push)[6], "");

    auto names = h.snapshotNames();
    EXPECT_NE(std::find(names.begin(), names.end(), checkpoint), names.end());
    bool recorded = false;
    for (const auto& event : h.activity())
        if (event.value("kind", "") == "monitorAlarm") {
            recorded = true;
            EXPECT_EQ(event.value("snapshotName", ""), checkpoint);
        }
    EXPECT_TRUE(recorded);
    const std::string notices = readFile(h.helper.under("/var/lib/Tessarune/notifications.log"));
    EXPECT_NE(notices.find("\"category\":\"massChange\""), std::string::npos) << notices;
    // The notice is stored as JSON with its slashes escaped, so the link is looked for in that
    // spelling.
    EXPECT_NE(notices.find(R"(tessarune:\/\/alarm?volume=)" + h.volumeUUID() + "&snapshot=" + checkpoint),
              std::string::npos)
        << notices;
    EXPECT_NE(h.helper.log().find("MASS CHANGE ALARM: " + docs), std::string::npos);

    // The checkpoint enters the history and is indexed.
    ASSERT_TRUE(h.helper.waitForHistoryIdle()) << h.helper.log();
    std::optional<uint64_t> xid;
    auto listed = h.call("listSnapshotsOnVolume:includeSizes:forceSizeRefresh:reply:", {h.volumeUUID(), false, false});
    for (const auto& s : dataJSON(listed[0]))
        if (s["name"] == checkpoint) xid = s["xid"].get<uint64_t>();
    ASSERT_TRUE(xid);
    const auto rows = h.helper.historyRows(h.volumeUUID());
    // Comparing the whole list also shows that the checkpoint is the single indexed row; its xid
    // comes from the snapshot list, which ties the row to the name in the push.
    EXPECT_EQ(rows, (std::vector<std::pair<uint64_t, std::string>>{{*xid, "ready"}})) << h.helper.log();
}

}  // namespace
}  // namespace tr::testing
