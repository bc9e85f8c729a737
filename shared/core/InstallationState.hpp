// Whether the installation a program runs from is still in place. Gone is
// final for the process: the application's own uninstall finished, or the
// installed application was removed by hand. From then on nothing writes
// the user's data or preferences folders, since any write would bring back
// what the uninstall removed. Read from any thread.
#pragma once

#include <atomic>
#include <string>

namespace tr {

class InstallationState {
public:
    // `installedProgram`: the installation's application executable, whose
    // absence means a removal by hand; empty: only markGone() ends it.
    explicit InstallationState(std::string installedProgram = {});
    // The application of the installation the running program belongs to.
    static InstallationState ofRunningProgram();

    bool isGone() const;
    void markGone() { gone_.store(true); }

private:
    std::string installedProgram_;
    mutable std::atomic<bool> gone_{false};
};

}  // namespace tr
