// How long a user who reads now and then waits beside users who keep the
// history readers busy, through the installed helper: real connections of
// throw-away accounts, root's closed folder of `--names` names in
// `--snapshots` snapshots indexed by the helper itself.
//
// Loading rows: each of K loading users keeps `--streams` calls going (a
// user's two running history reads), each call a client of its own making
// one entry search for `--query` over the newest snapshot (matching every
// name of the closed folder, none of which the user may see); "N in turn"
// makes each call as the next of N uids instead; "every version" rows load
// with searches over every version for the same query. Once each loading
// user was served `--warm-serves` times, the rare user asks for a file's
// versions and searches every version, `--calls` of each about a second
// apart, each call a client of its own timed from its start to its exit.
//
// It prints too how long three loading calls take at once, by three users
// (no reader wait among them): what they cost each other inside the reads.
//
// Goals: the rare user's median within its unloaded time (median of five
// alone) plus 1 s, and no call longer than two loading calls (the longest
// of three alone) plus 1 s. Exits 1 when a goal is missed (unless `--goals
// 0`) or when a rare call is not answered.
//   tr_installed_reader_waits_bench [--names 200000] [--snapshots 35] [--users 4,20] [--in-turn 20]
//                                   [--every-version 4] [--streams 2] [--calls 7] [--warm-serves 2]
//                                   [--query file] [--names-changed 0] [--goals 1] [--index-s 1800]
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/support/NumberList.hpp"
#include "helper/service/tests/HiddenNameTimes.hpp"
#include "tests/support/TemporaryAccount.hpp"

namespace {

using namespace tr::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kNotes = "/open/notes.txt";

struct Options {
    int names = 200000;
    int snapshots = 35;
    std::vector<int> users{4, 20};
    std::vector<int> inTurn{20};
    std::vector<int> everyVersion{4};
    int streams = 2;
    int calls = 7;
    int warmServes = 2;
    std::string query = "file";
    // The closed folder's names come after the first snapshot, as changes.
    bool namesChanged = false;
    bool goals = true;
    std::chrono::seconds indexing{1800};
};

using tr::bench::listOf;

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--names") o.names = std::stoi(value);
        else if (name == "--snapshots") o.snapshots = std::max(2, std::stoi(value));
        else if (name == "--users") o.users = listOf(value);
        else if (name == "--in-turn") o.inTurn = listOf(value);
        else if (name == "--every-version") o.everyVersion = listOf(value);
        else if (name == "--streams") o.streams = std::max(1, std::stoi(value));
        else if (name == "--calls") o.calls = std::max(1, std::stoi(value));
        else if (name == "--warm-serves") o.warmServes = std::stoi(value);
        else if (name == "--query") o.query = value;
        else if (name == "--names-changed") o.namesChanged = value != "0";
        else if (name == "--goals") o.goals = value != "0";
        else if (name == "--index-s") o.indexing = std::chrono::seconds(std::stol(value));
        else {
            std::fprintf(stderr, "unknown option %s\n", name.c_str());
            std::exit(64);
        }
    }
    return o;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Each search over every version a request ID of its own: a cancel names one.
std::string requestID() {
    static std::atomic<uint64_t> next{1};
    return fmt::format("0A1B2C3D-0000-4000-8000-{:012X}", next++);
}

struct Timed {
    double wallSeconds = 0;    // the client's start to its exit: connecting and its checks too
    double replySeconds = 0;   // the call's send to its reply, as the client saw it
    json reply;
    bool answered = false;     // a reply with no error
};

// One call by a client of its own, as `uid`.
Timed timedCall(ServiceHarness& h, const std::string& method, const json& args, uid_t uid) {
    Timed t;
    const auto start = Clock::now();
    const auto run = h.runClient({"--timed", "1", method, args.dump()}, uid);
    t.wallSeconds = seconds(Clock::now() - start);
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        const json frame = json::parse(line, nullptr, false);
        if (frame.is_discarded() || !frame.contains("tookUs")) continue;
        t.replySeconds = frame["tookUs"].get<double>() / 1e6;
        t.reply = frame.value("reply", json());
    }
    t.answered = run.status == 0 && t.reply.is_array() && t.reply.size() == 2 && t.reply[1].is_null();
    return t;
}

struct Volume {
    std::string uuid;
    uint64_t newest = 0;
};

