#include "helper/service/tests/HiddenNameTimes.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <tuple>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "tests/support/TemporaryAccount.hpp"

namespace tr::testing {

namespace fs = std::filesystem;
using nlohmann::json;

uint64_t takeXID(ServiceHarness& h, const std::string& label) {
    auto reply = h.call(kCreate, {h.volumeUUID(), label});
    EXPECT_TRUE(reply[1].is_null()) << reply.dump();
    const std::string name = reply[0].is_string() ? reply[0].get<std::string>() : "";
    for (const auto& r : dataJSON(h.call(kList, {h.volumeUUID(), false, false})[0]))
        if (r["name"] == name) return r["xid"].get<uint64_t>();
    ADD_FAILURE() << "not listed: " << name;
    return 0;
}

bool indexed(ServiceHarness& h, const std::set<uint64_t>& xids, std::chrono::seconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        std::set<uint64_t> ready;
        for (const auto& x : dataJSON(h.call(kIndexed, {h.volumeUUID()})[0])) ready.insert(x.get<uint64_t>());
        if (std::includes(ready.begin(), ready.end(), xids.begin(), xids.end())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

std::vector<std::pair<double, json>> timedCalls(ServiceHarness& h,
                                                const std::vector<std::pair<std::string, json>>& list, uid_t asUser) {
    std::vector<std::string> arguments{"--timed", "1"};
    for (const auto& [method, args] : list) {
        arguments.push_back(method);
        arguments.push_back(args.dump());
    }
    const auto run = h.runClient(arguments, asUser);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::pair<double, json>> out;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        const json frame = json::parse(line, nullptr, false);
        if (frame.is_discarded() || !frame.contains("tookUs")) continue;
        out.emplace_back(frame["tookUs"].get<double>() / 1000.0, frame.value("reply", json()));
    }
    EXPECT_EQ(out.size(), list.size()) << run.out.substr(0, 600);
    return out;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

std::string inSecret(int d) { return fmt::format("/secret/d{}", d); }

std::optional<HiddenTreeVolume> buildHiddenTreeVolume(ServiceHarness& h, const HiddenTreeFixture& fixture,
                                                      std::chrono::seconds patience) {
    const std::string root = h.volume.volume();
    makeReachableByOthers(root, h.volume.directory());
    for (int d = 0; d < fixture.trees; ++d) {
        const std::string folder = root + fixture.tree(d);
        fs::create_directories(folder);
        for (int f = 0; f < fixture.filesPerTree; ++f) writeFile(fmt::format("{}/file-{}-{}.txt", folder, d, f), "x");
    }
    for (const auto& closed : fixture.closed) ::chmod((root + closed).c_str(), 0700);
    HiddenTreeVolume volume;
    // A folder that stays inside the closed one that stays.
    volume.staysThere = !fixture.deleted.empty() &&
                        std::find(fixture.deleted.begin(), fixture.deleted.end(), "/secret") ==
                            fixture.deleted.end() &&
                        fixture.closed == std::vector<std::string>{"/secret"};
    if (volume.staysThere) writeCreatingFolders(root + HiddenTreeVolume::kStays, "x");
    fs::create_directories(root + "/open");
    writeFile(root + "/open/file-open.txt", "x");
    for (int k = 0; k < fixture.visibleCopies; ++k)
        for (int f = 0; f < fixture.filesPerTree; ++f)
            for (const char* extension : {"txt", "tx_"})
                writeCreatingFolders(fmt::format("{}/open/c{}/file-v-{}.{}", root, k, f, extension), "x");
    volume.one = takeXID(h, "one");
    std::set<uint64_t> taken{volume.one};
    for (int s = 0; s < fixture.snapshotsBetween; ++s) {
        if (fixture.editedBetweenSnapshots)
            writeFile(fmt::format("{}{}/edit-{}.txt", root, fixture.tree(s % fixture.trees), s), "x");
        using Churn = HiddenTreeFixture::SubfolderChurn;
        if (fixture.subfoldersBetweenSnapshots == Churn::deleted) {
            if (s > 0) fs::remove_all(fmt::format("{}{}/sub-{}", root, fixture.tree((s - 1) % fixture.trees), s - 1));
            writeCreatingFolders(fmt::format("{}{}/sub-{}/kept.txt", root, fixture.tree(s % fixture.trees), s), "x");
        } else if (fixture.subfoldersBetweenSnapshots == Churn::replaced) {
            const std::string sub = root + fixture.tree(0) + "/sub";
            fs::remove_all(sub);
            writeCreatingFolders(sub + "/kept.txt", "x");
        }
        taken.insert(takeXID(h, fmt::format("between-{}", s)));
    }
    for (const auto& gone : fixture.deleted) fs::remove_all(root + gone);
    if (fixture.madeAgain)
        for (const auto& gone : fixture.deleted) {
            fs::create_directories(root + gone);
            ::chmod((root + gone).c_str(), *fixture.madeAgain);
        }
    volume.two = takeXID(h, "two");
    taken.insert(volume.two);
    if (!indexed(h, taken, patience)) return std::nullopt;
    volume.uuid = h.volumeUUID();
    return volume;
}

namespace {

// Each listing asked for hidden names and for names that exist nowhere: a
// file in a tree, that tree, or a query for the file's name.
struct Asked {
    std::string uuid;
    uint64_t one, two;
    std::string tree, file, query;
};
using Call = std::pair<std::string, json>;
struct Listing {
    const char* name;
    Call (*ask)(const Asked&);
};
constexpr Listing kListings[] = {
    {"entry listing", [](const Asked& a) { return Call{kEntries, {a.uuid, a.one, a.tree}}; }},
    {"entry search", [](const Asked& a) { return Call{kEntrySearch, {a.uuid, a.one, a.query}}; }},
    {"entry search of the newest snapshot", [](const Asked& a) { return Call{kEntrySearch, {a.uuid, a.two, a.query}}; }},
    {"search over all versions", [](const Asked& a) { return Call{kSearch, {a.uuid, a.query, kRequest}}; }},
    {"versions", [](const Asked& a) { return Call{kVersions, {a.uuid, a.tree + "/" + a.file}}; }},
    {"union", [](const Asked& a) { return Call{kUnion, {a.uuid, a.tree}}; }},
    {"subtree comparison", [](const Asked& a) { return Call{kSubtree, {a.uuid, a.tree, a.one, a.two}}; }},
};

// The hidden name's call (and its twin for a name that lies nowhere), or the
// reverse: what a reply is not that such a name answers; nothing when right.
std::optional<std::string> wrongReply(const std::string& method, const json& reply, const json& twin) {
    const std::string shown = reply.dump().substr(0, 300);
    if (!reply.is_array() || reply.size() != 2) return shown;
    if (method == kUnion || method == kSubtree) {
        // Refused alike for the folder that exists and the one that does
        // not, or answered with nothing inside it (a folder gone from the
        // root is a name the caller reads).
        if (!twin.is_array() || twin.size() != 2 || code(reply[1]) != code(twin[1])) return shown;
        if (!reply[1].is_null()) return std::nullopt;
        const json found = dataJSON(reply[0]);
        for (const auto& row : found.is_object() ? found["rows"] : found)
            if (row.value("path", "") != "/") return shown;
        return std::nullopt;
    }
    // Refused alike, whether the name exists or not.
    if (method == kVersions) return code(reply[1]) == 1040 ? std::nullopt : std::optional(shown);
    if (!reply[1].is_null()) return shown;
    // Only the copies the caller sees, the same for both names.
    const auto seen = [](const json& reply) {
        const json found = dataJSON(reply[0]);
        std::multiset<std::string> out;
        for (const auto& item : found.is_object() ? found["items"] : found) {
            std::string path = item.value("path", "");
            if (!path.starts_with("/open/c")) return std::optional<std::multiset<std::string>>();
            out.insert(path.substr(0, path.rfind('.')));
        }
        return std::optional(out);
    };
    const auto mine = seen(reply);
    if (!mine || !twin.is_array() || twin.size() != 2 || !twin[1].is_null() || seen(twin) != mine) return shown;
    return std::nullopt;
}

// The `i`th name of an asking (`later`: 0, 1, or 2 for a name no sample
// asks) in a tree (`found`), or spelled so that none exists in a folder that
// never existed.
Call ask(const Listing& listing, const HiddenTreeFixture& fixture, const HiddenTreeVolume& volume, int i, int later,
         bool found) {
    const std::string name = fmt::format("file-{}-{}", i, 3 * i + later);
    const std::string extension = found ? ".txt" : ".tx_";
    // "-9.txt" is "file-<tree>-9.txt" of every tree.
    const std::string query = fixture.searchesMatchEveryTree ? fmt::format("-{}", 3 * i + later) : name;
    return listing.ask({volume.uuid, volume.one, volume.two, fixture.tree(i) + (found ? "" : "x"), name + extension,
                        query + extension});
}

// One call on a connection of its own, with the work the helper did for it.
std::tuple<double, json, HelperWork::Count> workedCall(ServiceHarness& h, HelperWork& work, const Call& asked,
                                                       uid_t uid) {
    work.take(uid);
    auto timed = timedCalls(h, {asked}, uid);
    const auto count = work.take(uid);
    if (timed.size() != 1) timed.emplace_back(0.0, json("no reply"));
    return {timed[0].first, std::move(timed[0].second), count};
}

// The `i`th name of an asking in a tree and its twin that lies nowhere.
struct Twins {
    const Listing& listing;
    const HiddenTreeFixture& fixture;
    const HiddenTreeVolume& volume;
    int i, later;
};
// Asks both, the hidden one first or not, each by the uid `asker` gives it;
// adds their work, times and wrong replies to `result`.
void askTwins(ServiceHarness& h, HelperWork& work, const Twins& twins, bool hiddenFirst,
              const std::function<uid_t(bool found)>& asker, HiddenNameWork& result) {
    const auto asked = [&](bool found) {
        return ask(twins.listing, twins.fixture, twins.volume, twins.i, twins.later, found);
    };
    json replies[2];
    for (const bool found : {hiddenFirst, !hiddenFirst}) {
        auto [ms, reply, count] = workedCall(h, work, asked(found), asker(found));
        (found ? result.hiddenMs : result.absentMs).push_back(ms);
        (found ? result.hidden : result.absent).push_back(count);
        replies[found] = std::move(reply);
    }
    const std::string method = asked(true).first;
    if (auto wrong = wrongReply(method, replies[1], replies[0])) result.wrongReplies.push_back(*wrong);
    if (auto wrong = wrongReply(method, replies[0], replies[1])) result.wrongReplies.push_back(*wrong);
}

}  // namespace

std::vector<HiddenNameTimes> timeHiddenNames(ServiceHarness& h, const HiddenTreeFixture& fixture,
                                             const HiddenTreeVolume& volume, std::optional<uid_t> asker) {
    std::vector<HiddenNameTimes> out;
    for (const auto& listing : kListings) {
        // Each listing by a user for whom no tree was judged yet; later, by
        // the same user in the same trees.
        std::optional<TemporaryAccount> account;
        if (!asker) account.emplace();
        const uid_t uid = asker ? *asker : account->uid();
        for (int later = 0; later < 2; ++later) {
            HiddenNameTimes times{listing.name, later == 1};
            // Each name asked once: hidden ones that exist at snapshot one,
            // and the same names spelled so that none exists, in a folder
            // that never existed, interleaved.
            std::vector<Call> list;
            for (int i = 0; i < 15; ++i)
                for (const bool found : {true, false}) list.push_back(ask(listing, fixture, volume, i, later, found));
            const auto timed = timedCalls(h, list, uid);
            if (timed.size() != list.size()) {
                times.wrongReplies.push_back(fmt::format("{} replies to {} calls", timed.size(), list.size()));
                out.push_back(std::move(times));
                continue;
            }
            std::vector<double> hidden, absent;
            for (size_t i = 0; i < timed.size(); ++i) {
                (i % 2 == 0 ? hidden : absent).push_back(timed[i].first);
                if (auto wrong = wrongReply(list[i].first, timed[i].second, timed[i ^ 1].second))
                    times.wrongReplies.push_back(std::move(*wrong));
            }
            times.hiddenMs = median(hidden);
            times.absentMs = median(absent);
            out.push_back(std::move(times));
        }
    }
    return out;
}


MountsMade::MountsMade(ServiceHarness& h)
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      watch_(::inotify_add_watch(fd_, h.helper.under("/run/com.brambleoak.tessarune/mounts").c_str(), IN_CREATE)) {}

MountsMade::~MountsMade() { ::close(fd_); }

int MountsMade::take() {
    int made = 0;
    alignas(inotify_event) char buffer[16384];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;)
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if ((event->mask & IN_ISDIR) && event->len > 0 && std::string_view(event->name).starts_with(".index-")) {
                ++made;
                names_.insert(event->name);
            }
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    return made;
}

HelperWork::HelperWork()
    : checks_(fmt::format("/tmp/tr-checks-{}", ::getpid())), steps_(fmt::format("/tmp/tr-read-steps-{}", ::getpid())) {
    fs::remove(checks_);
    fs::remove(steps_);
}

HelperWork::~HelperWork() {
    std::error_code ignored;
    fs::remove(checks_, ignored);
    fs::remove(steps_, ignored);
}

std::vector<std::string> HelperWork::environment(int verdictSeconds) const {
    return {"TESSARUNE_TEST_CHECKS_FILE=" + checks_, "TESSARUNE_TEST_READ_STEPS_FILE=" + steps_,
            fmt::format("TESSARUNE_TEST_VERDICT_SECONDS={}", verdictSeconds)};
}

uint64_t HelperWork::linesOf(const std::string& file, uid_t uid, bool withThousands) const {
    uint64_t sum = 0;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        uid_t who = 0;
        uint64_t amount = 1;
        if (!(fields >> who) || (withThousands && !(fields >> amount))) continue;
        if (who == uid) sum += amount;
    }
    return sum;
}

HelperWork::Count HelperWork::take(uid_t uid) {
    Count all{mounts_ ? mounts_->take() : 0, linesOf(checks_, uid, false), linesOf(steps_, uid, true)};
    Count& before = seen_[uid];
    const Count since{all.mounts, all.checks - before.checks, all.readThousands - before.readThousands};
    before = all;
    return since;
}

std::vector<HiddenNameWork> firstCallsOfNewAccounts(ServiceHarness& h, const HiddenTreeFixture& fixture,
                                                    const HiddenTreeVolume& volume, HelperWork& work, int samples,
                                                    int verdictSeconds) {
    std::vector<HiddenNameWork> out;
    // Every account lives to the end: a uid given up is given to the next
    // new account, which would find the verdicts of the one before.
    std::vector<std::unique_ptr<TemporaryAccount>> accounts;
    for (const auto& listing : kListings) {
        // What every caller's first call reads alike (the volume's folders,
        // kept a while for all) is read before the samples.
        workedCall(h, work, ask(listing, fixture, volume, 0, 2, false),
                   accounts.emplace_back(std::make_unique<TemporaryAccount>())->uid());
        std::vector<TemporaryAccount*> hiders, absents;
        for (int later = 0; later < 2; ++later) {
            // The same accounts once the verdicts of their first calls are stale.
            if (later) std::this_thread::sleep_for(std::chrono::milliseconds(1000 * verdictSeconds + 1500));
            HiddenNameWork result{listing.name, later == 1};
            for (int i = 0; i < samples; ++i) {
                if (!later) {
                    hiders.push_back(accounts.emplace_back(std::make_unique<TemporaryAccount>()).get());
                    absents.push_back(accounts.emplace_back(std::make_unique<TemporaryAccount>()).get());
                }
                // Which of the two asks first changes from sample to sample.
                askTwins(h, work, {listing, fixture, volume, i, later}, i % 2 == 0,
                         [&](bool found) { return (found ? hiders : absents)[size_t(i)]->uid(); }, result);
            }
            out.push_back(std::move(result));
        }
    }
    return out;
}

std::vector<HiddenNameWork> workOfHiddenNames(ServiceHarness& h, const HiddenTreeFixture& fixture,
                                              const HiddenTreeVolume& volume, HelperWork& work) {
    std::vector<HiddenNameWork> out;
    // Every account lives to the end (a uid given up is given to the next).
    std::vector<std::unique_ptr<TemporaryAccount>> accounts;
    for (const auto& listing : kListings) {
        const uid_t uid = accounts.emplace_back(std::make_unique<TemporaryAccount>())->uid();
        // The account's first call on the volume judges every tree it cannot
        // open, whatever it asks: for a name that lies nowhere, not counted.
        workedCall(h, work, ask(listing, fixture, volume, 0, 2, false), uid);
        for (int later = 0; later < 2; ++later) {
            HiddenNameWork result{listing.name, later == 1};
            for (int i = 0; i < 15; ++i)
                askTwins(h, work, {listing, fixture, volume, i, later}, true, [&](bool) { return uid; }, result);
            out.push_back(std::move(result));
        }
    }
    return out;
}

}  // namespace tr::testing
