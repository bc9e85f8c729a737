/*
 * Runs interveningXIDs over a table of windows and compares whole vectors, so the order and the
 * number of duplicates count as well as the members.
 */
#include "helper/runtime/InterveningXIDs.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace tr::helper {
namespace {

TEST(InterveningXIDs, Window) {
    constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();
    constexpr uint64_t kHigh = uint64_t{1} << 63;
    struct Case {
        std::string name;
        std::vector<uint64_t> xids;
        uint64_t after, before;
        std::unordered_set<uint64_t> excluding;
        std::vector<uint64_t> expected;
    };
    // In the last case kHigh has its top bit set and would be negative if read as signed, so a
    // signed comparison with 1 would drop it; kTop is left out as the upper bound itself.
    const std::vector<Case> cases = {
        {"empty list", {}, 1, 100, {}, {}},
        {"bounds are strict", {10, 11, 19, 20}, 10, 20, {}, {11, 19}},
        {"no room between", {5, 6}, 5, 6, {}, {}},
        {"before below after", {5, 6, 7}, 7, 5, {}, {}},
        {"excluded left out", {12, 14, 16}, 10, 20, {14, 20}, {12, 16}},
        {"mixed order sorted", {18, 3, 15, 12, 40}, 10, 20, {}, {12, 15, 18}},
        {"duplicates kept", {15, 12, 15}, 10, 20, {}, {12, 15, 15}},
        {"unsigned compare", {kHigh, 0, kTop}, 1, kTop, {}, {kHigh}},
    };
    for (const auto& c : cases) EXPECT_EQ(interveningXIDs(c.xids, c.after, c.before, c.excluding), c.expected) << c.name;
}

}  // namespace
}  // namespace tr::helper