// Root's closed folder of `names` files beside an open file written before
// every fifth snapshot, `snapshots` snapshots, indexed by the helper.
std::optional<Volume> buildVolume(ServiceHarness& h, const Options& o) {
    const std::string root = h.volume.volume();
    makeReachableByOthers(root, h.volume.directory());
    fs::create_directories(root + "/open");
    fs::create_directories(root + "/closed");
    ::chmod((root + "/closed").c_str(), 0700);
    const auto fill = [&] {
        for (int i = 0; i < o.names; ++i) writeFile(fmt::format("{}/closed/file{:06}", root, i), "x");
    };
    if (!o.namesChanged) fill();
    std::set<uint64_t> taken;
    for (int s = 0; s < o.snapshots; ++s) {
        if (s % 5 == 0) writeFile(root + kNotes, fmt::format("notes {}", s));
        if (s == 1 && o.namesChanged) fill();
        taken.insert(takeXID(h, fmt::format("s{}", s)));
    }
    if (!indexed(h, taken, o.indexing)) return std::nullopt;
    return Volume{h.volumeUUID(), *taken.rbegin()};
}

struct Load {
    const char* what;
    const char* row;
    std::function<std::pair<std::string, json>()> call;
};

struct RowFigures {
    std::vector<double> versions, search;  // the rare user's calls, wall seconds
    size_t loadingServed = 0, loadingRefused = 0;
    std::vector<double> loadingSeconds;
    std::string firstRefusal;
    bool rareUnanswered = false;
};

