// Whether the time or the work of a listing tells a user that a name lies in
// a folder they may not open: names that lie only in a root-only folder's
// trees against names that lie nowhere, on the volumes of the hidden-names
// reports (below). Each sample is the first call of a new account, then the
// same account's call once its verdicts are stale (the helper is told a
// verdict stands `--verdict-s` seconds), for every listing that answers
// names. It prints the medians of the samples' times and their ratio, and
// the mounts and checks made for each name; with `--goals 1` it exits 1
// when a ratio is 3 or more, a hidden name cost other mounts or checks than
// a name that lies nowhere, or a reply is not what such a name answers.
// `--medians 1` also times 15 interleaved names asked by one account (the
// first asking, then a second name in each tree) and by uid 65534.
//   tr_hidden_names_bench [--files 1000] [--volumes all|<name>,...] [--index-s 900] [--samples 5]
//                         [--verdict-s 5] [--copies 10000] [--goals 1] [--medians 0]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "helper/service/tests/HiddenNameTimes.hpp"
#include "tests/support/TemporaryAccount.hpp"

namespace {

using namespace tr::testing;

constexpr double kRatioAtMost = 3;
constexpr uid_t kNobody = 65534;

struct Options {
    int files = 1000;
    std::vector<std::string> volumes;  // empty: all
    std::chrono::seconds indexing{900};
    int samples = 5;
    int verdictSeconds = 5;
    int copies = 10000;
    bool goals = true;
    bool medians = false;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--files") {
            o.files = std::stoi(value);
        } else if (name == "--volumes") {
            std::stringstream list(value);
            for (std::string v; std::getline(list, v, ',');)
                if (!v.empty() && v != "all") o.volumes.push_back(v);
        } else if (name == "--index-s") {
            o.indexing = std::chrono::seconds(std::stol(value));
        } else if (name == "--samples") {
            o.samples = std::max(1, std::stoi(value));
        } else if (name == "--verdict-s") {
            o.verdictSeconds = std::max(1, std::stoi(value));
        } else if (name == "--copies") {
            o.copies = std::max(1, std::stoi(value));
        } else if (name == "--goals") {
            o.goals = value != "0";
        } else if (name == "--medians") {
            o.medians = value != "0";
        } else {
            std::fprintf(stderr, "unknown option %s\n", name.c_str());
            std::exit(64);
        }
    }
    return o;
}

