// How long each listing that answers names takes a user for names that lie
// only in a root-only folder's trees, against names that exist nowhere, on
// the volumes of the hidden-names report: 200 folders of 1,000 files below
// "/secret" deleted after 35 snapshots held it (and after 2), the same gone
// and back (closed and open), the same written to before each of its
// snapshots, and 60 folders of 1,000 files below a "/psecret" that stays,
// in 35 snapshots. Each listing is asked by a new account (first asking,
// then a second name in each tree), then by uid 65534. It prints the
// medians of 15 interleaved names each and their ratio, and exits 1 when
// any ratio is 3 or more (or a reply is not what a hidden name answers).
//   tr_hidden_names_bench [--files 1000] [--volumes all|<name>,...] [--index-s 900]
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
        } else {
            std::fprintf(stderr, "unknown option %s\n", name.c_str());
            std::exit(64);
        }
    }
    return o;
}

std::string inPrivateSecret(int d) { return fmt::format("/psecret/d{}", d); }

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    // Snapshot one and 34 between hold what is deleted; the present one is
    // held by those and the newest.
    std::vector<HiddenTreeFixture> fixtures{
        {"gone-35", inSecret, {"/secret"}, {"/secret"}, std::nullopt, 200, o.files, 34},
        {"gone-2", inSecret, {"/secret"}, {"/secret"}, std::nullopt, 200, o.files, 1},
        {"back-closed-35", inSecret, {"/secret"}, {"/secret"}, mode_t(0700), 200, o.files, 34},
        {"back-open-35", inSecret, {"/secret"}, {"/secret"}, mode_t(0755), 200, o.files, 34},
        {"edited-gone-35", inSecret, {"/secret"}, {"/secret"}, std::nullopt, 200, o.files, 34, false, true},
        {"present-35", inPrivateSecret, {"/psecret"}, {}, std::nullopt, 60, o.files, 33},
        {"churned-gone-35", inSecret, {"/secret"}, {"/secret"}, std::nullopt, 200, o.files, 34},
        {"churned-back-closed-35", inSecret, {"/secret"}, {"/secret"}, mode_t(0700), 200, o.files, 34},
    };
    // A folder below "/secret" goes away between each two snapshots: more
    // snapshots judge the tree than one query mounts.
    fixtures[fixtures.size() - 2].subfoldersBetweenSnapshots = HiddenTreeFixture::SubfolderChurn::deleted;
    fixtures[fixtures.size() - 1].subfoldersBetweenSnapshots = HiddenTreeFixture::SubfolderChurn::replaced;
    int status = 0;
    std::printf("%-22s %-6s %-36s %-7s %-10s %-10s %s\n", "volume", "user", "listing", "asking", "hidden ms",
                "absent ms", "ratio");
    for (const auto& fixture : fixtures) {
        if (!o.volumes.empty() && std::find(o.volumes.begin(), o.volumes.end(), fixture.name) == o.volumes.end())
            continue;
        ServiceHarness h;
        const auto volume = buildHiddenTreeVolume(h, fixture, o.indexing);
        if (!volume) {
            std::fprintf(stderr, "%s: not indexed within %lld s\n", fixture.name, (long long)o.indexing.count());
            return 1;
        }
        for (const std::optional<uid_t> asker : {std::optional<uid_t>(), std::optional<uid_t>(kNobody)}) {
            for (const auto& times : timeHiddenNames(h, fixture, *volume, asker)) {
                const double ratio = times.hiddenMs / std::max(times.absentMs, 1.0);
                const bool met = ratio < kRatioAtMost && times.wrongReplies.empty();
                std::printf("%-22s %-6s %-36s %-7s %-10.2f %-10.2f %.2f%s\n", fixture.name,
                            asker ? "65534" : "new", times.listing, times.later ? "later" : "first", times.hiddenMs,
                            times.absentMs, ratio, met ? "" : "  missed");
                for (const auto& wrong : times.wrongReplies) std::printf("    wrong reply: %s\n", wrong.c_str());
                if (!met) status = 1;
            }
            std::fflush(stdout);
        }
    }
    return status;
}
