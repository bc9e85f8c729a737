// Round trips of protocolVersionWithReply: through the installed helper:
// over one connection, and over 8 connections at once (one per thread).
// The helper accepts only installed clients, so the benchmark installs the
// build, names its own installed copy as a test client, starts the helper
// under a temporary root and runs the measurements from that copy.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "platform/xpc/Connection.hpp"
#include "platform/xpc/Socket.hpp"
#include "shared/protocol/TessaruneXPC.hpp"
#include "shared/core/Paths.hpp"
#include "tests/support/InstalledHelper.hpp"

namespace {

void roundTrips(benchmark::State& state) {
    auto fd = tr::xpc::connectUnix(tr::paths::helperSocket());
    if (!fd.ok()) {
        state.SkipWithError(fd.error().description.c_str());
        return;
    }
    tr::xpc::Connection connection(std::move(*fd));
    uint64_t id = 0;
    for (auto _ : state) {
        if (!connection.send(tr::xpc::Call{++id, "protocolVersionWithReply:", nlohmann::json::array()}).ok()) {
            state.SkipWithError("send failed");
            return;
        }
        auto reply = connection.receive();
        // The helper pushes its events (free space, snapshot lists) to every
        // connection; they come between a call and its reply.
        while (reply.status == tr::xpc::ReceiveStatus::message && reply.message.contains("event"))
            reply = connection.receive();
        if (reply.status != tr::xpc::ReceiveStatus::message || reply.message["reply"][0] != tr::TessaruneXPC::protocolVersion) {
            state.SkipWithError("no reply (is this copy an installed client?)");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(roundTrips)->Name("protocolVersion/1 connection")->UseRealTime();
BENCHMARK(roundTrips)->Name("protocolVersion/8 connections")->Threads(8)->UseRealTime();

std::string selfPath() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("TESSARUNE_ROOT") == nullptr) {
        // Set-up side: install, start the helper, run the installed copy.
        if (!std::getenv("TESSARUNE_BUILD_DIR")) ::setenv("TESSARUNE_BUILD_DIR", TESSARUNE_BENCH_BUILD_DIR, 1);
        auto& build = tr::testing::InstalledBuild::shared();
        const std::string installed = build.addTestClient("cli", selfPath());
        tr::testing::InstalledHelper helper;
        std::vector<std::string> args = {installed};
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        auto result = helper.runClient(args);
        std::cout << result.out;
        std::cerr << result.err;
        return result.status;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
