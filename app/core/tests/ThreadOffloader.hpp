// Helper calls block on a thread of their own, as in the application, so a
// held reply does not hold the test.
#pragma once

#include <atomic>
#include <functional>

#include "app/core/helper/HelperCalls.hpp"
#include "shared/runtime/DispatchQueue.hpp"

namespace tr::app::testing {

class ThreadOffloader final : public Offloader {
public:
    void run(std::function<void()> work) override {
        ++inFlight;
        queue_->async([this, work = std::move(work)] {
            work();
            --inFlight;
        });
    }
    std::atomic<int> inFlight{0};

private:
    runtime::QueueRef queue_ = runtime::DispatchQueue::concurrent("tests.helpercalls");
};

}  // namespace tr::app::testing
