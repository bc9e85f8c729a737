// How soon the helper's memory goes back after a burst of comparisons that
// nobody reads: each user's 64 connections ask for two local comparisons of
// about 60 MiB, read nothing for 4 s and close. Per count of users, on two
// CPUs as the smallest machine (the helper and clients pinned with this
// program), it prints the helper's anonymous memory before, at most and
// after, and the time from the last client's exit until the memory is back
// within 64 MB of before, against the goal of 10 s. It exits 1 when any
// run missed the goal.
//   tr_unread_burst_memory_bench [--users 1,4,9] [--runs 1] [--wait-s 120]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "helper/service/tests/ServiceTestSupport.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TemporaryAccount.hpp"

namespace {

using namespace tr::testing;

constexpr std::chrono::seconds kGoal{10};

struct Options {
    std::vector<size_t> users{1, 4, 9};
    int runs = 1;
    std::chrono::seconds wait{120};
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--users") {
            o.users.clear();
            std::stringstream list(value);
            for (std::string n; std::getline(list, n, ',');) o.users.push_back(std::stoul(n));
        } else if (name == "--runs") {
            o.runs = std::stoi(value);
        } else if (name == "--wait-s") {
            o.wait = std::chrono::seconds(std::stol(value));
        } else {
            std::fprintf(stderr, "unknown option %s\n", name.c_str());
            std::exit(64);
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    const OnTwoCPUs twoCPUs;
    int status = 0;
    std::printf("%-6s %-11s %-10s %-10s %-14s %s\n", "users", "before MB", "peak MB", "after MB", "back after s",
                "goal 10 s");
    for (const size_t users : o.users)
        for (int run = 0; run < o.runs; ++run) {
            std::vector<std::unique_ptr<TemporaryAccount>> accounts;
            std::vector<uid_t> uids;
            for (size_t u = 0; u < users; ++u) {
                accounts.push_back(std::make_unique<TemporaryAccount>());
                uids.push_back(accounts.back()->uid());
            }
            // A helper of its own, so nothing one run left counts in the next.
            ServiceHarness h;
            makeReachableByOthers(h.volume.volume(), h.volume.directory());
            const auto arguments = largeLocalComparison(h.volume.volume());
            const auto burst = unreadComparisonBurst(h, uids, arguments, o.wait);
            if (!burst.clientError.empty()) {
                std::fprintf(stderr, "%s\n", burst.clientError.c_str());
                return 1;
            }
            const double seconds = std::chrono::duration<double>(burst.afterClose).count();
            std::printf("%-6zu %-11ld %-10ld %-10ld %-14s %s\n", users, burst.beforeKB / 1024, burst.peakKB / 1024,
                        burst.afterKB / 1024, burst.back ? std::to_string(seconds).substr(0, 5).c_str() : "not back",
                        burst.back && burst.afterClose <= kGoal ? "met" : "missed");
            std::fflush(stdout);
            // Memory that never comes back, or comes back past the goal,
            // fails the run: a smoke run that printed "missed" and passed
            // hid the helper working for callers that had gone.
            if (!burst.back || burst.afterClose > kGoal) status = 1;
        }
    return status;
}
