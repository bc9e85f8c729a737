// smartReportForDisk through the installed helper, with a logging stand-in
// for smartctl under the helper's root.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper/service/tests/ServiceTestSupport.hpp"
#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/FakeSmartctl.hpp"
#include "tests/support/TemporaryAccount.hpp"

namespace tr::testing {
namespace {

using nlohmann::json;

constexpr const char* kSmart = "smartReportForDisk:reply:";

size_t lines(const std::string& path) {
    if (::access(path.c_str(), F_OK) != 0) return 0;
    const std::string text = readFile(path);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(InstalledSmartReport, RefusesBadNamesRunsOnlyATrustedSmartctlAndOnceForManyCallers) {
    ServiceHarness h;
    const std::string disk = h.volume.loopName();
    const std::string runs = installFakeSmartctl(h.helper.root(), 0775);

    std::vector<std::pair<std::string, json>> bad;
    for (std::string name : {std::string(), std::string("../sda"), std::string("/dev/sda"), std::string("SDA"),
                             std::string(300, 'a'), std::string("sd\0a", 4), disk + "s256", std::string("sda1")})
        bad.push_back({kSmart, json::array({name})});
    bad.push_back({kSmart, json::array({disk})});  // the group-writable stand-in
    auto r = h.calls(bad);
    ASSERT_EQ(r.size(), bad.size());
    for (size_t i = 0; i + 1 < r.size(); ++i) {
        ASSERT_TRUE(h.answered(r[i]));
        EXPECT_EQ(code(r[i][1]), 1099) << i;
        EXPECT_TRUE(r[i][0].is_null());
    }
    EXPECT_EQ(description(r[0][1]), "Malformed disk name");
    EXPECT_EQ(description(r[5][1]), "Malformed disk name");
    EXPECT_EQ(description(r[6][1]), disk + "s256 is not a whole disk");
    EXPECT_NE(description(r.back()[1]).find("SMART data is unavailable for " + disk + ": smartctl is not trusted"),
              std::string::npos)
        << description(r.back()[1]);
    EXPECT_EQ(lines(runs), 0u) << "nothing was run";

    ASSERT_EQ(::chmod(h.helper.under("/usr/sbin/smartctl").c_str(), 0755), 0);
    std::vector<json> answers(10);
    std::vector<std::thread> callers;
    for (size_t i = 0; i < answers.size(); ++i)
        callers.emplace_back([&, i] { answers[i] = h.call(kSmart, json::array({disk})); });
    for (auto& t : callers) t.join();
    for (const auto& a : answers) {
        ASSERT_TRUE(h.answered(a));
        EXPECT_EQ(code(a[1]), 0) << description(a[1]);
        EXPECT_EQ(dataJSON(a[0]), json::parse(kFakeSmartReport));
    }
    EXPECT_EQ(lines(runs), 1u) << "ten callers, one run";
    EXPECT_EQ(readFile(runs), "-j -a -n standby /dev/" + disk + "\n");
}

// A loop device without a file system whose backing file is swapped: the
// kernel names the next disk as the last one, with a new sequence number.
// It takes a high device number: `losetup --find` in tests running beside it
// hands out the lowest free one, which could be this name in the moment
// between its detach and its next attach.
class ReusedDiskName {
public:
    ReusedDiskName() {
        for (const auto& image : images_) runChecked({"truncate", "-s", "1M", image});
        for (int n = 200; n < 256 && !owned_; ++n) {
            const std::string candidate = "/dev/loop" + std::to_string(n);
            if (::access(("/sys/block/loop" + std::to_string(n) + "/loop/backing_file").c_str(), F_OK) == 0) continue;
            if (run({"losetup", candidate, images_[0]}).status != 0) continue;
            device_ = candidate;
            owned_ = true;
        }
        if (!owned_) throw std::runtime_error("no free loop device between loop200 and loop255");
    }
    ~ReusedDiskName() { detach(); }
    std::string name() const { return device_.substr(device_.rfind('/') + 1); }
    // Another disk under the same name; false when someone else took the name
    // meanwhile, whose device is then theirs and never detached here.
    bool replug(size_t image) {
        detach();
        owned_ = run({"losetup", device_, images_[image]}).status == 0;
        return owned_;
    }

private:
    void detach() {
        if (!owned_) return;
        owned_ = false;
        run({"losetup", "-d", device_});
        waitUntilDetached(device_);
    }
    TempDir dir_;
    std::string images_[3] = {dir_.file("a.img"), dir_.file("b.img"), dir_.file("c.img")};
    std::string device_;
    bool owned_ = false;
};

// As a user who is no administrator: a sleeping or unopenable drive is never
// answered with the report of the disk that had its name before; smartctl's
// reason comes along; a failure answers for a while as a report does; the
// user's calls for one disk share its run, and the user starts one run at a
// time.
TEST(InstalledSmartReport, NoDriveIsAnsweredWithAnotherDrivesReportAndOneRunPerUser) {
    ServiceHarness h;
    TemporaryAccount user;
    const std::string runs = installFakeSmartctl(h.helper.root());
    ReusedDiskName disk;
    auto ask = [&](std::optional<uid_t> as) { return h.call(kSmart, json::array({disk.name()}), as); };

    auto first = ask(user.uid());
    ASSERT_TRUE(h.answered(first));
    ASSERT_EQ(code(first[1]), 0) << description(first[1]);
    EXPECT_EQ(dataJSON(first[0])["serial_number"], "BT-0001");

    const std::string unavailable = "SMART data is unavailable for " + disk.name() + ": ";
    const json asleep = {{"smartctl", {{"exit_status", 2}, {"messages", {{{"string", "Device is in STANDBY mode, exit(2)"}, {"severity", "information"}}}}}}};
    const std::string bridge = "/dev/" + disk.name() + ": Unknown USB bridge [0x152d:0x0578 (0x209)]";
    const json unopened = {{"smartctl", {{"exit_status", 2}, {"messages", {{{"string", bridge}, {"severity", "error"}}}}}}};
    struct Case {
        const char* what;
        json answer;
        std::string sentence, underlying;
    } cases[] = {
        {"asleep", asleep, unavailable + "the drive is asleep and has not been read yet", ""},
        {"not opened", unopened, unavailable + "smartctl could not open the drive", bridge},
    };
    size_t image = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setFakeSmartctlAnswer(h.helper.root(), 2, c.answer.dump());
        ASSERT_TRUE(disk.replug(image++)) << "another test took " << disk.name();
        const size_t before = lines(runs);
        for (int i = 0; i < 2; ++i) {  // the second is answered by the first's outcome
            auto r = ask(user.uid());
            ASSERT_TRUE(h.answered(r));
            EXPECT_TRUE(r[0].is_null()) << r[0];
            EXPECT_EQ(description(r[1]), c.sentence);
            if (c.underlying.empty()) {
                EXPECT_FALSE(r[1].contains("underlying")) << r[1];
            } else {
                EXPECT_EQ(r[1]["underlying"]["description"], c.underlying) << r[1];
            }
        }
        EXPECT_EQ(lines(runs), before + 1);
    }

    // A slow run: the same disk asked by the user again, as the health
    // window does, and by root meanwhile: everyone takes the one run.
    setFakeSmartctlAnswer(h.helper.root(), 0, kFakeSmartReport, 2);
    ASSERT_TRUE(disk.replug(0)) << "another test took " << disk.name();
    size_t before = lines(runs);
    std::vector<json> answers(6);
    std::vector<std::thread> callers;
    for (size_t i = 0; i < answers.size(); ++i)
        callers.emplace_back([&, i] { answers[i] = ask(i == 0 ? std::nullopt : std::optional<uid_t>(user.uid())); });
    for (auto& t : callers) t.join();
    for (const auto& a : answers) {
        ASSERT_TRUE(h.answered(a));
        EXPECT_EQ(code(a[1]), 0) << description(a[1]);
        EXPECT_EQ(dataJSON(a[0])["serial_number"], "BT-0001");
    }
    EXPECT_EQ(lines(runs), before + 1);

    // Another disk while the user's run goes on would be a second run: refused.
    ASSERT_TRUE(disk.replug(1)) << "another test took " << disk.name();
    before = lines(runs);
    json slow;
    std::thread slowCall([&] { slow = ask(user.uid()); });
    for (int i = 0; i < 1000 && lines(runs) == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto other = h.call(kSmart, json::array({h.volume.loopName()}), user.uid());
    slowCall.join();
    ASSERT_TRUE(h.answered(other));
    EXPECT_EQ(description(other[1]), "A SMART report you asked for is still being read; try again in a moment.");
    ASSERT_TRUE(h.answered(slow));
    EXPECT_EQ(code(slow[1]), 0) << description(slow[1]);
    EXPECT_EQ(lines(runs), before + 1);
}

}  // namespace
}  // namespace tr::testing
