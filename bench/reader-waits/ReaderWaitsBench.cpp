// How long a user who reads now and then waits for a history reader beside
// users who keep the readers busy, and how much others get done beside
// users whose calls work between and after their reads.
//
// Loading rows: each loading user keeps two calls going without a pause,
// each of `--loading-reads` reads holding its reader `--hold-ms` (give or
// take `--hold-spread-ms`: entry searches), read in slices of `--slice-ms`
// as the helper reads a long search (0: in one read); or, with
// `--search-names N`, each call an entry search in slices over a folder of
// N names the searching user may not see (in one read with `--slice-ms 0`);
// with `--all-versions 1` a search over every version of them instead, in
// one read, the names in the first snapshot or, with `--names-changed 1`,
// added by the second (change rows).
// The rare user makes calls of a
// few reads each, about a second apart (a user's file versions make two:
// UserShares.EachHistoryCallOfAUserTakesFewReaders). Prints,
// per row, the rare user's call times (median, max) against its unloaded
// time, and how many other users' reads began while one of its reads
// waited. A row "N in turn" spreads the loading calls over N uids in turn.
//
// Burst rows: `--burst-users` users who had not read before each begin two
// calls at once (a burst's start, no warm-up); the rare user's call comes
// `--burst-after-ms` later. `--bursts` such starts a row, each with users
// of its own. Prints the rare call's times and how many loading reads
// waited when it came.
//
// Working rows: `--workers` users whose calls do `--work-ms` of work
// between their three reads and after the last, beside two users looping
// one-read calls for 3 s: how many of those calls are served, against the
// same two users alone.
//
//   tr_reader_waits_bench [--users 4,20] [--in-turn 20] [--hold-ms 1000] [--hold-spread-ms 0]
//                         [--slice-ms 150] [--search-names 0] [--search-query file]
//                         [--all-versions 0] [--names-changed 0]
//                         [--loading-reads 1] [--calls 7] [--reads-per-call 2] [--rare-work-ms 5]
//                         [--workers 1,3]
//                         [--work-ms 80] [--served-seconds 3] [--warm-serves 4]
//                         [--burst-users 20] [--burst-after-ms 5000] [--bursts 3]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench/support/NumberList.hpp"
#include "helper/history/store/ReadingUser.hpp"
#include "helper/history/store/SnapshotHistoryStore.hpp"
#include "shared/core/Date.hpp"
#include "shared/core/Paths.hpp"

namespace {

using namespace std::chrono_literals;
using tr::history::ReadingUser;
using tr::history::ReadingUserScope;
using tr::history::SnapshotHistoryStore;
using Clock = std::chrono::steady_clock;

struct Options {
    std::vector<int> users{4, 20};
    std::vector<int> inTurn{20};
    std::chrono::milliseconds hold{1000};
    std::chrono::milliseconds holdSpread{0};
    std::chrono::milliseconds slice{150};
    int searchNames = 0;
    std::string searchQuery = "file";
    // Searches over every version instead of entry searches.
    bool allVersions = false;
    // The closed folder's names come in a later snapshot, as changes.
    bool namesChanged = false;
    int loadingReads = 1;
    int calls = 7;
    int readsPerCall = 2;
    // Between two reads of a rare call: a user's file versions look at the
    // live tree and ask the kernel as the user there.
    std::chrono::milliseconds rareWork{5};
    std::vector<int> workers{1, 3};
    std::chrono::milliseconds work{80};
    double servedSeconds = 3;
    int warmServes = 4;
    std::vector<int> burstUsers{20};
    std::chrono::milliseconds burstAfter{5000};
    int bursts = 3;
};

using tr::bench::listOf;

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--users") {
            o.users = listOf(value);
        } else if (name == "--in-turn") {
            o.inTurn = listOf(value);
        } else if (name == "--hold-ms") {
            o.hold = std::chrono::milliseconds(std::stol(value));
        } else if (name == "--hold-spread-ms") {
            o.holdSpread = std::chrono::milliseconds(std::stol(value));
        } else if (name == "--slice-ms") {
            o.slice = std::chrono::milliseconds(std::stol(value));
        } else if (name == "--search-query") {
            o.searchQuery = value;
        } else if (name == "--all-versions") {
            o.allVersions = value != "0";
        } else if (name == "--names-changed") {
            o.namesChanged = value != "0";
        } else if (name == "--search-names") {
            o.searchNames = std::stoi(value);
        } else if (name == "--loading-reads") {
            o.loadingReads = std::stoi(value);
        } else if (name == "--calls") {
            o.calls = std::stoi(value);
        } else if (name == "--reads-per-call") {
            o.readsPerCall = std::stoi(value);
        } else if (name == "--workers") {
            o.workers = listOf(value);
        } else if (name == "--rare-work-ms") {
            o.rareWork = std::chrono::milliseconds(std::stol(value));
        } else if (name == "--work-ms") {
            o.work = std::chrono::milliseconds(std::stol(value));
        } else if (name == "--warm-serves") {
            o.warmServes = std::stoi(value);
        } else if (name == "--served-seconds") {
            o.servedSeconds = std::stod(value);
        } else if (name == "--burst-users") {
            o.burstUsers = listOf(value);
        } else if (name == "--burst-after-ms") {
            o.burstAfter = std::chrono::milliseconds(std::stol(value));
        } else if (name == "--bursts") {
            o.bursts = std::stoi(value);
        } else {
            std::fprintf(stderr, "unknown option %s\n", name.c_str());
            std::exit(64);
        }
    }
    // Entry searches and the listing read the first snapshot, which then
    // holds none of the folder's names.
    if (o.namesChanged && !o.allVersions) {
        std::fprintf(stderr, "--names-changed needs --all-versions 1\n");
        std::exit(64);
    }
    return o;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// One call of the rare user: its reads one after another.
