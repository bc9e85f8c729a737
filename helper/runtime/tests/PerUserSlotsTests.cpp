// A user's slot is one at a time, and comes back however its holder ends.
#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

#include "helper/runtime/PerUserSlots.hpp"

namespace tr::helper {
namespace {

TEST(PerUserSlots, OnePerUserGivenBackByEveryEnd) {
    PerUserSlots slots;
    {
        auto first = slots.take(1000);
        ASSERT_TRUE(first.held());
        EXPECT_FALSE(slots.take(1000).held()) << "the same user meanwhile";
        // The temporary slot is given back at the end of this statement, so 1001 is free again
        // afterwards.
        EXPECT_TRUE(slots.take(1001).held()) << "another user";
        auto moved = std::move(first);
        EXPECT_FALSE(first.held());
        EXPECT_TRUE(moved.held());
        EXPECT_FALSE(slots.take(1000).held()) << "a move keeps the slot";
        // The slot for 1002 is taken first; the move assignment then gives back 1000, which moved
        // held until now.
        moved = slots.take(1002);
        EXPECT_TRUE(slots.take(1000).held()) << "the slot replaced by an assignment came back";
        EXPECT_FALSE(slots.take(1002).held());
    }
    EXPECT_TRUE(slots.take(1002).held()) << "given back at the end of its scope";
    try {
        auto held = slots.take(1000);
        // Unwinding destroys held before the handler runs, so the slot is already back when 1000
        // is asked for again.
        throw std::runtime_error("the work failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(slots.take(1000).held()) << "given back by a throw";
}

}  // namespace
}  // namespace tr::helper
