// The installed helper with a btrfs volume beside it, and a client that
// calls it. Shared by the service's installed tests.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/InstalledHelper.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::testing {

struct ServiceHarness {
    BtrfsFixture volume;
    InstalledHelper helper;

    std::string volumeUUID() const { return volume.subvolumeUUID(); }

    // Each call's reply array ("reply" of the frame) in order; a frame error
    // comes back as {"error": ...}. Pushes are left out.
    std::vector<nlohmann::json> calls(const std::vector<std::pair<std::string, nlohmann::json>>& calls,
                                      std::optional<uid_t> asUser = std::nullopt, const std::string& clientClass = "cli");
    nlohmann::json call(const std::string& method, nlohmann::json args, std::optional<uid_t> asUser = std::nullopt,
                        const std::string& clientClass = "cli");
    // The installed test client with these arguments, as printed.
    CommandResult runClient(const std::vector<std::string>& arguments, std::optional<uid_t> asUser = std::nullopt);
    // Replies and pushes ("event" frames) as printed, lingering after the calls.
    std::vector<nlohmann::json> callAndListen(const std::vector<std::pair<std::string, nlohmann::json>>& calls,
                                              int lingerMs);
    // The same, but returning as soon as a push named `event` arrives after
    // the last reply, or after `deadlineMs` if none does.
    std::vector<nlohmann::json> callAndAwait(const std::vector<std::pair<std::string, nlohmann::json>>& calls,
                                             const std::string& event, int deadlineMs);

    // Passes when `reply` is a reply array; otherwise fails naming what came
    // back instead (a closed connection, a frame error) with the helper's log.
    ::testing::AssertionResult answered(const nlohmann::json& reply) const;

    std::vector<nlohmann::json> activity() const;  // the activity log's records
    std::vector<std::string> snapshotNames();       // listed through the helper
    void createManualSnapshots(int count);
    size_t manualSnapshotCount();
    // Waits for the free-space push of the helper's next scheduler tick.
    void awaitTick();
};

// The installed test client with these arguments, run as `user` in the
// background until the object goes, when it is killed (its connections
// close with it). Its output is dropped.
class BackgroundClient {
public:
    BackgroundClient(ServiceHarness& h, const std::vector<std::string>& arguments, uid_t user);
    ~BackgroundClient();
    BackgroundClient(const BackgroundClient&) = delete;
    BackgroundClient& operator=(const BackgroundClient&) = delete;

private:
    pid_t pid_ = -1;
};

// The helper's own memory (anonymous pages: the database's mapped file
// pages are the page cache's) and its threads, sampled every 10 ms from
// construction on.
class AnonymousMemoryPeak {
public:
    explicit AnonymousMemoryPeak(pid_t pid)
        : status_("/proc/" + std::to_string(pid) + "/status"), startKB_(now().first), peakKB_(startKB_),
          sampler_([this] {
              while (!done_) {
                  const auto [kB, threads] = now();
                  peakKB_ = std::max(peakKB_.load(), kB);
                  peakThreads_ = std::max(peakThreads_.load(), threads);
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          }) {}
    ~AnonymousMemoryPeak() { stop(); }
    void stop() {
        done_ = true;
        if (sampler_.joinable()) sampler_.join();
    }
    long startKB() const { return startKB_; }
    long peakKB() const { return peakKB_; }
    long peakThreads() const { return peakThreads_; }

private:
    std::pair<long, long> now() const {
        std::ifstream in(status_);
        long kB = 0, threads = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("RssAnon:", 0) == 0) kB = std::stol(line.substr(8));
            if (line.rfind("Threads:", 0) == 0) threads = std::stol(line.substr(8));
        }
        return {kB, threads};
    }
    std::string status_;
    long startKB_;
    std::atomic<bool> done_{false};
    std::atomic<long> peakKB_;
    std::atomic<long> peakThreads_{0};
    std::thread sampler_;
};

// The helper's anonymous resident kB now (RssAnon), -1 when unread.
long anonymousResidentKB(pid_t pid);

// Runs this process, and the helper and clients it starts, on two of the
// CPUs it may use, as the smallest machine the suite runs on: how far the
// helper grows and how soon it shrinks depend on it.
class OnTwoCPUs {
public:
    OnTwoCPUs();
    ~OnTwoCPUs();
    OnTwoCPUs(const OnTwoCPUs&) = delete;
    OnTwoCPUs& operator=(const OnTwoCPUs&) = delete;

private:
    cpu_set_t saved_;
    bool restore_ = false;
};

// Two trees below `root` whose local comparison answers about 60 MiB from
// few files: added rows of long paths (14 folders of 250 bytes deep), so
// each comparison is quick and answers come faster than connections that do
// not read are closed. Returns the comparison's arguments.
inline constexpr int kLargeComparisonFiles = 12400;
nlohmann::json largeLocalComparison(const std::string& root);

// A burst of those comparisons left unread: each user's 64 connections ask
// for two, read nothing for 4 s and close. Then the helper's anonymous
// memory is read every 200 ms until it is back within 64 MB of before the
// burst, or `wait` has passed.
struct UnreadComparisonBurst {
    long beforeKB = 0;
    long peakKB = 0;
    long afterKB = 0;                     // the last reading
    std::chrono::milliseconds afterClose{0};  // from the last client's exit to that reading
    bool back = false;                    // within 64 MB of before
    std::string clientError;              // a client that failed, and its error output
};
UnreadComparisonBurst unreadComparisonBurst(ServiceHarness& h, const std::vector<uid_t>& users,
                                            const nlohmann::json& arguments, std::chrono::seconds wait);

std::string base64(const std::string& bytes);
std::string unbase64(const std::string& text);
// The decoded JSON of a data reply slot.
nlohmann::json dataJSON(const nlohmann::json& slot);
// The code and sentence of a reply's error slot: 0 and "" when it holds none.
int64_t code(const nlohmann::json& slot);
std::string description(const nlohmann::json& slot);

// Selectors most suites call.
inline constexpr const char* kCreate = "createSnapshotOnVolume:label:reply:";
inline constexpr const char* kList = "listSnapshotsOnVolume:includeSizes:forceSizeRefresh:reply:";

// writeFile after creating the missing parent folders.
void writeCreatingFolders(const std::string& path, const std::string& content);

// Lazily unmounts, newest first, what a test mounted.
struct MountSweep {
    std::vector<std::string> paths;
    ~MountSweep() {
        for (auto it = paths.rbegin(); it != paths.rend(); ++it) run({"umount", "-l", *it});
    }
};

}  // namespace tr::testing
