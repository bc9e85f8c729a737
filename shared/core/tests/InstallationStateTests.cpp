#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "shared/core/InstallationState.hpp"
#include "tests/support/TempDir.hpp"

namespace tr {
namespace {

using std::chrono::seconds;

// A reinstall unlinks the program and writes it anew; only a program still
// missing a few seconds after the first miss is a removal. While it is
// missing nothing is written, but only a confirmed miss is a removal; the
// uninstall's own marker is final at once.
TEST(InstallationState, GoneOnlyWhenTheProgramStaysMissing) {
    struct Check {
        seconds at;          // since the start
        bool programThere;
        bool gone;           // what isGone() answers then
        bool confirmed;      // what isConfirmedGone() answers then
    };
    struct Case {
        const char* name;
        std::vector<Check> checks;
    };
    const auto confirm = InstallationState::kConfirmDelay;
    const Case cases[] = {
        {"installed", {{seconds(0), true, false, false}, {seconds(60), true, false, false}}},
        {"missing once during a reinstall, then back",
         {{seconds(0), false, true, false},
          {seconds(1), true, false, false},
          {confirm + seconds(10), true, false, false}}},
        {"missing again later counts from the new miss",
         {{seconds(0), false, true, false},
          {seconds(1), true, false, false},
          {confirm + seconds(1), false, true, false},
          {confirm + seconds(2), true, false, false}}},
        {"missing just short of the delay is no removal yet",
         {{seconds(0), false, true, false}, {confirm - seconds(1), false, true, false}, {confirm, true, false, false}}},
        {"missing at a second check a few seconds later",
         {{seconds(0), false, true, false}, {confirm, false, true, true}, {confirm + seconds(1), true, true, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const std::string program = dir.file("Tessarune");
        std::chrono::steady_clock::time_point now{seconds(1000)};
        const auto start = now;
        const InstallationState installation(program, [&] { return now; });
        for (const auto& check : c.checks) {
            now = start + check.at;
            if (check.programThere)
                std::ofstream(program) << "installed";
            else
                std::filesystem::remove(program);
            EXPECT_EQ(installation.isGone(), check.gone) << "at " << check.at.count() << " s";
            EXPECT_EQ(installation.isConfirmedGone(), check.confirmed) << "at " << check.at.count() << " s";
        }
    }
}

TEST(InstallationState, TheUninstallsMarkerIsFinalAtOnce) {
    testing::TempDir dir;
    const std::string program = dir.file("Tessarune");
    std::ofstream(program) << "installed";
    InstallationState installation(program);
    EXPECT_FALSE(installation.isGone());
    installation.markGone();
    EXPECT_TRUE(installation.isGone());
    EXPECT_TRUE(installation.isConfirmedGone());
    InstallationState unnamed;
    EXPECT_FALSE(unnamed.isGone());
    unnamed.markGone();
    EXPECT_TRUE(unnamed.isGone());
}

}  // namespace
}  // namespace tr
