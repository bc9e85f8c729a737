// A test program ends as the application does: work still on a queue (a
// preview's read, a change list's sort) must not outlive the process-wide
// objects it uses, so the end waits for it.
#include <chrono>

#include <gtest/gtest.h>

#include "app/core/helper/HelperCalls.hpp"

namespace {

class EndQueuedWork final : public ::testing::Environment {
public:
    void TearDown() override { EXPECT_TRUE(tr::app::waitForQueuedWork(std::chrono::seconds(30))); }
};

[[maybe_unused]] const auto* const kEndQueuedWork = ::testing::AddGlobalTestEnvironment(new EndQueuedWork);

}  // namespace
