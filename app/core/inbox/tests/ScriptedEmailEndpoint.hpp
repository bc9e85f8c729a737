// The helper's e-mail settings in memory, for the model's and the pane's tests.
#pragma once

#include <QCoreApplication>

#include <deque>
#include <functional>
#include <vector>

#include "app/core/inbox/EmailSettingsModel.hpp"

namespace tr::app::testing {

using Snapshot = EmailNotificationSettingsSnapshot;

inline const Error kMailRefused{"com.brambleoak.Tessarune", 13, "Only an administrator may change the e-mail settings."};
inline const Error kMailUnreachable{"com.brambleoak.Tessarune", 1, "The helper did not answer."};

// The helper's settings in memory. Answers come through the event loop; a
// held call waits until the test releases it.
struct ScriptedEmailEndpoint final : EmailSettingsEndpoint {
    // What the next successful answer carries; an accepted update changes it.
    Snapshot stored;
    // Each call takes one error from the front of its queue, and an empty queue means success.
    std::deque<Error> getFailures, setFailures, testFailures;
    std::vector<EmailNotificationSettingsUpdate> updates;
    int gets = 0, tests = 0;
    bool holdTests = false;
    // The replies capture this object, so release them while it still exists.
    std::vector<std::function<void()>> held;

    template <class R, class F>
    void answer(std::deque<Error>& failures, F done, R value) {
        // The outcome is fixed at the time of the call; later changes to `stored` do not reach an
        // answer already under way.
        Result<R> r = failures.empty() ? Result<R>(std::move(value)) : Result<R>(failures.front());
        if (!failures.empty()) failures.pop_front();
        // Queued, so `done` does not run inside the call. It needs an application object and a
        // running event loop.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [done, r] { done(r); }, Qt::QueuedConnection);
    }
    void getSettings(std::function<void(Result<Snapshot>)> done) override {
        ++gets;
        answer(getFailures, done, stored);
    }
    void setSettings(const EmailNotificationSettingsUpdate& u, std::function<void(Result<Snapshot>)> done) override {
        // Recorded before the outcome is known, so refused updates are listed too.
        updates.push_back(u);
        if (setFailures.empty()) {
            stored.configuration = u.configuration;
            // No password leaves the flag alone, an empty one clears it, and other text sets it.
            if (u.password) stored.hasPassword = !u.password->empty();
        }
        answer(setFailures, done, stored);
    }
    void sendTest(std::function<void(Status)> done) override {
        ++tests;
        // Unlike `answer`, this picks its failure when it runs, so a test can script one while the
        // call is held.
        auto reply = [this, done] {
            Status s = testFailures.empty() ? Status() : Status(testFailures.front());
            if (!testFailures.empty()) testFailures.pop_front();
            done(s);
        };
        if (holdTests) return held.push_back(reply);
        QMetaObject::invokeMethod(QCoreApplication::instance(), reply, Qt::QueuedConnection);
    }
};

inline Snapshot mailSettings() {
    Snapshot s;
    s.configuration.enabled = true;
    s.configuration.recipients = {"ops@example.test"};
    s.configuration.fromAddress = "helper@example.test";
    s.configuration.host = "smtp.example.test";
    s.hasPassword = true;
    s.delivery.pendingCount = 2;
    return s;
}

}  // namespace tr::app::testing
