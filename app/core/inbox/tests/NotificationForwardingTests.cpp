/*
 * Exercises how an inbox posts its own notices and forwards them to the helper, using a rig that
 * scripts the helper's answers and the clock. A post either refreshes a row with the same key or
 * adds one, and an added row is queued for forwarding. The rig notes each send in `forwarded`,
 * then answers from `answers` or, with `holdForwards` set, parks the callback in `held` until the
 * test calls it. `pump` has to run before queued sends can be checked.
 */
#include <gtest/gtest.h>

#include "app/core/inbox/tests/InboxRig.hpp"
#include "shared/client/ClientError.hpp"
#include "shared/client/HelperConnection.hpp"

namespace tr::app {
namespace {

using testing::InboxRig;
using testing::notice;
using testing::pump;

// This answer leaves a notice queued for a later flush, while kTooLarge makes the queue drop it.
const Error kUnreachable{client::kConnectionErrorDomain, client::kConnectionInvalid, "connection invalid"};
const Error kTooLarge{"com.brambleoak.Tessarune", 1, "The notification is too large to forward."};

TEST(NotificationPost, RepeatsWithinTheCooldownRefreshOneRow) {
    struct Case {
        const char* name;
        std::optional<double> cooldown;
        double gap;
        size_t rows;
    };
    // The cooldown's end is exclusive: with the default, a gap of 1,799 s refreshes the row and
    // 1,800 s adds one. A zero cooldown therefore adds a row even with no gap at all.
    const Case cases[] = {
        {"default, within", std::nullopt, 1799, 1},
        {"default, at the limit", std::nullopt, 1800, 2},
        {"72,000 s, two hours later", 72000, 7200, 1},
        {"zero", 0, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InboxRig rig;
        auto& inbox = rig.open();
        inbox.post(notice("first", "k", NotificationImportance::normal, c.cooldown));
        // Read first, so that the unread check below shows a refresh makes the row unread again.
        inbox.markRead(inbox.items()[0].id, true);
        rig.advance(c.gap);
        auto second = notice("second", "k", NotificationImportance::critical, c.cooldown);
        second.deepLink = "tessarune://volume?uuid=B";
        auto row = inbox.postNotice(second);
        pump();
        EXPECT_EQ(inbox.items().size(), c.rows);
        EXPECT_EQ(inbox.items()[0].id, row.id);
        EXPECT_EQ(row.title, "second");
        EXPECT_FALSE(row.isRead);
        EXPECT_EQ(row.deepLink, "tessarune://volume?uuid=B");
        // Only the second post is critical, and it counts once whether it refreshed the row or
        // added one.
        EXPECT_EQ(inbox.attentionSeq(), 1);
        // A refresh is not forwarded, so sends match rows.
        EXPECT_EQ(rig.forwarded.size(), c.rows);
    }
}

// Counted from the row's insertion, not from its last refresh.
TEST(NotificationPost, APostEveryTenMinutesMakesARowAndAForwardEveryHalfHour) {
    InboxRig rig;
    auto& inbox = rig.open();
    // Thirteen posts, at minutes 0 to 120. Rows start at 0, 30, 60, 90 and 120, which makes five.
    // Were the cooldown restarted by each refresh, the ten-minute gaps would never reach 1,800 s
    // and one row would remain.
    for (int minute = 0; minute <= 120; minute += 10) {
        inbox.post(notice("Snapshots hold storage", "advice", NotificationImportance::normal, 1800));
        rig.advance(600);
    }
    pump();
    EXPECT_EQ(inbox.items().size(), 5u);
    EXPECT_EQ(rig.forwarded.size(), 5u);
}

TEST(NotificationPost, NoKeyAlwaysAddsAndForwardsWithTheRowsFields) {
    InboxRig rig;
    auto& inbox = rig.open();
    auto p = notice("a");
    p.volumeName = "Data";
    p.cooldown = 60;
    inbox.post(p);
    inbox.post(notice("a"));
    pump();
    ASSERT_EQ(rig.forwarded.size(), 2u);
    const auto& r = rig.forwarded[0];
    // Items run newest first and sends oldest first, so the first send belongs to the second item.
    EXPECT_EQ(r.id, inbox.items()[1].id);
    EXPECT_EQ(r.timestamp, inbox.items()[1].createdAt);
    EXPECT_EQ(r.category, NotificationCategory::storageAdvice);
    EXPECT_EQ(r.volumeName, "Data");
    EXPECT_EQ(r.cooldown, 60);
    EXPECT_TRUE(r.emailable);
    EXPECT_EQ(inbox.attentionSeq(), 0);
}

TEST(NotificationForwarding, WaitsForTheHelperAndKeepsTheNewest200) {
    InboxRig rig;
    auto& inbox = rig.open();
    for (int i = 0; i < 250; ++i) {
        rig.answers.push_back(kUnreachable);
        inbox.post(notice("n" + std::to_string(i)));
    }
    pump();
    rig.answers.clear();
    // The queue holds 200, so of n0 to n249 the oldest fifty, n0 to n49, are gone.
    ASSERT_EQ(inbox.pendingForwards().size(), 200u);
    EXPECT_EQ(inbox.pendingForwards().front().title, "n50");
    // Failed sends were noted here too; clearing leaves just those that the sync sets off.
    rig.forwarded.clear();
    rig.sync();
    ASSERT_EQ(rig.forwarded.size(), 200u);
    EXPECT_EQ(rig.forwarded.front().title, "n50");
    EXPECT_EQ(rig.forwarded.back().title, "n249");
    EXPECT_TRUE(inbox.pendingForwards().empty());
}

TEST(NotificationForwarding, AFailureGivesUpRecordsOlderThanADay) {
    InboxRig rig;
    auto& inbox = rig.open();
    rig.holdForwards = true;
    inbox.post(notice("two days ago"));
    pump();
    // 47 hours now and one more below: at the failure the first notice is 48 hours old and the
    // second one hour.
    rig.advance(86400 * 2 - 3600);
    inbox.post(notice("an hour ago"));
    rig.advance(3600);
    // Two flushes in a row start one loop.
    inbox.flushForwards();
    inbox.flushForwards();
    pump();
    ASSERT_EQ(rig.held.size(), 1u);
    // Age is judged when a send fails, and for the whole queue: the old notice goes, the young one
    // stays.
    rig.held[0](kUnreachable);
    ASSERT_EQ(inbox.pendingForwards().size(), 1u);
    EXPECT_EQ(inbox.pendingForwards()[0].title, "an hour ago");
}

TEST(NotificationForwarding, AnswersThatSayTryLaterKeepTheNotice) {
    struct Case {
        const char* name;
        Error answer;
    };
    const Case cases[] = {
        {"unreachable", kUnreachable},
        {"restarting or draining",
         TessaruneError::make(TessaruneErrorCode::helperRestarting, TessaruneError::kHelperRestarting)},
        {"cancelled", client::cancellationError()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InboxRig rig;
        auto& inbox = rig.open();
        rig.holdForwards = true;
        inbox.post(notice("queued"));
        pump();
        ASSERT_EQ(rig.held.size(), 1u);
        rig.held[0](c.answer);
        ASSERT_EQ(inbox.pendingForwards().size(), 1u);
        EXPECT_EQ(inbox.pendingForwards()[0].title, "queued");
        // The next flush sends it again.
        inbox.flushForwards();
        ASSERT_EQ(rig.held.size(), 2u);
        rig.held[1](Status());
        EXPECT_TRUE(inbox.pendingForwards().empty());
    }
}

TEST(NotificationForwarding, ARefusedRecordIsDroppedAndTheNextOneGoes) {
    InboxRig rig;
    auto& inbox = rig.open();
    rig.holdForwards = true;
    inbox.post(notice("refused"));
    inbox.post(notice("next"));
    pump();
    ASSERT_EQ(rig.held.size(), 1u);
    rig.held[0](kTooLarge);
    // There is no pump or flush in between: the refusal's own callback moves on to the next
    // notice.
    ASSERT_EQ(rig.held.size(), 2u);
    EXPECT_EQ(rig.forwarded[1].title, "next");
    rig.held[1](Status());
    EXPECT_TRUE(inbox.pendingForwards().empty());
    EXPECT_NE(rig.logLines.back().find("The notification is too large to forward."), std::string::npos);
}

TEST(NotificationForwarding, TextsAreCutToTheHelpersLimitsAtACharacterBoundary) {
    InboxRig rig;
    auto& inbox = rig.open();
    // The title is 1,025 bytes. A plain cut at 1,024 would keep half of the é, so the cut falls
    // back to 1,023. The message, at 16,386 bytes, falls back from 16,384 to 16,383 in the same
    // way.
    auto p = notice(std::string(1023, 't') + "\xC3\xA9");  // é straddles 1,024 bytes
    p.message = std::string(16383, 'm') + "\xE2\x82\xAC";  // € straddles 16 KiB
    p.volumeName = std::string(2000, 'v');
    p.dedupeKey = std::string(1500, 'k');
    p.deepLink = "tessarune://volume?uuid=" + std::string(2000, 'A');
    inbox.post(p);
    pump();
    ASSERT_EQ(rig.forwarded.size(), 1u);
    const auto& r = rig.forwarded[0];
    EXPECT_EQ(r.title, std::string(1023, 't'));
    EXPECT_EQ(r.message, std::string(16383, 'm'));
    EXPECT_EQ(r.volumeName->size(), 1024u);
    EXPECT_EQ(r.dedupeKey->size(), 1024u);
    // An overlong link is left out whole, since a shortened one would name a different volume.
    EXPECT_EQ(r.deepLink, std::nullopt);
    // The inbox keeps the whole texts.
    EXPECT_EQ(inbox.items()[0].message.size(), 16386u);
}

}  // namespace
}  // namespace tr::app
