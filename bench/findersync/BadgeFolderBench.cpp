// A folder as the file manager walks it for emblems: each file asked from
// the installed host after the previous answer came, on the host's peer
// socket as the shim asks (counter peer 1), else over the session bus.
// Cold: right after a badges-setting change (no answer cached, both gates
// asked again); warm: every answer cached. The anchor in the same round is
// the same fileVersions calls through HelperClient on one thread, made by
// a copy of this program installed as a client. Targets: cold at most
// 1.5x the anchor, warm at most 0.2x (counters cold_x and warm_x).
// The floor: a pass as many requests long, each after a pause as long as
// the anchor's mean call, for a name the host refuses without a helper
// call or a file read; only the requests are timed. bus_us is their median
// round trip at the cold pace, floor_x the ratio of a host that cost
// nothing but the bus: (anchor + files x bus_us) / anchor.
// The floor's requests go on the walk's connection. The requests are
// made with sd-bus on the walking thread, one blocking
// call at a time, as the anchor's client calls the helper: a blocking Qt
// D-Bus call passes through Qt's connection thread on the way out and
// back, two thread wake-ups per file that would be the bench's, not the
// host's. (The shim's GDBus has such a thread as well: the file
// manager's cost, not the host's.)
//   dbus-run-session -- tr_findersync_badge_bench [--benchmark_filter=/200/]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <systemd/sd-bus.h>

#include "findersync/host/BadgeBus.hpp"
#include "findersync/host/FinderSyncBus.hpp"
#include "findersync/host/tests/HostTestSupport.hpp"
#include "findersync/host/tests/InstalledHostSupport.hpp"
#include "helper/service/tests/ServiceTestSupport.hpp"
#include "shared/client/HelperClient.hpp"
#include "shared/rules/HelperSettings.hpp"

namespace {

using namespace tr;
using namespace tr::findersync::testing;
using Clock = std::chrono::steady_clock;

// Run as an installed client: times fileVersions for every path of the
// list (volume-relative, one a line) and prints the nanoseconds.
int anchorMain(char** argv) {
    client::HelperClient helper({argv[2], client::HelperRequirement{0, argv[3]}, nullptr});
    std::vector<std::string> paths;
    std::ifstream in(argv[5]);
    for (std::string line; std::getline(in, line);) paths.push_back(line);
    const auto start = Clock::now();
    for (const auto& p : paths)
        if (!helper.fileVersions(argv[4], p)) return 1;
    std::printf("%lld\n", static_cast<long long>((Clock::now() - start).count()));
    return 0;
}

// The host's badge connection on the calling thread only: its peer socket
// once the host told its address, as the shim asks, else the session bus.
class WalkerBus {
public:
    WalkerBus() {
        if (sd_bus_open_user(&bus_) < 0) bus_ = nullptr;
    }
    ~WalkerBus() { sd_bus_flush_close_unref(bus_); }
    WalkerBus(const WalkerBus&) = delete;
    WalkerBus& operator=(const WalkerBus&) = delete;

    // Asks the host's session name for its peer address once and moves
    // there; false (the session bus kept) when it has none.
    bool usePeer() {
        sd_bus_message* reply = nullptr;
        const char* address = nullptr;
        if (!bus_ || sd_bus_call_method(bus_, findersync::kBadgeBusName, findersync::kHostPath,
                                        findersync::kHostInterface, "BadgeAddress", nullptr, &reply, "") < 0)
            return false;
        sd_bus* peer = nullptr;
        const bool ok = sd_bus_message_read(reply, "s", &address) >= 0 && address[0] && sd_bus_new(&peer) >= 0 &&
                        sd_bus_set_address(peer, address) >= 0 && sd_bus_start(peer) >= 0;
        sd_bus_message_unref(reply);
        if (!ok) {
            sd_bus_unref(peer);
            return false;
        }
        sd_bus_flush_close_unref(bus_);
        bus_ = peer;
        peer_ = true;
        return true;
    }
    bool onPeer() const { return peer_; }

    // The host's answer, as the shim asks for it; "<no reply>" when none came.
    std::string badge(const std::string& path, uint64_t id) {
        sd_bus_message* call = nullptr;
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        std::string answer = "<no reply>";
        const char* text = nullptr;
        if (bus_ &&
            sd_bus_message_new_method_call(bus_, &call, peer_ ? nullptr : findersync::kBadgeBusName,
                                           findersync::kHostPath, findersync::kHostInterface, "RequestBadge") >= 0 &&
            sd_bus_message_set_auto_start(call, 0) >= 0 &&
            sd_bus_message_append_array(call, 'y', path.data(), path.size()) >= 0 &&
            sd_bus_message_append(call, "t", id) >= 0 &&
            sd_bus_call(bus_, call, 40'000'000, &error, &reply) >= 0 && sd_bus_message_read(reply, "s", &text) >= 0)
            answer = text;
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(call);
        return answer;
    }

private:
    sd_bus* bus_ = nullptr;
    bool peer_ = false;
};

struct Folder {
    std::unique_ptr<MediaFolder> media = std::make_unique<MediaFolder>();
    tr::testing::ServiceHarness h;
    tr::testing::TempDir data{"badge-bench"};
    std::vector<std::string> names;
    std::string list;
    std::unique_ptr<HostProcess> host;
    WalkerBus walker;
    uint64_t nextID = 0;

