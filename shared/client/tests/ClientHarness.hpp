// A client wired to a fake helper and a fake clock, and a printable form of
// results so tables of cases can state what they expect.
#pragma once

#include <chrono>
#include <future>
#include <thread>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shared/client/HelperClient.hpp"
#include "shared/client/tests/FakeCallClock.hpp"
#include "shared/client/tests/FakeHelper.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::client::testing {

struct ClientHarness {
    tr::testing::TempDir dir{"tessarune-client"};
    FakeHelper helper{dir.file("helper.sock")};
    std::shared_ptr<FakeCallClock> clock = std::make_shared<FakeCallClock>();
    HelperClient client{HelperClient::Configuration{helper.socketPath(), FakeHelper::selfRequirement(), clock}};
};

template <class F>
auto inBackground(F f) {
    return std::async(std::launch::async, std::move(f));
}

// The drop of a broken connection runs on that connection's own thread.
inline bool waitUntilDropped(const HelperClient& client, ConnectionPurpose purpose) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (client.hasConnection(purpose)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

inline std::string describe(const Error& e) {
    return "err:" + e.domain + ":" + std::to_string(e.code) + ":" + e.description;
}
inline std::string show(const std::string& v) { return v; }
inline std::string show(bool v) { return v ? "true" : "false"; }
inline std::string show(int64_t v) { return std::to_string(v); }
inline std::string show(const std::set<uint64_t>& v) {
    std::string out;
    for (auto x : v) out += (out.empty() ? "" : ",") + std::to_string(x);
    return out;
}
template <class T>
std::string describe(const Result<T>& r) {
    if (!r.ok()) return describe(r.error());
    return "ok:" + show(r.value());
}
inline std::string describe(const Status& s) { return s.ok() ? "ok" : describe(s.error()); }
// Success or the error of a call whose value a separate test reads.
template <class T>
std::string status(const Result<T>& r) {
    return r.ok() ? "ok" : describe(r.error());
}

inline std::string clientErr(const std::string& text) {
    return "err:com.brambleoak.Tessarune.Error:1099:" + text;
}

}  // namespace tr::client::testing
