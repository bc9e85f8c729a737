// Scripted helper and an offloader that runs work on the caller's thread.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "app/core/helper/HelperCalls.hpp"
#include "app/core/helper/HelperEndpoint.hpp"

namespace tr::app::testing {

class InlineOffloader final : public Offloader {
public:
    void run(std::function<void()> work) override { work(); }
};

// Answers through the event loop, as the real client does. A call without a
// scripted answer stays pending (a helper that does not answer).
class FakeHelperEndpoint final : public HelperEndpoint {
public:
    std::deque<Result<std::string>> pings;
    std::deque<Result<protocol::HelperHealthStatus>> healths;
    Result<bool> quitAnswer = true;
    int pingCalls = 0, healthCalls = 0, quitCalls = 0, invalidations = 0;
    std::vector<std::function<void(Result<std::string>)>> pendingPings;

    void pingVersion(double, std::function<void(Result<std::string>)> done) override {
        ++pingCalls;
        if (pings.empty()) {
            pendingPings.push_back(std::move(done));
            return;
        }
        auto r = pings.front();
        pings.pop_front();
        answer(std::move(done), r);
    }
    void helperHealth(double, std::function<void(Result<protocol::HelperHealthStatus>)> done) override {
        ++healthCalls;
        if (healths.empty()) return;
        auto r = healths.front();
        healths.pop_front();
        answer(std::move(done), r);
    }
    void requestQuit(std::function<void(Result<bool>)> done) override {
        ++quitCalls;
        answer(std::move(done), quitAnswer);
    }
    // The process a quit request hands out; nothing: the quit answer's error.
    std::function<UniqueFd()> quitProcess;
    void requestQuitWatchingProcess(std::function<void(Result<std::shared_ptr<UniqueFd>>)> done) override {
        ++quitCalls;
        if (!quitAnswer) return answer(std::move(done), Result<std::shared_ptr<UniqueFd>>(quitAnswer.error()));
        auto process = std::make_shared<UniqueFd>(quitProcess ? quitProcess() : UniqueFd());
        answer(std::move(done), Result<std::shared_ptr<UniqueFd>>(process));
    }
    void invalidateAllConnections(std::function<void()> done) override {
        ++invalidations;
        postToGui(QCoreApplication::instance(), std::move(done));
    }

private:
    template <class R>
    static void answer(std::function<void(R)> done, R value) {
        postToGui(QCoreApplication::instance(), [done = std::move(done), value]() mutable { done(std::move(value)); });
    }
};

inline Error failure(std::string text) { return Error{kTessaruneErrorDomain, 1099, std::move(text)}; }

}  // namespace tr::app::testing
