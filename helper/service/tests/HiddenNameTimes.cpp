#include "helper/service/tests/HiddenNameTimes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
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
    if (fixture.madeAgain) {
        fs::create_directories(root + "/secret");
        ::chmod((root + "/secret").c_str(), *fixture.madeAgain);
    }
    volume.two = takeXID(h, "two");
    taken.insert(volume.two);
    if (!indexed(h, taken, patience)) return std::nullopt;
    volume.uuid = h.volumeUUID();
    return volume;
}

std::vector<HiddenNameTimes> timeHiddenNames(ServiceHarness& h, const HiddenTreeFixture& fixture,
                                             const HiddenTreeVolume& volume, std::optional<uid_t> asker) {
    // Each listing asked for hidden names and for names that exist nowhere:
    // a file in a tree, that tree, or a query for the file's name.
    struct Asked {
        std::string uuid;
        uint64_t one, two;
        std::string tree, file, query;
    };
    struct Listing {
        const char* name;
        std::function<std::pair<std::string, json>(const Asked&)> ask;
    };
    using Call = std::pair<std::string, json>;
    const Listing listings[] = {
        {"entry listing", [](const Asked& a) { return Call{kEntries, {a.uuid, a.one, a.tree}}; }},
        {"entry search", [](const Asked& a) { return Call{kEntrySearch, {a.uuid, a.one, a.query}}; }},
        {"entry search of the newest snapshot",
         [](const Asked& a) { return Call{kEntrySearch, {a.uuid, a.two, a.query}}; }},
        {"search over all versions", [](const Asked& a) { return Call{kSearch, {a.uuid, a.query, kRequest}}; }},
        {"versions", [](const Asked& a) { return Call{kVersions, {a.uuid, a.tree + "/" + a.file}}; }},
        {"union", [](const Asked& a) { return Call{kUnion, {a.uuid, a.tree}}; }},
        {"subtree comparison", [](const Asked& a) { return Call{kSubtree, {a.uuid, a.tree, a.one, a.two}}; }},
    };
    std::vector<HiddenNameTimes> out;
    for (const auto& listing : listings) {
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
            for (int i = 0; i < 15; ++i) {
                const std::string name = fmt::format("file-{}-{}", i, 3 * i + later);
                // "-9.txt" is "file-<tree>-9.txt" of every tree.
                const std::string query = fixture.searchesMatchEveryTree ? fmt::format("-{}", 3 * i + later) : name;
                list.push_back(listing.ask({volume.uuid, volume.one, volume.two, fixture.tree(i), name + ".txt",
                                            query + ".txt"}));
                list.push_back(listing.ask({volume.uuid, volume.one, volume.two, fixture.tree(i) + "x",
                                            name + ".tx_", query + ".tx_"}));
            }
            const auto timed = timedCalls(h, list, uid);
            if (timed.size() != list.size()) {
                times.wrongReplies.push_back(fmt::format("{} replies to {} calls", timed.size(), list.size()));
                out.push_back(std::move(times));
                continue;
            }
            std::vector<double> hidden, absent;
            for (size_t i = 0; i < timed.size(); ++i) {
                const auto& [ms, reply] = timed[i];
                (i % 2 == 0 ? hidden : absent).push_back(ms);
                const auto wrong = [&] { times.wrongReplies.push_back(reply.dump().substr(0, 300)); };
                if (!reply.is_array() || reply.size() != 2) {
                    wrong();
                    continue;
                }
                if (list[i].first == kUnion || list[i].first == kSubtree) {
                    // Refused alike for the folder that exists and the one
                    // that does not, or answered with nothing inside it (a
                    // folder gone from the root is a name the caller reads).
                    const json& twin = timed[i ^ 1].second;
                    if (!twin.is_array() || twin.size() != 2 || code(reply[1]) != code(twin[1])) {
                        wrong();
                        continue;
                    }
                    if (!reply[1].is_null()) continue;
                    const json found = dataJSON(reply[0]);
                    for (const auto& row : found.is_object() ? found["rows"] : found)
                        if (row.value("path", "") != "/") wrong();
                    continue;
                }
                if (list[i].first == kVersions) {
                    // Refused alike, whether the name exists or not.
                    if (code(reply[1]) != 1040) wrong();
                    continue;
                }
                if (!reply[1].is_null()) {
                    wrong();
                    continue;
                }
                const json found = dataJSON(reply[0]);
                if (!(found.is_object() ? found["items"].empty() : found.empty())) wrong();
            }
            times.hiddenMs = median(hidden);
            times.absentMs = median(absent);
            out.push_back(std::move(times));
        }
    }
    return out;
}

}  // namespace tr::testing
