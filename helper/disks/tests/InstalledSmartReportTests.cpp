// smartReportForDisk through the installed helper, with a logging stand-in
// for smartctl under the helper's root.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper/service/tests/ServiceTestSupport.hpp"
#include "tests/support/FakeSmartctl.hpp"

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

}  // namespace
}  // namespace tr::testing
