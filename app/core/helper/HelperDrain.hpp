// Before an installing relaunch: asks the helper to quit, then waits for
// that very process to end (its pidfd, tested every 2 s) for at most 80 s.
// A helper that cannot be reached or refuses lets the installation go on
// at once; one that outlasts the wait is logged and the installation goes
// on all the same. The relaunch is postponed, never cancelled.
#pragma once

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <string>

#include "app/core/helper/HelperEndpoint.hpp"
#include "shared/runtime/Clock.hpp"

namespace tr::app {

class HelperDrain {
public:
    static constexpr std::chrono::seconds kPollInterval{2};
    static constexpr std::chrono::seconds kLongestWait{80};
    static constexpr const char* kTimeoutLine =
        "Tessarune update: helper drain did not finish within 80s; proceeding with install";

    struct Dependencies {
        HelperEndpoint& helper;
        runtime::Clock& clock;
        std::function<void(const std::string&)> log;  // empty: the unified log
    };

    // Calls `continuation` once, on the GUI thread, while `context` lives.
    static void run(Dependencies deps, QObject* context, std::function<void()> continuation);
};

}  // namespace tr::app
