// The degraded notice: once after the grace period, one resolution, a new
// episode line for a changed problem, and the resolution after a restart.
#include "helper/notify/HealthNotices.hpp"
#include "helper/notify/tests/NoticeTestSupport.hpp"
#include "helper/stores/PersistenceHealth.hpp"

namespace tr::notify::testing {
namespace {

class Health : public NoticeTest {
protected:
    // A report over one source that the test breaks and mends.
    struct Helper {
        // Wires the two objects under test into a loop: a health report hands its result to the
        // notices, and the notices' re-check asks for a new health report. The lambdas name
        // members that are built later, which holds only while none of them runs during
        // construction.
        explicit Helper(Health& t)
            : queue(runtime::DispatchQueue::serial("health-recheck", runtime::QoS::utility, t.clock_)),
              notices(t.poster(), [this] { (void)health.persistenceHealth(); }, t.clock_, queue),
              health({.auditHealth =
                          [this] {
                              protocol::AuditLogHealth h;
                              if (problem) {
                                  h.failedWriteCount = 1;
                                  h.consecutiveFailedWrites = 1;
                                  h.lastError = *problem;
                              }
                              return h;
                          },
                      .schedulerStarted = [] { return true; },
                      .hasOpenNotice = [&t](const std::string& k) { return t.poster().hasOpenNotice(k); },
                      .resolveNotice = [&t](const std::string& k, const std::string& title,
                                            const std::string& m) { t.poster().resolve(k, title, m); },
                      .evaluateHealth = [this](const auto& s, const auto& i, const auto& e) { notices.evaluate(s, i, e); },
                      .now = [&t] { return t.now(); }}) {}
        // Waits for a re-check already on the queue, since it would use members that are about to
        // be destroyed.
        ~Helper() { queue->sync([] {}); }
        // Set means that the audit source fails with this text; empty means healthy.
        std::optional<std::string> problem;
        // Declared ahead of the notices, which take it in their constructor; members are built in
        // this order.
        runtime::QueueRef queue;
        HealthNotices notices;
        stores::PersistenceHealth health;
    };
    // Resolutions carry the same key as the degraded notice, so a told and resolved problem counts
    // as two.
    std::vector<HelperNotification> degradedNotices() {
        std::vector<HelperNotification> out;
        for (auto& n : loggedNotices())
            if (n.dedupeKey == stores::kHealthNoticeKey) out.push_back(n);
        return out;
    }
    void step(Helper& h, std::chrono::seconds by) {
        clock_.advance(by);
        // The empty block returns once the work that the clock's advance put on the serial queue
        // is done.
        h.queue->sync([] {});
    }
};

TEST_F(Health, APersistentProblemIsToldOnceAfterTheGracePeriod) {
    Helper h(*this);
    h.problem = "disk full";
    // Forty steps of 5 s make 200 s, well past the grace period, so a repeat would have time to
    // show.
    for (int i = 0; i < 40; ++i) {
        (void)h.health.persistenceHealth();
        step(h, 5s);  // reports every few seconds, and the re-check on its own
    }
    auto notices = degradedNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].title, "Tessarune helper is degraded");
    const std::string episode = h.health.currentEpisodeID();
    EXPECT_EQ(notices[0].message, "audit: 1 write(s) failed: disk full. Automatic snapshot deletion continues; some "
                                  "features may be limited. Reference: " +
                                      episode.substr(0, 8) + ".");

    // A changed problem starts a new episode and posts nothing new.
    h.problem = "disk still full";
    const auto status = h.health.persistenceHealth();
    EXPECT_NE(status.correlationID, episode);
    EXPECT_EQ(degradedNotices().size(), 1u);

    // Cleared: resolved once, quoting the healthy episode.
    h.problem.reset();
    // The report after this one is healthy too and must not resolve a second time, hence two
    // notices in all.
    const auto healthy = h.health.persistenceHealth();
    (void)h.health.persistenceHealth();
    notices = degradedNotices();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1].title, "Tessarune helper recovered");
    EXPECT_TRUE(notices[1].message.ends_with("Reference: " + healthy.correlationID.substr(0, 8) + "."));
}

TEST_F(Health, AProblemGoneWithinTheGracePeriodIsNeverTold) {
    Helper h(*this);
    h.problem = "brief";
    (void)h.health.persistenceHealth();
    step(h, 30s);
    h.problem.reset();
    (void)h.health.persistenceHealth();
    // Long enough for a re-check armed by the brief problem to come due.
    step(h, 200s);  // the re-check finds the helper healthy
    EXPECT_TRUE(degradedNotices().empty());
}

TEST_F(Health, AHealthyRestartResolvesTheNoticeOfTheLastRun) {
    {
        Helper before(*this);
        before.problem = "broken";
        (void)before.health.persistenceHealth();
        // Just long enough to outlast the grace period. The block then ends this helper before the
        // poster its lambdas use is reset.
        step(before, 121s);
        ASSERT_EQ(degradedNotices().size(), 1u);
    }
    poster_.reset();  // the process ends; the poster's state file stays
    Helper after(*this);
    (void)after.health.persistenceHealth();
    auto notices = degradedNotices();
    ASSERT_EQ(notices.size(), 2u);
    // This run saw no problem itself; it learns of the open notice from the poster's state file,
    // so the wording differs from a recovery within one run.
    EXPECT_EQ(notices[1].message, "The background service started healthy.");
    (void)after.health.persistenceHealth();
    // The first resolution forgot the key, so a second healthy report finds nothing open.
    EXPECT_EQ(degradedNotices().size(), 2u);
}

}  // namespace
}  // namespace tr::notify::testing
