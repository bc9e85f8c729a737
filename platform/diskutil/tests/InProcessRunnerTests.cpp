#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/diskutil/InProcessRunner.hpp"
#include "shared/runtime/BoundedProcessRunner.hpp"
#include "tests/support/BtrfsFixture.hpp"

namespace tr::diskutil {
namespace {

std::string builtDiskutil() {
    const char* build = std::getenv("TESSARUNE_BUILD_DIR");
    return std::string(build ? build : ".") + "/platform/diskutil/diskutil";
}

// What the inventory asks our diskutil, answered in this process, is what
// the program prints: the same status and the same bytes.
TEST(DiskutilInProcess, AnswersLikeTheProgram) {
    testing::BtrfsFixture fs;
    const std::string program = builtDiskutil();
    auto inProcess = inProcessRunner(program);
    const std::vector<std::vector<std::string>> cases = {
        {"apfs", "list", "-plist"},
        {"info", "-plist", fs.loopName()},
        {"info", "-plist", fs.volume()},
        {"info", "-plist", "/dev/" + fs.loopName()},
        {"info", "-plist", "no-such-disk"},
        {"info", "-plist"},
    };
    for (auto& args : cases) {
        SCOPED_TRACE(args.back());
        // Other tests mount and unmount meanwhile: the answers must agree in
        // one attempt where the program gave the same answer before and after.
        bool agreed = false;
        runtime::BoundedProcessRunner::Output after;
        decltype(inProcess(program, args, 15, 8 << 20)) here{};
        for (int attempt = 0; attempt < 200 && !agreed; ++attempt) {
            auto before = runtime::BoundedProcessRunner::run(program, args, std::string(), 15, 8 << 20);
            here = inProcess(program, args, 15, 8 << 20);
            after = runtime::BoundedProcessRunner::run(program, args, std::string(), 15, 8 << 20);
            agreed = before.status == after.status && before.stdoutData == after.stdoutData &&
                     here.status == after.status && here.standardOutput == after.stdoutData;
        }
        EXPECT_TRUE(agreed);
        EXPECT_EQ(here.status, after.status);
        EXPECT_EQ(here.standardOutput, after.stdoutData);
    }
    // Answered here, not by a child: with no program at that path the
    // reading sub-commands still answer (a mount that other tests remove
    // meanwhile may fail one attempt, as it would fail the program).
    const std::string absent = "/nonexistent/libexec/diskutil";
    auto noChild = inProcessRunner(absent);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"apfs", "list", "-plist"},
                                                 std::vector<std::string>{"info", "-plist", fs.volume()}}) {
        auto r = noChild(absent, args, 15, 8 << 20);
        for (int attempt = 0; r.status != 0 && attempt < 20; ++attempt) r = noChild(absent, args, 15, 8 << 20);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.standardOutput.rfind("bplist00", 0), 0u) << args[0];
    }
    // The child's output cap holds here too.
    auto capped = inProcess(program, {"apfs", "list", "-plist"}, 15, 8);
    EXPECT_EQ(capped.status, runtime::BoundedProcessRunner::kOutputLimitExceeded);
}

}  // namespace
}  // namespace tr::diskutil
