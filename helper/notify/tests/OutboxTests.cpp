// What enters the outbox, what it replaces, when the flush is armed, and
// what the outbox file holds, also right after a stop.
#include <filesystem>

#include "helper/notify/tests/NoticeTestSupport.hpp"
#include "shared/email/EmailDigest.hpp"

namespace tr::notify::testing {
namespace {

using Outbox = NoticeTest;
using Kind = HelperNotification::Kind;

// Each case starts from an empty outbox and queues one item. The scope, the master switch and the
// item's emailable flag decide whether it stays; importance also picks the delay, 2 s for critical
// and 60 s for normal.
TEST_F(Outbox, ScopeAndImportanceDecideWhatIsQueuedAndWhen) {
    struct Case {
        const char* what;
        bool enabled;
        EmailScope scope;
        NotificationImportance importance;
        bool emailable;
        bool activity;
        std::optional<double> flushIn;  // nothing: not queued
    } cases[] = {
        {"critical scope drops a normal notice", true, EmailScope::critical, NotificationImportance::normal, true, false, {}},
        {"critical scope mails a critical one in 2 s", true, EmailScope::critical, NotificationImportance::critical, true, false, 2},
        {"notifications scope digests a normal one", true, EmailScope::notifications, NotificationImportance::normal, true, false, 60},
        {"a notice that is not emailable", true, EmailScope::everything, NotificationImportance::critical, false, false, {}},
        {"e-mail off", false, EmailScope::everything, NotificationImportance::critical, true, false, {}},
        {"activity with everything", true, EmailScope::everything, NotificationImportance::normal, true, true, 60},
        {"activity with notifications", true, EmailScope::notifications, NotificationImportance::normal, true, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The old notifier goes before its file, so nothing it still writes can reach the next
        // case.
        notifier_.reset();
        std::filesystem::remove(stores::stateFilePath(stores::kEmailOutboxFile));
        auto config = mailTo(25, c.scope);
        config.enabled = c.enabled;
        storeSettings(config);
        // Activity takes its own entry point, where the case's importance and emailable values
        // play no part.
        if (c.activity) {
            notifier().enqueueActivity(activity("Data"));
        } else {
            auto n = notice("n", c.importance);
            n.emailable = c.emailable;
            notifier().enqueue(n);
        }
        // flushIn serves twice: having a value means one item is pending, and the value itself is
        // the delay checked below.
        EXPECT_EQ(notifier().outboxSnapshot().pending.size(), c.flushIn ? 1u : 0u);
        EXPECT_EQ(flushIn(), c.flushIn);
    }
}

// Three things hold a notice back: its id is already known, its key is already waiting, or its key
// was mailed less than 1800 s ago.
TEST_F(Outbox, DedupeBySourceAndKey) {
    storeSettings(mailTo(25));
    auto& n = notifier();
    const auto first = notice("disk", NotificationImportance::normal, "K");
    n.enqueue(first);
    n.enqueue(first);  // the same notice forwarded again
    n.enqueue(notice("disk again", NotificationImportance::normal, "K"));
    EXPECT_EQ(n.outboxSnapshot().pending.size(), 1u) << "the problem is already waiting";

    advance(60s);  // mailed
    ASSERT_EQ(sent_.size(), 1u);
    n.enqueue(first);
    EXPECT_TRUE(n.outboxSnapshot().pending.empty()) << "a mailed notice is never queued again";

    // The cooldown runs from the mailing, not from the queueing. Mailed at 60 s, the key is still
    // held at 1859 s, which is 1799 s later, and free at 1860 s. Both notices below have new ids,
    // so only the key can stop them.
    advance(1799s);
    n.enqueue(notice("disk", NotificationImportance::normal, "K"));
    EXPECT_TRUE(n.outboxSnapshot().pending.empty()) << "within the key's cooldown";
    advance(1s);
    n.enqueue(notice("disk", NotificationImportance::normal, "K"));
    EXPECT_EQ(n.outboxSnapshot().pending.size(), 1u) << "after the cooldown";
}

// Follows one key through problem and recovery. A recovery is queued only if its problem is still
// waiting or has been mailed, and at most one item per key waits at a time.
TEST_F(Outbox, Resolutions) {
    storeSettings(mailTo(25));
    auto& n = notifier();
    auto resolution = [](const std::string& key) {
        return HelperNotification::resolution(key, "fixed", "fixed", NotificationCategory::success);
    };

    n.enqueue(resolution("never"));
    EXPECT_TRUE(n.outboxSnapshot().pending.empty()) << "a recovery of a problem nobody was told about";

    n.enqueue(notice("problem", NotificationImportance::normal, "K"));
    n.enqueue(resolution("K"));
    auto pending = n.outboxSnapshot().pending;
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_TRUE(pending[0].isResolution) << "the waiting problem is replaced by its recovery";

    // The waiting recovery does not block the problem as a duplicate; the newer state takes its
    // place.
    n.enqueue(notice("problem back", NotificationImportance::normal, "K"));
    pending = n.outboxSnapshot().pending;
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_FALSE(pending[0].isResolution) << "the problem is back before its recovery went out";

    // Mailing the problem puts K into emailedUnresolvedKeys. That entry is what lets the next
    // recovery in, although no problem is waiting any more.
    advance(60s);
    EXPECT_TRUE(n.outboxSnapshot().emailedUnresolvedKeys.contains("K"));
    n.enqueue(resolution("K"));
    advance(60s);
    EXPECT_FALSE(n.outboxSnapshot().emailedUnresolvedKeys.contains("K")) << "a mailed recovery closes the key";
    // One mail for the problem and one for its recovery; the changes made while K was still
    // waiting cost no mail of their own.
    EXPECT_EQ(sent_.size(), 2u);
}

// A forwarded notice's id is known only among what the same user
// forwarded: a user who pushes the id of the helper's coming alert first
// cannot get that alert dropped, yet forwarding one notice twice is one item.
TEST_F(Outbox, AForwardedIdIsKnownOnlyToItsSender) {
    storeSettings(mailTo(25));
    auto& n = notifier();
    const auto alert = notice("alert");
    const EmailNotifier::Forwarder user{1000, "someone"}, other{1001, "else"};
    // The same id lives in three separate spaces: the helper's own, user 1000's and user 1001's.
    // Each space adds one item the first time and none on a repeat, hence 1, 2, 2, 3, 3.
    struct Step {
        const char* what;
        std::optional<EmailNotifier::Forwarder> by;  // nothing: the helper's own
        size_t pending;
    } steps[] = {
        {"a user forwards the alert's id first", user, 1},
        {"the helper's own alert is still queued", std::nullopt, 2},
        {"the same user again", user, 2},
        {"another user", other, 3},
        {"the helper again", std::nullopt, 3},
    };
    for (const auto& s : steps) {
        if (s.by) {
            // The result is false both for a notice that was queued and for a repeat, so only the
            // outbox size tells them apart.
            EXPECT_FALSE(n.enqueueForwarded(alert, *s.by)) << s.what;
        } else {
            n.enqueue(alert);
        }
        EXPECT_EQ(n.outboxSnapshot().pending.size(), s.pending) << s.what;
    }
    advance(60s);  // mailed: the sent ids keep the same spaces
    ASSERT_EQ(sent_.size(), 1u);
    n.enqueue(alert);
    EXPECT_FALSE(n.enqueueForwarded(alert, user));
    EXPECT_TRUE(n.outboxSnapshot().pending.empty());
}

// With a limit of 500, items 0 to 500 are queued, item 0 is dropped and counted, and item 1
// becomes the front. The notices have no key, so none is taken for a duplicate, and the clock
// stands still, so no flush empties the queue meanwhile.
TEST_F(Outbox, The501stItemDropsTheOldest) {
    storeSettings(mailTo(25));
    auto& n = notifier();
    std::string firstID;
    for (int i = 0; i < EmailDigest::maxPending + 1; ++i) {
        auto item = notice("n" + std::to_string(i));
        if (i == 1) firstID = item.id;
        n.enqueue(item);
    }
    const auto outbox = n.outboxSnapshot();
    ASSERT_EQ(outbox.pending.size(), static_cast<size_t>(EmailDigest::maxPending));
    EXPECT_EQ(outbox.dropped, 1);
    EXPECT_EQ(outbox.pending.front().sourceID, firstID);
}

// The earliest request wins, but never before retryNotBefore: a request for 2 s with a back-off of
// 600 s is armed for 600 s.
TEST_F(Outbox, ArmingNeverPostponesAnEarlierFlush) {
    storeSettings(mailTo(25));
    auto& n = notifier();
    struct Case {
        const char* what;
        std::vector<double> requests;
        std::optional<double> retryIn;
        double expected;
    } cases[] = {
        {"60 s while 2 s is armed keeps 2 s", {2, 60}, {}, 2},
        {"2 s while 60 s is armed re-arms for 2 s", {60, 2}, {}, 2},
        {"back-off 10 minutes ahead wins", {2}, 600, 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        n.stop();
        if (c.retryIn) {
            // The back-off is planted through the file: the current outbox is written back with
            // only retryNotBefore changed, and the next notifier reads it.
            auto outbox = n.outboxSnapshot();
            outbox.retryNotBefore = now().adding(*c.retryIn);
            ASSERT_TRUE(stores::writeStateFile(stores::kEmailOutboxFile, encodeOutbox(outbox)).ok());
            notifier_.reset();
        }
        // Goes through notifier() and not n, because a case with a back-off has just destroyed the
        // notifier n refers to.
        for (double r : c.requests) notifier().scheduleFlush(r);
        EXPECT_EQ(flushIn(), c.expected);
    }
}

// No sending fails here. The reported failure is written into the outbox file beside the 20
// waiting items, and a second notifier picks both up as after a restart.
TEST_F(Outbox, TurningEmailOffEmptiesTheQueueAndResolvesTheFailureNotice) {
    storeSettings(mailTo(25));
    bool resolved = false;
    notifier().setFailureHooks(nullptr, [&] { resolved = true; });
    for (int i = 0; i < 20; ++i) notifier().enqueue(notice("n" + std::to_string(i)));
    {
        auto outbox = notifier().outboxSnapshot();
        outbox.failureReported = true;
        ASSERT_TRUE(stores::writeStateFile(stores::kEmailOutboxFile, encodeOutbox(outbox)).ok());
    }
    notifier_.reset();
    // Hooks belong to the notifier object, so the new one needs them again.
    notifier().setFailureHooks(nullptr, [&] { resolved = true; });
    notifier().startUp();
    EXPECT_EQ(flushIn(), 60) << "items waiting at start-up";

    auto off = mailTo(25);
    off.enabled = false;
    storeSettings(off);
    // The hook must have run by the time this returns, as nothing settles the queues before the
    // check.
    notifier().settingsDidChange();
    EXPECT_TRUE(resolved);
    EXPECT_TRUE(notifier().outboxSnapshot().pending.empty());
    EXPECT_FALSE(notifier().outboxSnapshot().failureReported);
    EXPECT_EQ(flushIn(), std::nullopt);
}

// A missing, damaged or wrongly typed file gives a default outbox instead of an error, while
// fields that are present and valid are kept. The whole outbox is compared, so fields a case does
// not name must have their defaults.
TEST_F(Outbox, FileReading) {
    struct Case {
        const char* what;
        std::optional<std::string> content;  // nothing: no file
        EmailOutbox expected;
    } cases[] = {
        {"missing file", std::nullopt, {}},
        {"only pending", std::string(R"({"pending":[]})"), {}},
        {"a wrong type", std::string(R"({"dropped":"many"})"), {}},
        {"not JSON", std::string("\x01garbage"), {}},
        {"dropped kept", std::string(R"({"dropped":4,"failureReported":true})"), {.dropped = 4, .failureReported = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        notifier_.reset();
        std::filesystem::remove(stores::stateFilePath(stores::kEmailOutboxFile));
        if (c.content) {
            // No settings are stored in this test, so the state directory may not exist yet.
            ASSERT_TRUE(stores::writeStateFileEnsuringDirectory(stores::kEmailOutboxFile, *c.content).ok());
        }
        EXPECT_EQ(notifier().outboxSnapshot(), c.expected);
    }
}

TEST_F(Outbox, AnItemQueuedJustBeforeStopIsInTheFile) {
    storeSettings(mailTo(25));
    const auto n = notice("queued before the quit");
    notifier().enqueue(n);
    // Stays below the 250 ms after which additions are written, so the item can only have reached
    // the file through stop(). The file is read right after it, which means stop() must finish the
    // write before it returns.
    advance(10ms);
    notifier().stop();  // the drain ends the process right after this
    auto read = stores::readStateFile(stores::kEmailOutboxFile);
    ASSERT_EQ(read.outcome, stores::FileRead::Outcome::read);
    auto stored = decodeOutbox(read.data);
    ASSERT_TRUE(stored.ok());
    ASSERT_EQ(stored->pending.size(), 1u);
    EXPECT_EQ(stored->pending[0].sourceID, n.id);
}

// The delay counts from the first addition and the second does not restart it. Queued at 0 and 100
// ms, both items are in the file at 250 ms, not at 350 ms.
TEST_F(Outbox, AdditionsAreWrittenTogether250msLater) {
    storeSettings(mailTo(25));
    notifier().enqueue(notice("a"));
    advance(100ms);
    notifier().enqueue(notice("b"));
    // At 100 ms nothing may be on disk yet; a file here would mean each addition is written on its
    // own.
    EXPECT_FALSE(stores::stateFileExists(stores::kEmailOutboxFile));
    advance(150ms);
    auto read = stores::readStateFile(stores::kEmailOutboxFile);
    ASSERT_EQ(read.outcome, stores::FileRead::Outcome::read);
    EXPECT_EQ(decodeOutbox(read.data)->pending.size(), 2u);
}

}  // namespace
}  // namespace tr::notify::testing
