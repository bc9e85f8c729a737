// Many connections at once against the installed helper: round trips of
// protocolVersionWithReply: and of a snapshot listing, over 1 to 256
// connections (one thread each), with throughput, p50/p99 latency and the
// helper's RSS, descriptors and threads before, during (peak) and after.
// The helper accepts only installed clients, so this program installs the
// build, names its own installed copy as a test client, starts the helper
// beside a btrfs volume and runs the load from that copy (--load).
//   tr_helper_connections_bench [--sizes 1,8,64,256] [--methods version,list] [--seconds 3]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/xpc/Connection.hpp"
#include "platform/xpc/Socket.hpp"
#include "shared/core/Paths.hpp"
#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/InstalledHelper.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* kVersion = "protocolVersionWithReply:";
constexpr const char* kList = "listSnapshotsOnVolume:includeSizes:forceSizeRefresh:reply:";
constexpr const char* kCreate = "createSnapshotOnVolume:label:reply:";
constexpr int kSnapshots = 10;

// Empty items are dropped: "1,,8" gives 1 and 8, and an empty text gives an empty list.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

// ---- load side: runs as the installed client ----

tr::xpc::Call callFor(const std::string& method, const std::string& volume, uint64_t id) {
    // The arguments follow the order in the method's name, so the two false values ask for a
    // listing without sizes and without a forced refresh. Any method other than "list" falls
    // through to the version call.
    if (method == "list") return {id, kList, json::array({volume, false, false})};
    return {id, kVersion, json::array()};
}

int load(const std::string& method, size_t connections, double seconds, const std::string& volume) {
    // All connections are opened before any thread starts, so connecting is not part of the
    // measured time, and one refused connection ends the run before any load.
    std::vector<std::unique_ptr<tr::xpc::Connection>> wires;
    for (size_t i = 0; i < connections; ++i) {
        auto fd = tr::xpc::connectUnix(tr::paths::helperSocket());
        if (!fd.ok()) {
            std::cerr << fd.error().description << "\n";
            return 1;
        }
        wires.push_back(std::make_unique<tr::xpc::Connection>(std::move(*fd)));
    }
    // One list per thread, sized up front. Each thread appends only to its own, so no lock is
    // needed; the lists are merged after the join.
    std::vector<std::vector<uint32_t>> latencies(connections);  // microseconds
    std::atomic<uint64_t> errors{0};
    std::atomic<bool> go{false};
    const auto duration = std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < connections; ++i)
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            // Each thread counts its time from the moment it sees go. The deadline is checked only
            // between calls, so a call begun just before it still runs to its reply.
            const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(duration);
            uint64_t id = 0;
            auto& wire = *wires[i];
            while (Clock::now() < end) {
                const auto start = Clock::now();
                if (!wire.send(callFor(method, volume, ++id)).ok()) {
                    ++errors;
                    return;
                }
                auto r = wire.receive(std::chrono::seconds(30));
                // The wait for the real reply goes on inside the same measurement, so time spent
                // on pushes counts towards the latency. Each receive gets a fresh 30 seconds.
                while (r.status == tr::xpc::ReceiveStatus::message && r.message.contains("event"))
                    r = wire.receive(std::chrono::seconds(30));  // pushes are not replies
                // With more than one value in the reply, the last is taken as the error: [x, null]
                // is a success, [x, "text"] a failure. A reply with a single value has no such
                // place and passes.
                if (r.status != tr::xpc::ReceiveStatus::message || !r.message.contains("reply") ||
                    (r.message["reply"].size() > 1 && !r.message["reply"].back().is_null())) {
                    // Only the first failure is printed, so that 256 connections failing together
                    // give one message. The thread then stops, so a connection adds at most one
                    // error.
                    if (errors++ == 0) std::cerr << "call failed: " << r.problem << " " << r.message.dump() << "\n";
                    return;
                }
                latencies[i].push_back(static_cast<uint32_t>(
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
            }
        });
    // Read before go is set, so no call can start ahead of the clock.
    const auto started = Clock::now();
    go = true;
    for (auto& t : threads) t.join();
    // The real elapsed time, not the seconds asked for, because the last calls may end after the
    // deadline; the rate divides by this.
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<uint32_t> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    // Takes the sorted value at q times the count, rounded down and held to the last index: of 200
    // values, p50 is index 100 and p99 index 198. Without values it gives 0.
    auto at = [&](double q) { return all.empty() ? 0u : all[std::min(all.size() - 1, size_t(q * all.size()))]; };
    // The parent reads this line back with sscanf, so the order and number of the five fields must
    // match there. Errors travel in the last field, not in the exit status.
    std::printf("%zu %.0f %u %u %llu\n", all.size(), all.size() / elapsed, at(0.50), at(0.99),
                static_cast<unsigned long long>(errors.load()));
    return 0;
}

// Runs in the installed copy, like load. It sends one request at a time and waits for its answer
// before the next, passing over pushes, so the snapshots are made one after another.
int prepare(const std::string& volume) {
    auto fd = tr::xpc::connectUnix(tr::paths::helperSocket());
    if (!fd.ok()) return 1;
    tr::xpc::Connection wire(std::move(*fd));
    for (int i = 0; i < kSnapshots; ++i) {
        if (!wire.send(tr::xpc::Call{uint64_t(i + 1), kCreate, json::array({volume, "bench"})}).ok()) return 1;
        for (;;) {
            auto r = wire.receive(std::chrono::seconds(60));
            if (r.status != tr::xpc::ReceiveStatus::message) return 1;
            if (r.message.contains("event")) continue;
            break;
        }
    }
    return 0;
}