double call(SnapshotHistoryStore& store, int reads, std::chrono::milliseconds work, const std::atomic<int>& othersBegun,
            int& passedOver) {
    ReadingUserScope rare(ReadingUser{2000});
    const auto start = Clock::now();
    for (int r = 0; r < reads; ++r) {
        // The reader given back goes on meanwhile: the next read waits again.
        if (r > 0) std::this_thread::sleep_for(work);
        const int before = othersBegun;
        store.withConsistentRead(nullptr, [&](sqlite3*) { passedOver = std::max(passedOver, othersBegun - before); });
    }
    return seconds(Clock::now() - start);
}

constexpr const char* kVolume = "0f3c2a9e-5b1d-4c7a-9e2f-1a2b3c4d5e6f";
constexpr uint64_t kSearchXID = 10;

// A folder of `names` files that the searching users may not see, beside
// one of theirs, as root's closed folder beside a user's own.
void indexSearchFixture(SnapshotHistoryStore& store, int names, bool changed) {
    using tr::SnapshotIndex::Entry;
    using tr::SnapshotIndex::EntryType;
    std::vector<Entry> entries{Entry{EntryType::directory, "/", 2, 1, 0, 1000, 7, 0},
                               Entry{EntryType::directory, "/closed", 3, 2, 0, 1000, 7, 0},
                               Entry{EntryType::directory, "/mine", 4, 2, 0, 1000, 7, 0}};
    for (int i = 0; i < 20; ++i)
        entries.push_back(Entry{EntryType::file, fmt::format("/mine/file{:02}", i), uint64_t(names + 10 + i), 4, 1, 1000, 7, 3});
    const auto closedNames = [&] {
        for (int i = 0; i < names; ++i)
            entries.push_back(Entry{EntryType::file, fmt::format("/closed/file{:06}", i), uint64_t(10 + i), 3, 1, 1000, 7, 3});
    };
    if (!changed) closedNames();
    store.registerPendingSnapshot(kVolume, kSearchXID, "s", tr::Date::fromUnix(1));
    store.writeBaseline(kVolume, kSearchXID, entries);
    if (!changed) return;
    // The folder filled after the first snapshot: its names are change rows.
    closedNames();
    store.registerPendingSnapshot(kVolume, kSearchXID + 1, "s", tr::Date::fromUnix(2));
    tr::SnapshotIndex::ShardedEntries scanned;
    for (const auto& e : entries) scanned.insert(e);
    const auto delta = store.headChanges(kVolume, scanned);
    store.commitSnapshotDelta(kVolume, SnapshotHistoryStore::StoredSnapshot{kSearchXID + 1, "s", {}, "pending"},
                              kSearchXID, delta);
}

// One user's search over every version of the fixture, as the helper judges
// it for a user who may not see the closed folder: one read, as the helper
// reads it (`--slice-ms` does not apply).
void allVersionsSearch(SnapshotHistoryStore& store, const std::string& query, const std::function<void()>& onRead) {
    bool met = false;
    SnapshotHistoryStore::SearchFilter filter;
    filter.mostRows = 20000;
    filter.keep = [&](const std::vector<SnapshotHistoryStore::HistoryItem>& items) {
        onRead();
        std::vector<bool> kept;
        for (const auto& i : items) {
            const bool closed = i.entry.path.starts_with("/closed/");
            met = met || closed;
            kept.push_back(!closed);
        }
        return kept;
    };
    filter.closedFolders = [&] { return met ? std::vector<std::string>{"/closed"} : std::vector<std::string>{}; };
    filter.hidesTree = [](const std::string& folder) { return folder == "/closed"; };
    (void)store.withConsistentRead(nullptr, [&](sqlite3* c) {
        return store.searchAllVersions(c, kVolume, query, 2000, nullptr, &filter);
    });
}

