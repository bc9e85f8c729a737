// How long a user who reads now and then waits for a history reader beside
// users who keep the readers busy: each loading user keeps two reads going
// without a pause, each holding its reader a while (a search), and the rare
// user makes calls of a few reads each, about a second apart (file versions make
// three). Prints, per count of loading users, the rare user's call times
// (median, max) against its unloaded time, and how many other users' reads
// began while its reads waited.
//
//   tr_reader_waits_bench [--users 4,20] [--hold-ms 1000] [--calls 7] [--reads-per-call 3]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper/history/store/ReadingUser.hpp"
#include "helper/history/store/SnapshotHistoryStore.hpp"
#include "shared/core/Paths.hpp"

namespace {

using namespace std::chrono_literals;
using tr::history::ReadingUser;
using tr::history::ReadingUserScope;
using tr::history::SnapshotHistoryStore;
using Clock = std::chrono::steady_clock;

struct Options {
    std::vector<int> users{4, 20};
    std::chrono::milliseconds hold{1000};
    int calls = 7;
    int readsPerCall = 3;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--users") {
            o.users.clear();
            std::stringstream list(value);
            for (std::string n; std::getline(list, n, ',');) o.users.push_back(std::stoi(n));
        } else if (name == "--hold-ms") {
            o.hold = std::chrono::milliseconds(std::stol(value));
        } else if (name == "--calls") {
            o.calls = std::stoi(value);
        } else if (name == "--reads-per-call") {
            o.readsPerCall = std::stoi(value);
        } else {
            std::fprintf(stderr, "unknown option %s\n", name.c_str());
            std::exit(64);
        }
    }
    return o;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// One call of the rare user: its reads one after another.
double call(SnapshotHistoryStore& store, int reads, const std::atomic<int>& othersBegun, int& passedOver) {
    ReadingUserScope rare(ReadingUser{2000});
    const auto start = Clock::now();
    for (int r = 0; r < reads; ++r) {
        const int before = othersBegun;
        store.withConsistentRead(nullptr, [&](sqlite3*) { passedOver = std::max(passedOver, othersBegun - before); });
    }
    return seconds(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tr-reader-waits.XXXXXX";
    if (!::mkdtemp(pattern.data())) return 70;
    const std::string root = pattern;
    tr::paths::setRootForTesting(root);
    {
        auto store = SnapshotHistoryStore::openDatabase();
        std::atomic<int> othersBegun = 0;
        int ignored = 0;
        std::vector<double> unloaded;
        for (int i = 0; i < 3; ++i) unloaded.push_back(call(*store, o.readsPerCall, othersBegun, ignored));
        const double unloadedCall = *std::max_element(unloaded.begin(), unloaded.end());
        std::printf("hold %lld ms, %d reads a call; unloaded call %.1f ms\n", static_cast<long long>(o.hold.count()),
                    o.readsPerCall, unloadedCall * 1e3);
        std::printf("%-6s %-12s %-12s %-12s %-12s %s\n", "users", "median (s)", "max (s)", "goal median", "goal max",
                    "passed over (most a read)");
        for (const int users : o.users) {
            std::atomic<bool> stop = false;
            std::vector<std::thread> loading;
            for (int u = 0; u < users; ++u)
                for (int running = 0; running < 2; ++running)
                    loading.emplace_back([&, uid = uint32_t(3000 + u)] {
                        while (!stop) {
                            ReadingUserScope call(ReadingUser{uid});
                            store->withConsistentRead(nullptr, [&](sqlite3*) {
                                ++othersBegun;
                                std::this_thread::sleep_for(o.hold);
                            });
                        }
                    });
            // Every loading user served at least once, so that its use counts.
            std::this_thread::sleep_for(o.hold * users + 500ms);
            std::vector<double> took;
            int passedOver = 0;
            for (int i = 0; i < o.calls; ++i) {
                took.push_back(call(*store, o.readsPerCall, othersBegun, passedOver));
                // A second apart, at phases that differ against the holds:
                // a pause of a whole hold would meet the readers always
                // just as they come back, or always just after.
                std::this_thread::sleep_for(1s + o.hold * (i % 5) / 5);
            }
            stop = true;
            for (auto& t : loading) t.join();
            // Goals: the median within the unloaded call and a second; no
            // call longer than two loading reads and a second.
            const double m = median(took), longest = *std::max_element(took.begin(), took.end());
            const bool medianMet = m <= unloadedCall + 1.0;
            const bool maxMet = longest <= 2 * seconds(o.hold) + 1.0;
            std::printf("%-6d %-12.3f %-12.3f %-12s %-12s %d\n", users, m, longest, medianMet ? "met" : "missed",
                        maxMet ? "met" : "missed", passedOver);
        }
    }
    std::error_code ignoredError;
    std::filesystem::remove_all(root, ignoredError);
    return 0;
}
