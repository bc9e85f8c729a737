/*
 * Keeps a thread-local pointer to the test of the innermost live CallerScope; scopes must end in
 * reverse order, on the thread that made them.
 */
#include "helper/runtime/CallerPresence.hpp"

#include <utility>

namespace tr::helper {

namespace {
thread_local const std::function<bool()>* tCallerGone = nullptr;
}  // namespace

CallerScope::CallerScope(std::function<bool()> gone) : saved_(tCallerGone), gone_(std::move(gone)) {
    // An empty test hides any outer caller until this scope ends.
    tCallerGone = gone_ ? &gone_ : nullptr;
}

CallerScope::~CallerScope() { tCallerGone = saved_; }

bool callerGone() { return tCallerGone && (*tCallerGone)(); }

std::function<bool()> currentCallerTest() { return tCallerGone ? *tCallerGone : std::function<bool()>(); }

std::function<bool()> cancelledOrCallerGone(const std::function<bool()>& isCancelled) {
    if (!tCallerGone) return isCancelled;
    if (!isCancelled) return *tCallerGone;
    // Copies both tests, so the result may outlive the scope.
    return [isCancelled, gone = *tCallerGone] { return gone() || isCancelled(); };
}

}  // namespace tr::helper