// One user's entry search over the fixture: the matches in the closed folder
// judged unseen, and the folder, once met, left out unjudged.
void entrySearch(SnapshotHistoryStore& store, const std::string& query, bool sliced,
                 const std::function<void()>& onRead) {
    bool met = false;
    const SnapshotHistoryStore::EntryFilter keep = [&](const std::vector<std::string_view>& paths) {
        onRead();
        std::vector<bool> kept;
        for (auto p : paths) {
            const bool closed = p.starts_with("/closed/");
            met = met || closed;
            kept.push_back(!closed);
        }
        return kept;
    };
    const SnapshotHistoryStore::HiddenTrees trees = [&] {
        return met ? std::vector<std::string>{"/closed"} : std::vector<std::string>{};
    };
    if (sliced) {
        (void)store.searchEntriesInSlices(kVolume, kSearchXID, query, 5000, &keep, &trees);
        return;
    }
    (void)store.withConsistentRead(nullptr, [&](sqlite3* c) {
        return store.searchEntries(c, kVolume, kSearchXID, query, 5000, &keep, &trees);
    });
}

// One loading read: held `hold` in slices of `slice` (0: one read), or an
// entry search; `onRead` at the beginning of each read.
void loadingRead(SnapshotHistoryStore& store, const Options& o, std::chrono::milliseconds hold,
                 const std::function<void()>& onRead) {
    if (o.searchNames > 0 && o.allVersions)
        return allVersionsSearch(store, o.searchQuery, onRead);
    if (o.searchNames > 0) return entrySearch(store, o.searchQuery, o.slice.count() > 0, onRead);
    if (o.slice.count() <= 0) {
        store.withConsistentRead(nullptr, [&](sqlite3*) {
            onRead();
            std::this_thread::sleep_for(hold);
        });
        return;
    }
    auto left = hold;
    store.readInSlices(nullptr, [&](sqlite3*) {
        onRead();
        const auto now = std::min(left, o.slice);
        std::this_thread::sleep_for(now);
        left -= now;
        return left.count() > 0;
    });
}

// Loading users: `users` of them, two calls each going at once; with
// `inTurn`, each call is made by the next of the users in turn instead.
void loadingRow(SnapshotHistoryStore& store, const Options& o, int users, bool inTurn, double unloadedCall,
                double loadingReadSeconds) {
    std::atomic<bool> stop = false;
    std::atomic<int> othersBegun = 0;
    std::atomic<uint32_t> nextInTurn = 0;
    std::vector<std::atomic<int>> servedOf(static_cast<size_t>(users));
    std::vector<std::thread> loading;
    for (int u = 0; u < users; ++u)
        for (int running = 0; running < 2; ++running)
            loading.emplace_back([&, u, running] {
                std::mt19937 random(static_cast<uint32_t>(u * 2 + running));
                std::uniform_int_distribution<long> spread(-o.holdSpread.count(), o.holdSpread.count());
                while (!stop) {
                    const uint32_t uid = 3000 + (inTurn ? nextInTurn++ % uint32_t(users) : uint32_t(u));
                    ReadingUserScope call(ReadingUser{uid});
                    for (int r = 0; r < o.loadingReads && !stop; ++r) {
                        bool first = true;
                        loadingRead(store, o, o.hold + std::chrono::milliseconds(spread(random)), [&] {
                            ++othersBegun;
                            if (std::exchange(first, false)) ++servedOf[uid - 3000];
                        });
                    }
                }
            });
    // Every loading user served four times (each of its two calls going
    // twice), so that its use counts and the waits it met count: a user who
    // never had a reader rightly goes first. Its calls waiting since it began
    // are no longer the rare user's neighbours, and the use looks back about
    // half a minute.
    const auto warmedBy = Clock::now() + 300s;
    while (Clock::now() < warmedBy &&
           std::any_of(servedOf.begin(), servedOf.end(), [&](const auto& n) { return n < o.warmServes * o.loadingReads; }))
        std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(std::chrono::duration<double>(loadingReadSeconds));
    std::vector<double> took;
    int passedOver = 0;
    for (int i = 0; i < o.calls; ++i) {
        took.push_back(call(store, o.readsPerCall, o.rareWork, othersBegun, passedOver));
        // A second apart, at phases that differ against the holds: a pause
        // of a whole hold would meet the readers always just as they come
        // back, or always just after.
        std::this_thread::sleep_for(1s + std::chrono::duration<double>(loadingReadSeconds) * (i % 5) / 5);
    }
    stop = true;
    for (auto& t : loading) t.join();
    // Goals: the median within the unloaded call and a second; no call
    // longer than two loading reads and a second.
    const double m = median(took), longest = *std::max_element(took.begin(), took.end());
    const bool medianMet = m <= unloadedCall + 1.0;
    const bool maxMet = longest <= 2 * loadingReadSeconds + 1.0;
    const std::string row = std::to_string(users) + (inTurn ? " in turn" : "");
    std::printf("%-11s %-12.3f %-12.3f %-12s %-12s %d\n", row.c_str(), m, longest, medianMet ? "met" : "missed",
                maxMet ? "met" : "missed", passedOver);
}