std::string inPrivateSecret(int d) { return fmt::format("/psecret/d{}", d); }
std::string inBack(int d) { return fmt::format("/back/d{}", d); }
std::string inGone(int d) { return fmt::format("/gone/d{}", d); }

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    // Copies of one name: each tree holds "file-<tree>-<n>.txt" for every n
    // a sample asks.
    const int copiesFiles = 3 * o.samples;
    // Snapshot one and 34 between hold what is deleted; the present one is
    // held by those and the newest.
    std::vector<HiddenTreeFixture> fixtures{
        {"gone-1", inSecret, {"/secret"}, {"/secret"}, std::nullopt, 200, o.files, 0},
        {"gone-35", inSecret, {"/secret"}, {"/secret"}, std::nullopt, 200, o.files, 34},
        {"gone-2", inSecret, {"/secret"}, {"/secret"}, std::nullopt, 200, o.files, 1},
        {"gone-38", inGone, {"/gone"}, {"/gone"}, std::nullopt, 200, o.files, 37},
        {"back-closed-35", inBack, {"/back"}, {"/back"}, mode_t(0700), 200, o.files, 34},
        {"back-open-35", inSecret, {"/secret"}, {"/secret"}, mode_t(0755), 200, o.files, 34},
        {"edited-gone-35", inSecret, {"/secret"}, {"/secret"}, std::nullopt, 200, o.files, 34, false, true},
        {"present-35", inPrivateSecret, {"/psecret"}, {}, std::nullopt, 60, o.files, 33},
        {"churned-gone-35", inSecret, {"/secret"}, {"/secret"}, std::nullopt, 200, o.files, 34},
        {"churned-back-closed-35", inSecret, {"/secret"}, {"/secret"}, mode_t(0700), 200, o.files, 34},
        {"copies-present", inPrivateSecret, {"/psecret"}, {}, std::nullopt, o.copies, copiesFiles, 1, true},
        {"copies-gone", inSecret, {"/secret"}, {"/secret"}, std::nullopt, o.copies, copiesFiles, 1, true},
        {"copies-present-visible-4", inPrivateSecret, {"/psecret"}, {}, std::nullopt, o.copies, copiesFiles, 1,
         true},
        {"copies-gone-visible-4", inSecret, {"/secret"}, {"/secret"}, std::nullopt, o.copies, copiesFiles, 1, true},
    };
    // A folder below "/secret" goes away between each two snapshots: more
    // snapshots judge the tree than one query mounts.
    fixtures[8].subfoldersBetweenSnapshots = HiddenTreeFixture::SubfolderChurn::deleted;
    fixtures[9].subfoldersBetweenSnapshots = HiddenTreeFixture::SubfolderChurn::replaced;
    fixtures[12].visibleCopies = 4;
    fixtures[13].visibleCopies = 4;
    int status = 0;
    const auto judged = [&](bool met) {
        if (!met && o.goals) status = 1;
        return met ? "" : "  missed";
    };
    std::printf("%-24s %-36s %-7s %-10s %-10s %-6s %-15s %s\n", "volume", "listing", "asking", "hidden ms",
                "absent ms", "ratio", "mounts", "checks (hidden against absent, per sample)");
    for (const auto& fixture : fixtures) {
        if (!o.volumes.empty() && std::find(o.volumes.begin(), o.volumes.end(), fixture.name) == o.volumes.end())
            continue;
        HelperWork work;
        ServiceHarness h{BtrfsFixture(BtrfsFixture::Options{.imageBytes = 2048ull << 20}),
                         InstalledHelper(InstalledHelper::Options{.environment = work.environment(o.verdictSeconds)})};
        const auto volume = buildHiddenTreeVolume(h, fixture, o.indexing);
        if (!volume) {
            std::fprintf(stderr, "%s: not indexed within %lld s\n", fixture.name, (long long)o.indexing.count());
            return 1;
        }
        work.watch(h);
        for (const auto& calls : firstCallsOfNewAccounts(h, fixture, *volume, work, o.samples, o.verdictSeconds)) {
            const double hidden = median(calls.hiddenMs), absent = median(calls.absentMs);
            const double ratio = hidden / std::max(absent, 1.0);
            std::string mounts, checks;
            bool same = true;
            for (size_t i = 0; i < calls.hidden.size() && i < calls.absent.size(); ++i) {
                mounts += fmt::format("{}{}/{}", i ? " " : "", calls.hidden[i].mounts, calls.absent[i].mounts);
                checks += fmt::format("{}{}/{}", i ? " " : "", calls.hidden[i].checks, calls.absent[i].checks);
                same = same && calls.hidden[i].mounts == calls.absent[i].mounts &&
                       calls.hidden[i].checks == calls.absent[i].checks;
            }
            const bool met = ratio < kRatioAtMost && same && calls.wrongReplies.empty();
            std::printf("%-24s %-36s %-7s %-10.2f %-10.2f %-6.2f %-15s %s%s\n", fixture.name, calls.listing,
                        calls.later ? "stale" : "first", hidden, absent, ratio, mounts.c_str(), checks.c_str(),
                        judged(met));
            for (const auto& wrong : calls.wrongReplies) std::printf("    wrong reply: %s\n", wrong.c_str());
        }
        std::fflush(stdout);
        if (!o.medians) continue;
        for (const std::optional<uid_t> asker : {std::optional<uid_t>(), std::optional<uid_t>(kNobody)}) {
            for (const auto& times : timeHiddenNames(h, fixture, *volume, asker)) {
                const double ratio = times.hiddenMs / std::max(times.absentMs, 1.0);
                const bool met = ratio < kRatioAtMost && times.wrongReplies.empty();
                std::printf("%-24s %-36s %-7s %-10.2f %-10.2f %-6.2f (medians of 15, %s)%s\n", fixture.name,
                            times.listing, times.later ? "later" : "first", times.hiddenMs, times.absentMs, ratio,
                            asker ? "uid 65534" : "one new account", judged(met));
                for (const auto& wrong : times.wrongReplies) std::printf("    wrong reply: %s\n", wrong.c_str());
            }
            std::fflush(stdout);
        }
    }
    return status;
}
