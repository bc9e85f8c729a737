// An inbox on a temporary folder, a fake clock, a scripted helper log and a
// scripted forwarding endpoint.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/core/inbox/NotificationStore.hpp"
#include "app/core/tests/CoreFakes.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/runtime/FakeClock.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::app::testing {

// The helper's log as the reader sees it: a cursor is an index into
// `records`; a lost cursor reads everything again.
struct FakeHelperLog {
    std::vector<HelperNotification> records;
    // While set, read() ignores the cursor it is given and starts from the first record.
    bool lost = false;
    // While set, each read returns only this error, with no records and no new cursor, but still
    // counts in reads.
    std::optional<std::string> failure;
    int reads = 0;

    NotificationStore::ReadBatch read(const std::optional<JSONLinesCursor>& cursor) {
        ++reads;
        NotificationStore::ReadBatch batch;
        if (failure) {
            batch.error = failure;
            return batch;
        }
        size_t from = 0;
        // With 5 records and a cursor at 3, the batch holds the last two and the new cursor stands
        // at 5. A cursor at 5 resumes with an empty batch. One past the end, as after records were
        // removed, falls back to the start without setting resumedCursor.
        if (cursor && !lost && cursor->offset <= records.size()) {
            from = cursor->offset;
            batch.resumedCursor = true;
        }
        batch.records.assign(records.begin() + static_cast<long>(from), records.end());
        batch.cursor = JSONLinesCursor{7, 7, records.size()};
        return batch;
    }
};

struct Alert {
    std::string title, body;
    std::optional<std::string> link;
};

// The store is declared last and so destroyed first, while the clock, the log and the lists its
// hooks write to still exist. Those hooks hold the rig's address, so the rig must stay in place as
// long as the store lives.
struct InboxRig {
    tr::testing::TempDir data{"inbox-data"};
    std::string dataDirectory = data.path() + "/Tessarune";
    // Nothing in the rig creates this directory; a test that needs one sets its own path before
    // open().
    std::optional<std::string> runtimeDirectory = data.path() + "/no-runtime";
    runtime::FakeClock clock;
    InlineOffloader reads;
    FakeHelperLog log;
    // Forwarding: each call takes the next answer; none left means success.
    std::deque<Status> answers;
    // While set, a forward puts its callback into held and takes no answer; the test completes it
    // later by calling that entry with a status.
    bool holdForwards = false;
    std::vector<std::function<void(Status)>> held;
    std::vector<HelperNotification> forwarded;
    std::vector<Alert> alerts;
    std::vector<std::string> logLines;
    std::function<std::string()> quarantineName;
    std::unique_ptr<NotificationStore> store;

    InboxRig() { ensureApplication(); }

    NotificationStore& open(bool memoryOnly = false) {
        // The old store goes before the new one is built, so two never share the folder. Calling
        // open() again thus acts as a restart: files, helper log and recorded calls remain, and
        // changed directories or a changed quarantineName take effect.
        store.reset();
        NotificationStore::Options o;
        o.dataDirectory = dataDirectory;
        o.runtimeDirectory = runtimeDirectory;
        o.memoryOnly = memoryOnly;
        o.clock = &clock;
        o.reads = &reads;
        o.readLog = [this](const std::optional<JSONLinesCursor>& c) { return log.read(c); };
        o.forward = [this](const HelperNotification& n, std::function<void(Status)> done) {
            // Recorded before the answer is chosen, so refused and held forwards are in the list
            // too.
            forwarded.push_back(n);
            if (holdForwards) return held.push_back(std::move(done));
            Status answer;
            if (!answers.empty()) {
                answer = answers.front();
                answers.pop_front();
            }
            // Answers inside the call, before forward returns to the store.
            done(answer);
        };
        o.alert = [this](const std::string& t, const std::string& b, const std::optional<std::string>& l) {
            alerts.push_back({t, b, l});
        };
        o.quarantineName = quarantineName;
        o.log = [this](const std::string& line) { logLines.push_back(line); };
        store = std::make_unique<NotificationStore>(std::move(o));
        return *store;
    }

    Date now() const { return Date::fromTimePoint(clock.now()); }
    void advance(double seconds) {
        // Moves the clock without pumping events, unlike sync().
        clock.advance(std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(seconds)));
    }

    // Runs a whole sync and what it queued.
    void sync() {
        bool done = false;
        // Needs an open store. A sync that is not complete after the pump fails the expectation
        // below.
        store->syncWithHelper([&] { done = true; });
        pump();
        EXPECT_TRUE(done);
    }

    // Only builds the record; append() puts it into the log. The age counts back from the fake
    // clock, so a negative one gives a time in the future.
    HelperNotification record(std::optional<std::string> key = {}, double secondsAgo = 0,
                              HelperNotification::Kind kind = HelperNotification::Kind::post) {
        HelperNotification n;
        n.id = toUpper(makeUUIDString());
        n.timestamp = now().adding(-secondsAgo);
        n.kind = kind;
        // Part of the random id makes the titles tell records apart.
        n.title = "Title " + n.id.substr(0, 4);
        n.message = "Message";
        n.category = NotificationCategory::lowSpace;
        n.dedupeKey = std::move(key);
        return n;
    }
    // The reference allows changes after adding, but holds only until the next append, which may
    // move the records.
    HelperNotification& append(HelperNotification n) {
        log.records.push_back(std::move(n));
        return log.records.back();
    }
};

// A post made by the app itself, in another category than the helper's records above. Without a
// key or a cooldown those fields stay empty.
inline InboxPost notice(std::string title, std::optional<std::string> key = {},
                        NotificationImportance importance = NotificationImportance::normal,
                        std::optional<double> cooldown = {}) {
    InboxPost p;
    p.title = std::move(title);
    p.message = "Body";
    p.category = NotificationCategory::storageAdvice;
    p.importance = importance;
    p.dedupeKey = std::move(key);
    p.cooldown = cooldown;
    return p;
}

}  // namespace tr::app::testing