// Users who had not read before begin two calls each at once; the rare
// user's call comes `--burst-after-ms` later. Each start has users of its
// own (from `firstUID`), so no use of an earlier row puts them back.
void burstRow(SnapshotHistoryStore& store, const Options& o, int users, uint32_t firstUID) {
    std::vector<double> took;
    int passedOver = 0;
    std::vector<int> waitingWhenItCame;
    for (int b = 0; b < o.bursts; ++b) {
        std::atomic<bool> stop = false;
        // Slices begun, and loading reads asked for and begun.
        std::atomic<int> othersBegun = 0, issued = 0, readsBegun = 0;
        const uint32_t base = firstUID + uint32_t(b * users);
        std::vector<std::thread> loading;
        for (int u = 0; u < users; ++u)
            for (int running = 0; running < 2; ++running)
                loading.emplace_back([&, u] {
                    while (!stop) {
                        ReadingUserScope call(ReadingUser{base + uint32_t(u)});
                        for (int r = 0; r < o.loadingReads && !stop; ++r) {
                            ++issued;
                            bool first = true;
                            loadingRead(store, o, o.hold, [&] {
                                ++othersBegun;
                                if (std::exchange(first, false)) ++readsBegun;
                            });
                        }
                    }
                });
        std::this_thread::sleep_for(o.burstAfter);
        waitingWhenItCame.push_back(issued - readsBegun);
        took.push_back(call(store, o.readsPerCall, o.rareWork, othersBegun, passedOver));
        stop = true;
        for (auto& t : loading) t.join();
    }
    std::sort(waitingWhenItCame.begin(), waitingWhenItCame.end());
    std::printf("%-11s %-12.3f %-12.3f %-12.3f %-26s %d\n", (std::to_string(users) + " burst").c_str(), median(took),
                *std::min_element(took.begin(), took.end()), *std::max_element(took.begin(), took.end()),
                fmt::format("{}-{}", waitingWhenItCame.front(), waitingWhenItCame.back()).c_str(), passedOver);
}

struct Served {
    int calls = 0;
    double medianSeconds = 0;
};