    explicit Folder(int count) {
        media->restore();
        std::filesystem::create_directories(h.volume.volume() + "/folder");
        for (int i = 0; i < count; ++i) {
            names.push_back("/folder/file-" + std::to_string(i) + ".txt");
            std::ofstream(h.volume.volume() + names.back()) << i;
        }
        list = data.path() + "/paths";
        std::ofstream out(list);
        for (const auto& n : names) out << n << "\n";
        HelperSettings on;
        on.finderBadgesEnabled = true;
        h.call("setHelperSettings:reply:", nlohmann::json::array({tr::testing::base64(toJSON(on).dump())}));
        h.createManualSnapshots(3);
        h.helper.waitForHistoryIdle(std::chrono::minutes(10));
        host = std::make_unique<HostProcess>(h.helper.prefix() + "/libexec/tessarune-findersync", h.helper.root(),
                                             data.path());
        waitFor([&] { return observes(h.volume.volume()); });
        walker.usePeer();
    }

    // One pass over the folder; false when an answer was not "history-3".
    bool walk() {
        bool ok = true;
        for (const auto& n : names) ok = walker.badge(h.volume.volume() + n, ++nextID) == "history-3" && ok;
        return ok;
    }

    // The floor's pass: the round trip of each request, in seconds, each
    // after `pause`; empty when an answer was not none.
    std::vector<double> busPass(std::chrono::nanoseconds pause) {
        // Not absolute: refused at once, before any resolving.
        const std::string refused = "floor";
        const timespec wait{time_t(pause.count() / 1'000'000'000), long(pause.count() % 1'000'000'000)};
        std::vector<double> trips;
        trips.reserve(names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            ::clock_nanosleep(CLOCK_MONOTONIC, 0, &wait, nullptr);
            const auto start = Clock::now();
            const bool none = walker.badge(refused, ++nextID).empty();
            trips.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            if (!none) return {};
        }
        return trips;
    }
};

Folder& folder(int count) {
    static std::map<int, std::unique_ptr<Folder>> made;
    auto& f = made[count];
    if (!f) f = std::make_unique<Folder>(count);
    return *f;
}

void forgetAnswers() {
    QDBusConnection::sessionBus().send(
        QDBusMessage::createSignal("/com/brambleoak/tessarune", "com.brambleoak.tessarune", "badgesSettingChanged"));
    // The host asks the helper for the setting again before it is ready.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// One round: the anchor's calls, a cold pass, a warm pass, back to back, so
// that the load of a shared machine weighs on all three alike; the ratios
// are the medians of the rounds'.
void BM_BadgeFolder(benchmark::State& state) {
    auto& f = folder(int(state.range(0)));
    static std::string probe;
    if (probe.empty())
        probe = tr::testing::InstalledBuild::shared().addTestClient(
            "gui", std::filesystem::read_symlink("/proc/self/exe").string());
    std::vector<double> anchors, colds, warms, coldRatios, warmRatios, trips, floorRatios;
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    auto timed = [](const std::function<bool()>& pass) {
        const auto start = Clock::now();
        const bool ok = pass();
        return std::make_pair(ok, std::chrono::duration<double>(Clock::now() - start).count());
    };
    for (auto _ : state) {
        auto r = f.h.helper.runClient({probe, "--anchor", f.h.helper.socketPath(),
                                       tr::testing::InstalledBuild::shared().helperExecutable(), f.h.volumeUUID(),
                                       f.list});
        if (r.status != 0) {
            state.SkipWithError("the anchor's calls failed");
            return;
        }
        const double anchor = double(std::stoll(r.out)) / 1e9;
        forgetAnswers();
        auto [coldOK, cold] = timed([&] { return f.walk(); });
        // Answers last 45 s: a pass that outlasts them is partly cold again.
        auto [warmOK, warm] = timed([&] { return f.walk(); });
        if (!coldOK || !warmOK) {
            state.SkipWithError("an answer was not history-3");
            return;
        }
        const auto pause = std::chrono::nanoseconds(int64_t(anchor * 1e9 / double(f.names.size())));
        auto bus = f.busPass(pause);
        if (bus.empty()) {
            state.SkipWithError("a refused name got an answer");
            return;
        }
        anchors.push_back(anchor);
        colds.push_back(cold);
        warms.push_back(warm);
        coldRatios.push_back(cold / anchor);
        warmRatios.push_back(warm / anchor);
        const double trip = median(bus);
        trips.push_back(trip);
        floorRatios.push_back((anchor + double(f.names.size()) * trip) / anchor);
        state.SetIterationTime(cold);
    }
    state.counters["anchor_ms"] = median(anchors) * 1e3;
    state.counters["cold_ms"] = median(colds) * 1e3;
    state.counters["warm_ms"] = median(warms) * 1e3;
    state.counters["cold_x"] = median(coldRatios);  // target <= 1.5
    state.counters["warm_x"] = median(warmRatios);  // target <= 0.2
    state.counters["bus_us"] = median(trips) * 1e6;
    state.counters["floor_x"] = median(floorRatios);
    state.counters["peer"] = f.walker.onPeer() ? 1 : 0;  // 0: through the bus daemon
}

// The cache keeps 4,096 answers: a larger folder's second walk is cold
// again, so its warm_x says nothing; the warm target is read at 4,096.
BENCHMARK(BM_BadgeFolder)->Arg(200)->Arg(4096)->Arg(10000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--anchor") return anchorMain(argv);
    findersync::testing::ensureApplication();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
