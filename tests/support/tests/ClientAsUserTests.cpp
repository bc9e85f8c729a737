// A client run as a test account leaves nothing of that account behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/InstalledHelper.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TemporaryAccount.hpp"

using namespace tr::testing;

namespace {

// Qt's runtime folder for a user that has none: <tmp>/runtime-<user>, made
// by the first Qt program the account runs, in the temporary folder of the
// client (the machine's, since clients run with a cleared environment) or
// of the test.
TEST(ClientAsUser, QtProgramLeavesNoRuntimeFolder) {
    InstalledHelper helper(InstalledHelper::Options{.start = false});
    TemporaryAccount account;
    const char* tmp = std::getenv("TMPDIR");
    const std::vector<std::string> fallbacks = {"/tmp/runtime-" + account.name(),
                                                std::string(tmp && *tmp ? tmp : "/tmp") + "/runtime-" + account.name()};
    auto r = helper.runClient({TESSARUNE_RUNTIME_FOLDER_PROBE}, account.uid(), account.primaryGroup());
    std::vector<std::string> left;
    for (const auto& folder : fallbacks) {
        std::error_code ec;
        if (std::filesystem::exists(folder, ec)) left.push_back(folder);
        std::filesystem::remove_all(folder, ec);  // the test's own leftover, when the mend is missing
    }
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string runtime = outputField(r.out, "runtime");
    EXPECT_TRUE(left.empty()) << "left: " << left.front();
    struct stat st {};
    EXPECT_NE(::stat(runtime.c_str(), &st), 0) << runtime << " outlives the client";
}

}  // namespace
