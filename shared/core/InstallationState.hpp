// Whether the installation a program runs from is still in place. Gone is
// final for the process: the application's own uninstall finished, or the
// installed application was removed by hand. From then on nothing writes
// the user's data or preferences folders, since any write would bring back
// what the uninstall removed. Read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace tr {

class InstallationState {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // A reinstall (`cmake --install`) unlinks the program before it writes
    // it anew: only a program still missing this long after it was first
    // found missing is a removal.
    static constexpr std::chrono::seconds kConfirmDelay{5};

    // `installedProgram`: the installation's application executable, whose
    // absence means a removal by hand; empty: only markGone() ends it.
    // `now` is the steady clock unless a test gives its own.
    explicit InstallationState(std::string installedProgram = {}, Clock now = {});
    // The application of the installation the running program belongs to.
    static InstallationState ofRunningProgram();

    // True while the program is missing, so nothing is written meanwhile;
    // final once it is still missing at a check kConfirmDelay after the
    // first miss, or after markGone(). A program that came back ends a miss.
    bool isGone() const;
    // Only the final answer: true once the removal is confirmed (or after
    // markGone()), never for a miss that may still be a reinstall. Checks
    // the program as isGone() does, so a caller asking again after
    // kConfirmDelay is what confirms a miss.
    bool isConfirmedGone() const;
    // The uninstall's own marker.
    void markGone() { gone_.store(true); }

private:
    std::string installedProgram_;
    Clock now_;
    mutable std::atomic<bool> gone_{false};
    // Steady-clock nanoseconds of the first check that found the program
    // missing; 0 while it is there.
    mutable std::atomic<int64_t> missingSince_{0};
};

}  // namespace tr
