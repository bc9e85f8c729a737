// Whether the caller that the current thread works for is still there to
// take the answer. The service frame names the caller around a read's work
// (any call behind a per-user gate); long work asks as it goes (the history
// store between its steps and while it waits for a reader, walks, encoders)
// and stops rather than compute an answer nobody will read. Threads that
// work for no such call (the helper's own work, changes that must run to
// their end) have no caller: for them the caller never goes.
#pragma once

#include <functional>

namespace tr::helper {

// Names the current thread's caller while it lives; the previous one comes
// back after. `gone` is asked from this thread only, often (every few
// thousand SQLite instructions): it must be cheap.
class CallerScope {
public:
    explicit CallerScope(std::function<bool()> gone);
    ~CallerScope();
    CallerScope(const CallerScope&) = delete;
    CallerScope& operator=(const CallerScope&) = delete;

private:
    const std::function<bool()>* saved_;
    std::function<bool()> gone_;
};

// True once the current thread's caller has gone; false with none.
bool callerGone();

// The current thread's caller test, to carry to work done for it on
// another thread (install it there with a CallerScope); empty with none.
std::function<bool()> currentCallerTest();

// `isCancelled` or the current thread's caller going, whichever says so
// first; `isCancelled` itself (possibly empty) when the thread has no caller.
std::function<bool()> cancelledOrCallerGone(const std::function<bool()>& isCancelled);

}  // namespace tr::helper
