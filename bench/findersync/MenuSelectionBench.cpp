// The item menu for a large selection, as the file manager's main thread
// builds it: every selected file resolved to its observed root. The anchor
// in the same run is realpath(3) of the same files; the menu should cost at
// most twice that.
//   tr_findersync_menu_bench [--benchmark_filter=...]
#include <climits>
#include <cstdlib>
#include <fstream>

#include <benchmark/benchmark.h>

#include "findersync/core/FinderMenus.hpp"
#include "shared/mounts/MountTable.hpp"
#include "tests/support/BtrfsFixture.hpp"

namespace {

using namespace tr;

struct Selection {
    testing::BtrfsFixture fixture;
    std::vector<std::string> paths;
    explicit Selection(int count) {
        for (int i = 0; i < count; ++i) {
            paths.push_back(fixture.volume() + "/file-" + std::to_string(i) + ".txt");
            std::ofstream(paths.back()) << i;
        }
    }
};

Selection& selection(int count) {
    static std::map<int, std::unique_ptr<Selection>> made;
    auto& s = made[count];
    if (!s) s = std::make_unique<Selection>(count);
    return *s;
}

void BM_RealpathAnchor(benchmark::State& state) {
    auto& s = selection(int(state.range(0)));
    char buffer[PATH_MAX];
    for (auto _ : state)
        for (const auto& p : s.paths) benchmark::DoNotOptimize(::realpath(p.c_str(), buffer));
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_ItemMenu(benchmark::State& state) {
    auto& s = selection(int(state.range(0)));
    findersync::RootTable table;
    const std::string mount = s.fixture.volume();
    table.replace({{mount, {mount, "BENCH", "bench", false, {}}}});
    for (auto _ : state) {
        auto menu = findersync::itemMenu(table, s.paths);
        if (!menu) state.SkipWithError("no menu for the selection");
        benchmark::DoNotOptimize(menu);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(BM_RealpathAnchor)->Arg(500)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ItemMenu)->Arg(500)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
