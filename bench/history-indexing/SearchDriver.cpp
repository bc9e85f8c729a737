// The store's search over all versions alone, on a copy of a helper's history
// database: per query class, p50 and p95 of the search and of the reply's
// encoding, with no client, connection or process start in the figure. Run
// it under `perf record -g` to see where a class's time goes.
//   tr_history_search_driver --root DIR --queries FILE [--runs N] [--class NAME] [--walk always|never]
// DIR holds var/lib/com.brambleoak.Tessarune/history.sqlite3; FILE is JSON:
// {"volume": UUID, "classes": {"whole": [...], "3-4": [...], ...}}.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper/history/store/SnapshotHistoryStore.hpp"
#include "shared/core/Paths.hpp"
#include "shared/diff/DiffResult.hpp"
#include "shared/protocol/HistoryRecords.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double searchDriverPercentile(std::vector<double> values, double at) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(at * static_cast<double>(values.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
    std::string root, queriesFile, onlyClass;
    int runs = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--root") root = argv[i + 1];
        else if (flag == "--queries") queriesFile = argv[i + 1];
        else if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        else if (flag == "--class") onlyClass = argv[i + 1];
        // A rank's reading forced either way, to weigh the estimate.
        else if (flag == "--walk")
            tr::history::testing::setSearchPathWalk(std::string(argv[i + 1]) == "always"
                                                        ? tr::history::testing::SearchPathWalk::always
                                                        : tr::history::testing::SearchPathWalk::never);
    }
    if (root.empty() || queriesFile.empty()) {
        std::fprintf(stderr, "usage: %s --root DIR --queries FILE [--runs N] [--class NAME] [--walk always|never]\n",
                     argv[0]);
        return 64;
    }
    std::ifstream in(queriesFile);
    const auto spec = nlohmann::json::parse(in);
    const std::string volume = spec.at("volume").get<std::string>();
    tr::paths::setRootForTesting(root);
    auto store = tr::history::SnapshotHistoryStore::openDatabase();
    for (const auto& [kind, list] : spec.at("classes").items()) {
        if (!onlyClass.empty() && kind != onlyClass) continue;
        std::vector<double> searchMS, encodeMS;
        std::vector<std::pair<double, std::string>> slowest;
        size_t items = 0;
        for (int run = 0; run < runs; ++run) {
            for (const auto& q : list) {
                const std::string query = q.get<std::string>();
                const auto start = Clock::now();
                auto found = store->withConsistentRead(nullptr, [&](sqlite3* c) {
                    return store->searchAllVersions(c, volume, query, 2000, nullptr);
                });
                searchMS.push_back(msSince(start));
                slowest.emplace_back(searchMS.back(), query + " (" + std::to_string(found.items.size()) + ")");
                const auto encodeStart = Clock::now();
                tr::protocol::VersionControlSearchResult reply;
                reply.items.reserve(found.items.size());
                for (const auto& f : found.items)
                    reply.items.push_back({f.entry.path, tr::entryType(f.entry.type), f.entry.size, f.isDeleted, false});
                reply.hasMore = found.hasMore;
                const std::string text = tr::protocol::encodeSearchResult(reply);
                encodeMS.push_back(msSince(encodeStart));
                items += found.items.size();
                if (text.empty()) return 1;
            }
        }
        std::printf("%s: %zu searches, %zu items; search p50 %.2f ms p95 %.2f ms; encoding p50 %.2f ms p95 %.2f ms\n",
                    kind.c_str(), searchMS.size(), items, searchDriverPercentile(searchMS, 0.5),
                    searchDriverPercentile(searchMS, 0.95), searchDriverPercentile(encodeMS, 0.5),
                    searchDriverPercentile(encodeMS, 0.95));
        std::sort(slowest.rbegin(), slowest.rend());
        for (size_t i = 0; i < std::min<size_t>(slowest.size(), 5); ++i)
            std::printf("  slow: %.2f ms %s\n", slowest[i].first, slowest[i].second.c_str());
    }
    return 0;
}