// ---- set-up side ----

struct Sample {
    long rssKiB = 0;
    long fds = 0;
    long threads = 0;
};

// Reads the figures from /proc. If the process is gone, neither the file nor the directory opens
// and the fields stay 0.
Sample sample(pid_t pid) {
    Sample s;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The offset 6 is the length of "VmRSS:". atol skips the blanks after it and stops at the
        // unit, so "VmRSS:    5120 kB" gives 5120.
        if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::atol(line.c_str() + 6);
        if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
    }
    std::error_code ec;
    // The error_code forms end the count instead of throwing when the directory cannot be read.
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++s.fds;
    return s;
}

std::string selfPath() {
    char buf[PATH_MAX];
    // readlink does not terminate its result, so the string is built from the returned length. On
    // failure the path is empty.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string show(const Sample& s) {
    // Three longs of at most 20 characters, two blanks and the terminator make 63, so the text is
    // not cut.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%6ld %4ld %4ld", s.rssKiB, s.fds, s.threads);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // The same program plays three parts. The client parts are told apart by their first word and
    // argument count, and this must come before the option loop, which would reject them as
    // unknown. The order matches the runClient calls below.
    if (args.size() == 5 && args[0] == "--load")
        return load(args[1], std::strtoul(args[2].c_str(), nullptr, 10), std::atof(args[3].c_str()), args[4]);
    if (args.size() == 2 && args[0] == "--prepare") return prepare(args[1]);

    std::vector<std::string> sizes = {"1", "8", "64", "256"}, methods = {"version", "list"};
    std::string seconds = "3";
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--sizes") sizes = split(args[i + 1]);
        else if (args[i] == "--methods") methods = split(args[i + 1]);
        else if (args[i] == "--seconds") seconds = args[i + 1];
        else {
            std::cerr << "unknown option " << args[i] << "\n";
            return 64;
        }
    }
    // A build directory already set in the environment wins; the one compiled in is only the
    // fallback.
    if (!std::getenv("TESSARUNE_BUILD_DIR")) ::setenv("TESSARUNE_BUILD_DIR", TESSARUNE_BENCH_BUILD_DIR, 1);
    auto& build = tr::testing::InstalledBuild::shared();
    const std::string installed = build.addTestClient("cli", selfPath());
    tr::testing::BtrfsFixture volume;
    tr::testing::InstalledHelper helper;
    const std::string uuid = volume.subvolumeUUID();
    // Done once, before any sampling, so that every list run finds the same snapshots and making
    // them is not measured.
    if (auto r = helper.runClient({installed, "--prepare", uuid}); r.status != 0) {
        std::cerr << "could not make the snapshots to list\n" << helper.log();
        return 1;
    }
    std::printf("helper columns: RSS KiB, descriptors, threads; during = peak while the load runs\n");
    std::printf("%-8s %5s %9s %8s %8s %6s | %-20s | %-20s | %-20s\n", "method", "conns", "calls/s", "p50 us", "p99 us",
                "errors", "before", "during", "after");
    int status = 0;
    for (const auto& method : methods)
        for (const auto& size : sizes) {
            const Sample before = sample(helper.pid());
            std::atomic<bool> running{true};
            // Starts from the idle sample, so "during" cannot come out lower than "before", even
            // if the load ends before the sampler has run.
            Sample peak = before;
            // Only this thread touches peak until it is joined, so no lock is needed. It looks
            // about every 50 ms, so a shorter spike can be missed.
            std::thread sampler([&] {
                while (running.load()) {
                    const Sample s = sample(helper.pid());
                    peak.rssKiB = std::max(peak.rssKiB, s.rssKiB);
                    peak.fds = std::max(peak.fds, s.fds);
                    peak.threads = std::max(peak.threads, s.threads);
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            });
            // Blocks until the load client ends; the sampler covers just this time.
            auto r = helper.runClient({installed, "--load", method, size, seconds, uuid});
            running = false;
            // The join must come before peak is read for the table.
            sampler.join();
            std::this_thread::sleep_for(std::chrono::seconds(1));  // sessions end and are reaped
            const Sample after = sample(helper.pid());
            unsigned long long calls = 0, errors = 0;
            double rate = 0;
            unsigned p50 = 0, p99 = 0;
            // A run that failed, or whose output lacks any of the five numbers, gets no row; the
            // remaining combinations still run, and the exit status records the failure.
            if (r.status != 0 || std::sscanf(r.out.c_str(), "%llu %lf %u %u %llu", &calls, &rate, &p50, &p99, &errors) != 5) {
                std::cerr << "load run failed: " << r.err << r.out << "\n";
                status = 1;
                continue;
            }
            // Here the numbers are valid, so the row is still printed, but failed calls or none at
            // all make the whole benchmark exit with 1.
            if (errors > 0 || calls == 0) {
                std::cerr << r.err;
                status = 1;
            }
            std::printf("%-8s %5s %9.0f %8u %8u %6llu | %s | %s | %s\n", method.c_str(), size.c_str(), rate, p50, p99,
                        errors, show(before).c_str(), show(peak).c_str(), show(after).c_str());
            // Shows each row as soon as its run ends, even when the output goes to a file or pipe.
            std::fflush(stdout);
        }
    return status;
}
