// A client run as a test account, or as root with a cleared environment,
// leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/InstalledHelper.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TemporaryAccount.hpp"

using namespace tr::testing;

namespace {

// Qt's runtime folder for a user that has none: <tmp>/runtime-<user>, made
// by the first Qt program the user runs, in the temporary folder of the
// client (the machine's, since clients run with a cleared environment) or
// of the test. The client runs a copy in the run's folder: the build tree
// may lie where no other user can pass (a checkout in root's home).
TEST(ClientAsUser, QtProgramLeavesNoRuntimeFolder) {
    InstalledHelper helper(InstalledHelper::Options{.start = false});
    TempDir programs("runtime-probe");
    const std::string probe = programs.file("probe");
    std::filesystem::copy_file(TESSARUNE_RUNTIME_FOLDER_PROBE, probe);
    ASSERT_EQ(::chmod(probe.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(programs.path().c_str(), 0755), 0);
    const char* tmp = std::getenv("TMPDIR");
    for (bool asRoot : {false, true}) {
        SCOPED_TRACE(asRoot ? "root" : "test account");
        std::optional<TemporaryAccount> account;
        if (!asRoot) account.emplace();
        const std::string name = asRoot ? "root" : account->name();
        const std::vector<std::string> fallbacks = {"/tmp/runtime-" + name,
                                                    std::string(tmp && *tmp ? tmp : "/tmp") + "/runtime-" + name};
        std::vector<std::string> leftBefore;
        for (const auto& folder : fallbacks)
            if (std::error_code ec; std::filesystem::exists(folder, ec)) leftBefore.push_back(folder);
        auto r = asRoot ? helper.runClient({probe}) : helper.runClient({probe}, account->uid(), account->primaryGroup());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string runtime = outputField(r.out, "runtime");
        // Root's fallback in the run's folder is made before the run; one in
        // the machine's /tmp is this client's when it was not there before.
        std::vector<std::string> left;
        for (const auto& folder : fallbacks) {
            std::error_code ec;
            if (!std::filesystem::exists(folder, ec) ||
                std::find(leftBefore.begin(), leftBefore.end(), folder) != leftBefore.end())
                continue;
            left.push_back(folder);
            std::filesystem::remove_all(folder, ec);  // the test's own leftover, when the mend is missing
        }
        EXPECT_TRUE(left.empty()) << "left: " << left.front();
        EXPECT_EQ(std::find(fallbacks.begin(), fallbacks.end(), runtime), fallbacks.end()) << runtime;
        struct stat st {};
        EXPECT_NE(::stat(runtime.c_str(), &st), 0) << runtime << " outlives the client";
    }
}

}  // namespace
