// A scripted helper for restore jobs. Answers come through the event loop,
// as the real client's do; a status request without a scripted answer stays
// pending until the test answers it.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "app/core/versions/RestoreEndpoint.hpp"
#include "shared/runtime/Clock.hpp"

namespace tr::app::testing {

inline Error helperError(int64_t code, std::string text) {
    return Error{kTessaruneErrorDomain, code, std::move(text)};
}

// Volume and path are fixed, so a test states just the job, its phase and its counters.
inline RestoreJobStatus jobStatus(const std::string& jobID, RestoreJobStatus::Phase phase, int64_t files = 0,
                                  int64_t bytes = 0) {
    RestoreJobStatus s;
    s.jobID = jobID;
    s.volumeUUID = "4C3B2A19-0000-4000-8000-00000000ABCD";
    s.path = "/Documents/Report.pdf";
    s.phase = phase;
    s.filesCopied = files;
    s.bytesCopied = bytes;
    return s;
}

// Each call is recorded first, then takes the front entry of its script queue and posts it to the
// callback. An empty queue means an error for starts and active lists, but a parked callback for
// status requests.
class FakeRestoreEndpoint final : public RestoreEndpoint {
public:
    explicit FakeRestoreEndpoint(runtime::Clock& clock) : clock_(clock) {}

    std::deque<Result<std::string>> starts;
    std::vector<RestoreStart> started;
    std::deque<Result<RestoreJobStatus>> statuses;
    std::vector<runtime::Uptime> statusRequests;  // when each was asked
    // Callbacks in the order they were asked. A test that invokes one runs it directly, without
    // the event loop, and removes the entry itself.
    std::vector<std::function<void(Result<RestoreJobStatus>)>> pendingStatuses;
    // Empty: the list call fails as a lost connection does.
    std::deque<Result<std::vector<RestoreJobStatus>>> activeLists;
    int activeListCalls = 0;
    std::vector<std::string> cancelled;

    void startFileRestore(const RestoreStart& start, std::function<void(Result<std::string>)> done) override {
        started.push_back(start);
        // The entry is copied out before the pop, which would destroy it. The queue is checked
        // again there because popping an empty deque is undefined.
        auto r = starts.empty() ? Result<std::string>(helperError(1099, "no answer scripted")) : starts.front();
        if (!starts.empty()) starts.pop_front();
        answer(std::move(done), r);
    }
    void restoreJobStatus(const std::string&, std::function<void(Result<RestoreJobStatus>)> done) override {
        // The time is noted before the script is looked at, so parked requests count too and a
        // test can measure the polling intervals from these entries.
        statusRequests.push_back(clock_.uptime());
        if (statuses.empty()) return pendingStatuses.push_back(std::move(done));
        auto r = statuses.front();
        statuses.pop_front();
        answer(std::move(done), r);
    }
    void activeRestoreJobs(std::function<void(Result<std::vector<RestoreJobStatus>>)> done) override {
        ++activeListCalls;
        using R = Result<std::vector<RestoreJobStatus>>;
        R r = activeLists.empty() ? R(helperError(1099, "Could not reach the helper's socket")) : activeLists.front();
        if (!activeLists.empty()) activeLists.pop_front();
        answer(std::move(done), r);
    }
    void cancelRestoreJob(const std::string& jobID, std::function<void(Status)> done) override {
        cancelled.push_back(jobID);
        // Cancelling is answered with an error each time, while the job ID still lands in
        // `cancelled`; a test sees the request through that list.
        answer(std::move(done), Status(helperError(1099, "Could not reach the helper's socket")));
    }

private:
    template <class R>
    static void answer(std::function<void(R)> done, R value) {
        // The closure owns the callback and the value and does not capture the fake. It is mutable
        // because moving out of its captures needs them non-const.
        postToGui(QCoreApplication::instance(), [done = std::move(done), value]() mutable { done(std::move(value)); });
    }
    runtime::Clock& clock_;
};

}  // namespace tr::app::testing
