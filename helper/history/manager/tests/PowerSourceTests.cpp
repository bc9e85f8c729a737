// The power rule over a fake power-supply tree: only a battery that powers
// the machine can put it on battery, and mains or USB power wins.
#include <gtest/gtest.h>

#include <filesystem>

#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/stores/tests/StoreTestSupport.hpp"
#include "shared/core/Paths.hpp"

namespace tr::history::testing {
namespace {

// Each case builds a tree of supply folders under the test's own state root and then asks the
// static isOnACPower, so no manager and no btrfs volume is needed.
class PowerSource : public stores::testing::StateRootTest {};

TEST_F(PowerSource, OnlyAMachineBatteryWithoutExternalPowerCountsAsBattery) {
    // An empty online or scope means the file is not written at all, which is different from a
    // file with an empty line.
    struct Supply {
        std::string name, type, online, scope;
    };
    struct Case {
        const char* name;
        std::vector<Supply> supplies;
        bool ac;
    };
    // Only the third case gives battery: BAT0 has scope System and AC reads 0. In the last case
    // the sole battery has scope Device, so the answer stays AC.
    const std::vector<Case> cases = {
        {"no supplies", {}, true},
        {"mains online", {{"BAT0", "Battery", "", ""}, {"AC", "Mains", "1", ""}}, true},
        {"battery, mains offline", {{"BAT0", "Battery", "", "System"}, {"AC", "Mains", "0", ""}}, false},
        {"battery, USB online", {{"BAT0", "Battery", "", ""}, {"ucsi", "USB", "1", ""}}, true},
        {"only a device battery", {{"hidpp_battery_0", "Battery", "1", "Device"}}, true},
    };
    const std::string dir = paths::powerSupplyDirectory();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the last case's supplies; a left-over AC with online 1 would turn the battery
        // case into AC.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        for (const auto& s : c.supplies) {
            std::filesystem::create_directories(dir + "/" + s.name);
            tr::testing::writeFile(dir + "/" + s.name + "/type", s.type + "\n");
            if (!s.online.empty()) tr::testing::writeFile(dir + "/" + s.name + "/online", s.online + "\n");
            if (!s.scope.empty()) tr::testing::writeFile(dir + "/" + s.name + "/scope", s.scope + "\n");
        }
        EXPECT_EQ(SnapshotHistoryManager::isOnACPower(), c.ac);
    }
    // Here the directory itself is missing, while in "no supplies" it exists and is empty.
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(SnapshotHistoryManager::isOnACPower()) << "an unreadable tree counts as AC";
}

}  // namespace
}  // namespace tr::history::testing