// `users` loading users (or uids in turn), `streams` calls each going at
// once, beside the rare user's calls.
RowFigures loadingRow(ServiceHarness& h, const Options& o, const Load& load,
                      const std::vector<std::unique_ptr<TemporaryAccount>>& accounts, int users, bool inTurn,
                      uid_t rare, const Volume& v, double loadingCallSeconds) {
    RowFigures f;
    std::atomic<bool> stop = false;
    std::atomic<uint32_t> nextInTurn = 0;
    std::vector<std::atomic<int>> servedOf(static_cast<size_t>(users));
    std::mutex lock;
    std::vector<std::thread> loading;
    for (int u = 0; u < users; ++u)
        for (int s = 0; s < o.streams; ++s)
            loading.emplace_back([&, u] {
                while (!stop) {
                    const size_t who = inTurn ? nextInTurn++ % uint32_t(users) : size_t(u);
                    const auto [method, args] = load.call();
                    const Timed t = timedCall(h, method, args, accounts[who]->uid());
                    ++servedOf[who];
                    std::lock_guard g(lock);
                    if (t.answered) {
                        ++f.loadingServed;
                        f.loadingSeconds.push_back(t.replySeconds);
                    } else if (++f.loadingRefused == 1) {
                        f.firstRefusal = t.reply.dump().substr(0, 300);
                    }
                }
            });
    // Every loading user served a few times, so that their use counts: a
    // user who never had a reader rightly goes first.
    const auto warmedBy = Clock::now() + 600s;
    while (Clock::now() < warmedBy &&
           std::any_of(servedOf.begin(), servedOf.end(), [&](const auto& n) { return n < o.warmServes; }))
        std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(std::chrono::duration<double>(loadingCallSeconds));
    const json versions = {v.uuid, kNotes};
    for (int i = 0; i < o.calls; ++i) {
        // A second apart, at phases that differ against the loading calls.
        const auto pause = 1s + std::chrono::duration<double>(loadingCallSeconds) * (i % 5) / 5;
        const Timed a = timedCall(h, kVersions, versions, rare);
        f.versions.push_back(a.wallSeconds);
        std::this_thread::sleep_for(pause);
        const Timed b = timedCall(h, kSearch, {v.uuid, "notes", requestID()}, rare);
        f.search.push_back(b.wallSeconds);
        if (!a.answered || !b.answered) {
            f.rareUnanswered = true;
            std::fprintf(stderr, "rare call not answered: %s / %s\n", a.reply.dump().substr(0, 300).c_str(),
                         b.reply.dump().substr(0, 300).c_str());
        }
        std::this_thread::sleep_for(pause);
    }
    stop = true;
    for (auto& t : loading) t.join();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    int most = 0;
    for (const auto* list : {&o.users, &o.inTurn, &o.everyVersion})
        for (const int n : *list) most = std::max(most, n);
    std::vector<std::unique_ptr<TemporaryAccount>> accounts;
    for (int i = 0; i < most; ++i) accounts.push_back(std::make_unique<TemporaryAccount>());
    const TemporaryAccount rare;
    ServiceHarness h;
    const auto built = Clock::now();
    const auto v = buildVolume(h, o);
    if (!v) {
        std::fprintf(stderr, "not indexed within %lld s\n", static_cast<long long>(o.indexing.count()));
        return 1;
    }
    std::printf("%d names in root's closed folder%s, %d snapshots: built and indexed in %.0f s\n", o.names,
                o.namesChanged ? " (after the first snapshot)" : "", o.snapshots, seconds(Clock::now() - built));

    int status = 0;
    // The rare user's calls alone: the median of five, after one to warm.
    const json versions = {v->uuid, kNotes};
    (void)timedCall(h, kVersions, versions, rare.uid());
    std::vector<double> versionsAlone, searchAlone;
    for (int i = 0; i < 5; ++i) {
        const Timed a = timedCall(h, kVersions, versions, rare.uid());
        const Timed b = timedCall(h, kSearch, {v->uuid, "notes", requestID()}, rare.uid());
        if (!a.answered || !b.answered) {
            std::fprintf(stderr, "rare call not answered alone: %s / %s\n", a.reply.dump().substr(0, 300).c_str(),
                         b.reply.dump().substr(0, 300).c_str());
            status = 1;
        }
        versionsAlone.push_back(a.wallSeconds);
        searchAlone.push_back(b.wallSeconds);
    }
    const double versionsUnloaded = median(versionsAlone), searchUnloaded = median(searchAlone);
    std::printf("rare user alone (median of 5, client start to exit): file versions %.3f s, search of every "
                "version %.3f s\n",
                versionsUnloaded, searchUnloaded);

    const Load entrySearches{"entry searches", "entry",
                             [&] { return std::pair<std::string, json>{kEntrySearch, {v->uuid, v->newest, o.query}}; }};
    const Load everyVersionSearches{"searches over every version", "every version", [&] {
                                        return std::pair<std::string, json>{kSearch, {v->uuid, o.query, requestID()}};
                                    }};
    // A loading call alone: the longest of three, as a loading user.
    const auto alone = [&](const Load& load) {
        double longest = 0;
        for (int i = 0; i < 3; ++i) {
            const auto [method, args] = load.call();
            const Timed t = timedCall(h, method, args, accounts[0]->uid());
            if (!t.answered) std::printf("  a loading call alone was refused: %s\n", t.reply.dump().substr(0, 300).c_str());
            longest = std::max(longest, t.wallSeconds);
        }
        // Three users' calls at once, one each: the three readers users may
        // hold, so none waits for one; what the calls cost each other.
        std::vector<double> atOnce(std::min<size_t>(3, accounts.size()));
        std::vector<std::thread> three;
        for (size_t u = 0; u < atOnce.size(); ++u)
            three.emplace_back([&, u] {
                const auto [method, args] = load.call();
                atOnce[u] = timedCall(h, method, args, accounts[u]->uid()).wallSeconds;
            });
        for (auto& t : three) t.join();
        std::printf("%s for \"%s\" alone (longest of 3): %.3f s; %zu at once, by as many users: longest %.3f s\n",
                    load.what, o.query.c_str(), longest, atOnce.size(),
                    atOnce.empty() ? 0.0 : *std::max_element(atOnce.begin(), atOnce.end()));
        return longest;
    };
    const double entrySearchAlone = o.users.empty() && o.inTurn.empty() ? 0 : alone(entrySearches);
    const double everyVersionAlone = o.everyVersion.empty() ? 0 : alone(everyVersionSearches);

    std::printf("%-28s %-10s %-10s %-10s %-10s %-10s %-10s %-8s %s\n", "load", "versions", "versions", "search",
                "search", "goal", "goal", "loading", "loading median s");
    std::printf("%-28s %-10s %-10s %-10s %-10s %-10s %-10s %-8s %s\n", "", "median s", "max s", "median s", "max s",
                "median", "max", "served", "(refused)");
    std::fflush(stdout);
    const auto row = [&](const Load& load, double loadingAlone, int users, bool inTurn) {
        const RowFigures f = loadingRow(h, o, load, accounts, users, inTurn, rare.uid(), *v, loadingAlone);
        const double vm = median(f.versions), vx = *std::max_element(f.versions.begin(), f.versions.end());
        const double sm = median(f.search), sx = *std::max_element(f.search.begin(), f.search.end());
        const bool medianMet = vm <= versionsUnloaded + 1.0 && sm <= searchUnloaded + 1.0;
        const bool maxMet = std::max(vx, sx) <= 2 * loadingAlone + 1.0;
        const std::string name = fmt::format("{} {}{}", users, inTurn ? "in turn, " : "", load.row);
        std::printf("%-28s %-10.3f %-10.3f %-10.3f %-10.3f %-10s %-10s %-8zu %.3f (%zu)\n", name.c_str(), vm, vx, sm,
                    sx, medianMet ? "met" : "missed", maxMet ? "met" : "missed", f.loadingServed,
                    median(f.loadingSeconds), f.loadingRefused);
        if (!f.firstRefusal.empty()) std::printf("  first loading call refused: %s\n", f.firstRefusal.c_str());
        std::fflush(stdout);
        if (f.rareUnanswered || (o.goals && !(medianMet && maxMet))) status = 1;
    };
    for (const int users : o.users) row(entrySearches, entrySearchAlone, users, false);
    for (const int users : o.inTurn) row(entrySearches, entrySearchAlone, users, true);
    for (const int users : o.everyVersion) row(everyVersionSearches, everyVersionAlone, users, false);
    return status;
}
