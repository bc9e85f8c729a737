// The helper as it is installed: this build laid out by `cmake --install`
// in a temporary prefix (once per test process), and a helper process
// started from it as root under a temporary TESSARUNE_ROOT, with its
// standard error appended to the helper log under that root, as the service
// unit does. Tests of the service, the client and the CLI reuse it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TempDir.hpp"

namespace tr::testing {

class InstalledBuild {
public:
    // Installs on first use; fails the test (throws) when the install fails.
    static InstalledBuild& shared();

    const std::string& prefix() const { return prefix_; }
    std::string helperExecutable() const;

    // Copies an executable into <prefix>/libexec/tests/ (root, 0755) and
    // names it, with its client class ("gui", "cli", "finderSync"), in the
    // installation's root-owned test client list. Returns the installed path.
    std::string addTestClient(const std::string& clientClass, const std::string& sourcePath);
    // Places a copy of an executable at a path inside the prefix (for
    // clients at their fixed places, such as bin/trune), unless one exists.
    std::string placeExecutable(const std::string& relativePath, const std::string& sourcePath);

private:
    InstalledBuild();
    std::string testClientsFile() const;
    TempDir dir_;
    std::string prefix_;
};

class InstalledHelper {
public:
    struct Options {
        bool start = true;
        std::chrono::seconds readyTimeout{30};
        // The helper's debug lines (one per connection) in its log file, as
        // tests that wait for a connection read them.
        bool debugLog = true;
        // Added to the helper's environment ("NAME=value"), after the
        // test's own.
        std::vector<std::string> environment;
        // The folder the helper is started in; the test's own when empty.
        std::string workingDirectory;
    };
    InstalledHelper();
    explicit InstalledHelper(Options options);
    ~InstalledHelper();
    InstalledHelper(const InstalledHelper&) = delete;
    InstalledHelper& operator=(const InstalledHelper&) = delete;

    const std::string& root() const { return root_.path(); }
    const std::string& prefix() const { return InstalledBuild::shared().prefix(); }
    std::string socketPath() const;
    std::string logFile() const;
    std::string log() const;
    // A path below the root: under("/usr/local/bin").
    std::string under(const std::string& absolutePath) const { return root() + absolutePath; }

    // Starts the helper and waits until it reports ready (sd_notify) or
    // exits; throws when it does not become ready in time.
    void start();
    pid_t pid() const { return pid_; }
    // User and system time the helper has spent so far, all threads.
    double cpuSeconds() const;
    bool running() const { return pid_ > 0; }
    // The exit status once the process ended within `timeout` (or -signal).
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    // Ends the helper (SIGTERM, then SIGKILL) and reaps it.
    void stop();

    // Waits until the helper's background indexing has settled: no snapshot
    // waits in its history database and none is mounted for indexing, for a
    // few polls in a row. False when that did not happen within `timeout`.
    bool waitForHistoryIdle(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    // The (xid, state) rows of a volume in the history database, by XID.
    std::vector<std::pair<uint64_t, std::string>> historyRows(const std::string& volumeUUID) const;

    // Runs argv with TESSARUNE_ROOT set to the root, as root or, with
    // `asUser`, as that uid and gid without supplementary groups.
    // `input`, when given, is the client's standard input.
    CommandResult runClient(const std::vector<std::string>& argv, std::optional<uid_t> asUser = std::nullopt,
                            gid_t asGroup = 65534, const std::string& input = {}) const;

private:
    Options options_;
    TempDir root_;
    TempDir notify_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
};

}  // namespace tr::testing
