// The poster: per-key cooldowns kept across restarts, the three hand-overs
// of one delivered notice, and the free-space early warning.
#include <nlohmann/json.hpp>

#include "helper/notify/tests/NoticeTestSupport.hpp"

namespace tr::notify::testing {
namespace {

using Poster = NoticeTest;

// Each case replays posts of one key against a fresh poster and checks after each whether the log
// grew. The third case posts at 7200 s, past the 1800 s default, yet is dropped because that
// notice brings its own cooldown of 21600 s. In the fourth, the cooldown runs from the delivered
// post: had the drop at 1000 s counted, the post at 1800 s would come only 800 s later and be
// dropped too.
TEST_F(Poster, CooldownsPerKey) {
    struct Step {
        double at;  // seconds after the first post
        // Empty leaves the notice without a cooldown of its own, so the poster's default applies.
        std::optional<double> cooldown;
        bool delivered;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"1799 s later is dropped", {{0, {}, true}, {1799, {}, false}}},
        {"1800 s later is delivered", {{0, {}, true}, {1800, {}, true}}},
        {"its own cooldown holds past the default", {{0, {}, true}, {7200, 21600, false}}},
        {"a dropped post does not move the date", {{0, {}, true}, {1000, {}, false}, {1800, {}, true}}},
        {"a resolution opens the key again", {{0, {}, true}, {-1, {}, true}, {10, {}, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NotificationLog::resetForTesting();
        // A poster takes up the stored dates when it is built, so the file must go first;
        // otherwise K from the previous case could still be cooling down.
        std::filesystem::remove(stores::stateFilePath(stores::kNotificationsStateFile));
        HelperNotifications poster(notifier(), clock_);
        const Date start = now();
        for (const auto& step : c.steps) {
            // A negative time marks a resolve of K instead of a post, and the clock stays where it
            // is; the fifth case then delivers at 10 s, well inside the 1800 s.
            if (step.at < 0) {
                poster.resolve("K", "ok", "ok");
                continue;
            }
            // Step times count from the start of the case, so only the part not yet elapsed is
            // added: after a step at 1000 s, the one at 1800 s advances the clock by 800 s.
            const double offset = step.at - (now().sinceReferenceDate - start.sinceReferenceDate);
            clock_.advance(std::chrono::milliseconds(static_cast<int64_t>(offset * 1000)));
            auto n = notice("problem", NotificationImportance::normal, "K");
            n.cooldown = step.cooldown;
            const auto before = loggedNotices().size();
            poster.post(n);
            EXPECT_EQ(loggedNotices().size() - before, step.delivered ? 1u : 0u) << "at " << step.at;
        }
    }
}

// Each HelperNotifications built here stands for a start of the helper: what it knows of earlier
// notices comes from the state file. The inner scopes destroy one poster before the next is built.
TEST_F(Poster, StateFileSurvivesRestartsAndForgetsAWeekOldEntry) {
    {
        HelperNotifications first(notifier(), clock_);
        first.post(notice("problem", NotificationImportance::normal, "recent"));
    }
    clock_.advance(10min);
    {
        HelperNotifications restarted(notifier(), clock_);
        restarted.post(notice("problem", NotificationImportance::normal, "recent"));
        EXPECT_EQ(loggedNotices().size(), 1u) << "the cooldown holds across a restart";
    }

    // An entry 8 days old counts as open until the next save drops it.
    const Date old = now().adding(-8 * 86400);
    ASSERT_TRUE(stores::writeStateFile(stores::kNotificationsStateFile,
                                       encodeNotificationState({{"old", old}, {"recent", now()}}))
                    .ok());
    HelperNotifications poster(notifier(), clock_);
    EXPECT_TRUE(poster.hasOpenNotice("old"));
    // Posting an unrelated key makes the poster save, and that save drops the 8-day-old entry from
    // memory as well as from the file read back below.
    poster.post(notice("other", NotificationImportance::normal, "other"));
    EXPECT_FALSE(poster.hasOpenNotice("old"));
    auto read = stores::readStateFile(stores::kNotificationsStateFile);
    ASSERT_EQ(read.outcome, stores::FileRead::Outcome::read);
    auto stored = decodeNotificationState(read.data);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->contains("old"));
    EXPECT_TRUE(stored->contains("recent"));
    EXPECT_TRUE(stored->contains("other"));

    // A damaged state file starts an empty map without a word.
    ASSERT_TRUE(stores::writeStateFile(stores::kNotificationsStateFile, "{not json").ok());
    HelperNotifications fresh(notifier(), clock_);
    EXPECT_FALSE(fresh.hasOpenNotice("recent"));
}

TEST_F(Poster, OneDeliveredNoticeIsLoggedPushedAndQueued) {
    storeSettings(mailTo(25));
    std::vector<std::string> pushed;
    poster().setPush([&](const std::string& json) { pushed.push_back(json); });
    const auto n = notice("Tessarune snapshot failed", NotificationImportance::critical);
    // Called directly, with no post before it; the same id must then turn up in the log, the
    // pushed JSON and the outbox.
    poster().deliver(n);

    const auto logged = loggedNotices();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].id, n.id);
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(HelperNotification::fromJSON(pushed[0])->id, n.id);
    const auto outbox = notifier().outboxSnapshot();
    ASSERT_EQ(outbox.pending.size(), 1u);
    EXPECT_EQ(outbox.pending[0].sourceID, n.id);
}

TEST_F(Poster, EmailFailureNoticeIsNeverMailedButItsRecoveryIs) {
    storeSettings(mailTo(25));
    poster().reportEmailDeliveryFailure("mail.example.test", "The server said no.");
    // Mail is configured above, so the empty outbox is due to the notice itself: a mail about
    // failing mail would depend on the very delivery that failed.
    EXPECT_TRUE(notifier().outboxSnapshot().pending.empty());
    auto logged = loggedNotices();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_FALSE(logged[0].emailable);
    EXPECT_EQ(logged[0].message,
              "Tessarune could not send email through mail.example.test: The server said no. Open Settings, then "
              "Notifications, to check the mail server details and send a test email.");
    poster().reportEmailDeliveryRecovered();
    logged = loggedNotices();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1].title, "Email notifications are being delivered again");
    EXPECT_TRUE(logged[1].emailable);
}