// Two users loop one-read calls beside `workers` users whose calls work
// between and after their reads.
Served servedBeside(SnapshotHistoryStore& store, const Options& o, int workers) {
    std::atomic<bool> stop = false;
    std::vector<std::thread> working;
    for (int w = 0; w < workers; ++w)
        working.emplace_back([&, uid = uint32_t(4000 + w)] {
            while (!stop) {
                ReadingUserScope call(ReadingUser{uid});
                for (int r = 0; r < 3 && !stop; ++r) {
                    store.withConsistentRead(nullptr, [](sqlite3*) {});
                    std::this_thread::sleep_for(o.work);
                }
            }
        });
    std::mutex lock;
    std::vector<double> took;
    std::vector<std::thread> others;
    const auto end = Clock::now() + std::chrono::duration<double>(o.servedSeconds);
    for (uint32_t uid : {5000u, 5001u})
        others.emplace_back([&, uid] {
            std::vector<double> mine;
            while (Clock::now() < end) {
                const auto start = Clock::now();
                ReadingUserScope call(ReadingUser{uid});
                store.withConsistentRead(nullptr, [](sqlite3*) {});
                mine.push_back(seconds(Clock::now() - start));
            }
            std::lock_guard g(lock);
            took.insert(took.end(), mine.begin(), mine.end());
        });
    for (auto& t : others) t.join();
    stop = true;
    for (auto& t : working) t.join();
    return Served{static_cast<int>(took.size()), median(took)};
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
        const std::atomic<int> noneBegun = 0;
        int ignored = 0;
        std::vector<double> unloaded;
        for (int i = 0; i < 3; ++i) unloaded.push_back(call(*store, o.readsPerCall, o.rareWork, noneBegun, ignored));
        const double unloadedCall = *std::max_element(unloaded.begin(), unloaded.end());
        // The longest loading read: a hold, or the longest of three searches alone.
        double loadingReadSeconds = seconds(o.hold + o.holdSpread);
        if (o.searchNames > 0 && (!o.users.empty() || !o.inTurn.empty() || !o.burstUsers.empty())) {
            indexSearchFixture(*store, o.searchNames, o.namesChanged);
            loadingReadSeconds = 0;
            for (int i = 0; i < 3; ++i) {
                const auto start = Clock::now();
                loadingRead(*store, o, o.hold, [] {});
                loadingReadSeconds = std::max(loadingReadSeconds, seconds(Clock::now() - start));
            }
            // The folder's listing alone, whole and in slices.
            const auto whole = Clock::now();
            (void)store->withConsistentRead(
                nullptr, [&](sqlite3* c) { return store->childEntries(c, kVolume, kSearchXID, "/closed"); });
            const auto sliced = Clock::now();
            (void)store->childEntriesInSlices(kVolume, kSearchXID, "/closed");
            std::printf("listing of the folder alone: whole %.3f s, in slices %.3f s\n", seconds(sliced - whole),
                        seconds(Clock::now() - sliced));
        }
        if (!o.burstUsers.empty()) {
            std::printf("burst starts: each user two calls at once of %d read(s) held %lld ms %s, the rare call of "
                        "%d read(s) %lld ms later; %d starts a row\n%-11s %-12s %-12s %-12s %-26s %s\n",
                        o.loadingReads, static_cast<long long>(o.hold.count()),
                        o.searchNames > 0 ? "(searches)"
                        : o.slice.count() > 0 ? fmt::format("in slices of {} ms", o.slice.count()).c_str()
                                              : "in one read",
                        o.readsPerCall,
                        static_cast<long long>(o.burstAfter.count()), o.bursts, "users", "median (s)", "min (s)",
                        "max (s)", "loading reads waiting then", "passed over (most a read)");
            uint32_t firstUID = 6000;
            for (const int users : o.burstUsers) {
                burstRow(*store, o, users, firstUID);
                firstUID += uint32_t(users * o.bursts);
            }
            std::printf("\n");
        }
        if (!o.users.empty() || !o.inTurn.empty()) {
            if (o.searchNames > 0)
                std::printf("%s for \"%s\" over %d names %s, %.3f s alone; ",
                            o.allVersions ? "searches over every version" : "entry searches", o.searchQuery.c_str(),
                            o.searchNames, o.slice.count() > 0 && !o.allVersions ? "in slices" : "in one read",
                            loadingReadSeconds);
            else
                std::printf("hold %lld ms (±%lld) %s; ", static_cast<long long>(o.hold.count()),
                            static_cast<long long>(o.holdSpread.count()),
                            o.slice.count() > 0 ? fmt::format("in slices of {} ms", o.slice.count()).c_str()
                                                : "in one read");
            std::printf("%d reads a loading call, %d a rare call; unloaded call %.1f ms\n", o.loadingReads,
                        o.readsPerCall, unloadedCall * 1e3);
            std::printf("%-11s %-12s %-12s %-12s %-12s %s\n", "users", "median (s)", "max (s)", "goal median",
                        "goal max", "passed over (most a read)");
        }
        for (const int users : o.users) loadingRow(*store, o, users, false, unloadedCall, loadingReadSeconds);
        for (const int users : o.inTurn) loadingRow(*store, o, users, true, unloadedCall, loadingReadSeconds);
        if (!o.workers.empty()) {
            const Served alone = servedBeside(*store, o, 0);
            std::printf("\ntwo users' one-read calls in %.1f s beside users who work %lld ms between and after "
                        "three reads\n%-8s %-8s %-14s %s\n%-8d %-8d %-14.3f %s\n",
                        o.servedSeconds, static_cast<long long>(o.work.count()), "workers", "served", "median (ms)",
                        "goal (half of alone's at least)", 0, alone.calls, alone.medianSeconds * 1e3, "-");
            for (const int workers : o.workers) {
                const Served s = servedBeside(*store, o, workers);
                std::printf("%-8d %-8d %-14.3f %s\n", workers, s.calls, s.medianSeconds * 1e3,
                            2 * s.calls >= alone.calls ? "met" : "missed");
            }
        }
    }
    std::error_code ignoredError;
    std::filesystem::remove_all(root, ignoredError);
    return 0;
}