// With a threshold of 50 GB and a margin of 5 GB, free space of 52 GB opens a warning, 57 GB
// changes nothing, and 60 GB resolves a warning that is open. The gap between the two bounds keeps
// small swings in free space from producing warnings and recoveries in turn.
TEST_F(Poster, FreeSpaceWarningBounds) {
    const std::string uuid = "AB12CD34-0000-4000-8000-00000000000A";
    const int64_t T = 50000000000;  // m = 5 GB
    struct Step {
        int64_t freeBytes;
        int64_t threshold;
        bool pruning;
        const char* expectTitle;  // nullptr: nothing delivered
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"T + 2 m with nothing open stays silent", {{60000000000, T, true, nullptr}}},
        {"just above T warns", {{52000000000, T, true, "Free space getting low"}}},
        {"below T is the pruning's business", {{49000000000, T, true, nullptr}}},
        {"T + m up to T + 2 m changes nothing",
         {{52000000000, T, true, "Free space getting low"}, {57000000000, T, true, nullptr}}},
        {"T + 2 m resolves the open warning once",
         {{52000000000, T, true, "Free space getting low"},
          {60000000000, T, true, "Free space recovered"},
          {60000000000, T, true, nullptr}}},
        {"pruning turned off resolves an open warning",
         {{52000000000, T, true, "Free space getting low"}, {52000000000, T, false, "Free space recovered"}}},
        {"a threshold of 0 resolves only when open",
         {{52000000000, 0, true, nullptr}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NotificationLog::resetForTesting();
        std::filesystem::remove(stores::stateFilePath(stores::kNotificationsStateFile));
        // One poster serves all steps of a case, since whether a warning is open carries over from
        // step to step.
        HelperNotifications poster(notifier(), clock_);
        for (const auto& step : c.steps) {
            protocol::VolumeFreeSpaceState state;
            state.volumeUUID = uuid;
            state.totalBytes = 500000000000;
            state.freeBytes = step.freeBytes;
            state.lowSpaceBytesThreshold = step.threshold;
            std::set<std::string> pruning;
            if (step.pruning) pruning.insert(toLower(uuid));
            volumes::APFSVolume volume;
            volume.id = toLower(uuid);  // matched without regard to case
            volume.name = "Data";
            const auto before = loggedNotices().size();
            poster.evaluateFreeSpace({state}, pruning, {volume});
            const auto logged = loggedNotices();
            if (!step.expectTitle) {
                EXPECT_EQ(logged.size(), before);
                continue;
            }
            ASSERT_EQ(logged.size(), before + 1);
            EXPECT_EQ(logged.back().title, step.expectTitle);
            // A recovery carries the same key as its warning, and the key keeps the state's
            // upper-case UUID although the volume and the pruning set use lower case.
            EXPECT_EQ(logged.back().dedupeKey, "lowSpaceEarly:" + uuid);
            // Converted because == on two const char pointers would compare addresses, not text.
            if (std::string(step.expectTitle) == "Free space getting low") {
                EXPECT_EQ(logged.back().message,
                          "Data has 52 GB free, close to its 50 GB low-space threshold. Low-space pruning is on for "
                          "this volume, so Tessarune will start removing old snapshots below it. Review or protect "
                          "what you want to keep.");
                EXPECT_EQ(logged.back().deepLink, "tessarune://volume?uuid=" + uuid);
            }
        }
    }
}

}  // namespace
}  // namespace tr::notify::testing
