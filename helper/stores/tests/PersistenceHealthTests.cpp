/*
 * Checks how the health report combines audit log, history, scheduler and the three file-backed
 * stores into one summary, a flag that pauses automatic deletion, and an episode ID. The fixture
 * supplies the inputs as callbacks over its own fields and records the outgoing calls, so a test
 * changes a field, asks for the health again and inspects what was reported. The stores are real
 * ones, put into a bad state by damaged files.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helper/log/HelperLog.hpp"
#include "helper/stores/HelperSettingsPersistence.hpp"
#include "helper/stores/PersistenceHealth.hpp"
#include "helper/stores/SchedulePersistence.hpp"
#include "helper/stores/VolumeProtectionStore.hpp"
#include "helper/stores/tests/StoreTestSupport.hpp"

using namespace tr;
using namespace tr::stores;
using namespace tr::stores::testing;
using protocol::AuditLogHealth;
using protocol::HelperSubsystemHealth;
using protocol::HelperSubsystemState;

namespace {

// One recorded evaluateHealth call; a summary without a value means healthy.
struct Evaluation {
    std::optional<std::string> summary;
    std::string impact, correlationID;
};

// The environment's side: stores, a scheduler flag, notices and the log.
class HealthTest : public LoggedStateRootTest {
public:
    // The callbacks read the fixture's fields at call time, so a test can change them after the
    // PersistenceHealth object is built. The stores are passed as plain pointers and must outlive
    // that object.
    PersistenceHealth::Sources sources() {
        PersistenceHealth::Sources s;
        s.auditHealth = [this] { return audit; };
        s.historySummary = [this] { return historySummary; };
        s.historyFailureDescription = [this] { return historyFailure; };
        s.schedules = &schedules;
        s.settings = &settings;
        s.protection = &protection;
        s.schedulerStarted = [this] { return schedulerStarted; };
        s.hasOpenNotice = [this](const std::string& key) {
            EXPECT_EQ(key, "helperHealthDegraded");
            return openNotice;
        };
        s.resolveNotice = [this](const std::string& key, const std::string& title, const std::string& message) {
            resolved.push_back(key + "|" + title + "|" + message);
        };
        s.evaluateHealth = [this](const std::optional<std::string>& summary, const std::string& impact,
                                  const std::string& id) { evaluations.push_back({summary, impact, id}); };
        // A fixed time keeps the results independent of the clock.
        s.now = [] { return Date{1000}; };
        return s;
    }
    AuditLogHealth audit;
    std::optional<HelperSubsystemHealth> historySummary;
    std::optional<std::string> historyFailure;
    bool schedulerStarted = true;
    bool openNotice = false;
    SchedulePersistence schedules;
    HelperSettingsPersistence settings;
    VolumeProtectionStore protection;
    std::vector<std::string> resolved;
    std::vector<Evaluation> evaluations;
};

TEST_F(HealthTest, EachSubsystemReportsItsOwnDetail) {
    struct Case {
        const char* what;
        std::function<void(HealthTest&)> arrange;
        std::optional<std::string> summary;
        bool blocks;
    };
    // In the audit rows the first number is the one shown in the text, while the second decides
    // whether there is a problem: {4, 0} is healthy despite its error text. An error that is
    // present but empty leaves nothing after the colon, whereas an absent one reads \"unknown
    // error\". Only the rows with damaged store files block deletion.
    const Case cases[] = {
        {"healthy", [](HealthTest&) {}, std::nullopt, false},
        {"audit with an empty error",
         [](HealthTest& t) { t.audit = {3, 1, Date{5}, std::string()}; }, "audit: 3 write(s) failed: ", false},
        {"audit without an error", [](HealthTest& t) { t.audit = {2, 2, std::nullopt, std::nullopt}; },
         "audit: 2 write(s) failed: unknown error", false},
        {"audit recovered", [](HealthTest& t) { t.audit = {4, 0, Date{5}, std::string("disk full")}; }, std::nullopt,
         false},
        {"history summary",
         [](HealthTest& t) {
             t.historySummary = HelperSubsystemHealth{HelperSubsystemState::degraded, std::string("index behind")};
         },
         "history: index behind", false},
        {"history failed to open", [](HealthTest& t) { t.historyFailure = "database locked"; },
         "history: database locked", false},
        {"scheduler absent", [](HealthTest& t) { t.schedulerStarted = false; },
         "scheduler: scheduler has not started", false},
        {"damaged settings", [](HealthTest& t) { t.putStateFile("settings.json", "{"); },
         "settings: The data couldn’t be read because it isn’t in the correct format.", true},
        {"damaged protection and schedules",
         [](HealthTest& t) {
             t.putStateFile("protected.json", "[");
             t.putStateFile("schedules.json", "[");
         },
         "schedules: decode failed: The data couldn’t be read because it isn’t in the correct format.; "
         "protection: Protection store exists but is unreadable: The data couldn’t be read because it isn’t in "
         "the correct format.",
         true},
    };
    for (const auto& c : cases) {
        // A fresh process for each case.
        paths::setRootForTesting(root_.path() + "/case");
        // Files damaged by an earlier row must go, or the bad settings.json would also show up in
        // the last row, which expects schedules and protection only.
        tr::testing::run({"rm", "-rf", root_.path() + "/case"});
        HealthTest& t = *this;
        // The rows share one fixture, so the fields are put back to healthy before each is
        // arranged.
        t.audit = {};
        t.historySummary.reset();
        t.historyFailure.reset();
        t.schedulerStarted = true;
        c.arrange(t);
        // Created after the files are in place, because a store that has loaded keeps its result;
        // VolumeProtectionStore, for one, reads protected.json once.
        SchedulePersistence freshSchedules;
        HelperSettingsPersistence freshSettings;
        VolumeProtectionStore freshProtection;
        auto s = sources();
        // Replaces the fixture's own stores, which live through all the rows.
        s.schedules = &freshSchedules;
        s.settings = &freshSettings;
        s.protection = &freshProtection;
        PersistenceHealth health(s);
        auto status = health.persistenceHealth();
        EXPECT_EQ(status.problemSummary(), c.summary) << c.what;
        EXPECT_EQ(status.blocksAutomaticDeletion(), c.blocks) << c.what;
        EXPECT_EQ(status.correlationID, health.currentEpisodeID()) << c.what;
        ASSERT_FALSE(evaluations.empty());
        // The list grows across rows, so the last entry is the one for this row.
        EXPECT_EQ(evaluations.back().summary, c.summary) << c.what;
        EXPECT_EQ(evaluations.back().impact, c.blocks
                                                 ? "Automatic snapshot deletion is paused until helper health recovers."
                                                 : "Automatic snapshot deletion continues; some features may be limited.")
            << c.what;
    }
}

// Follows the ID through five reports: a healthy start keeps the initial one, the first problem
// gets a new one, an unchanged problem keeps it, and a changed text and the recovery each bring
// another.
TEST_F(HealthTest, EpisodesFollowTheProblemText) {
    PersistenceHealth health(sources());
    const std::string initial = health.currentEpisodeID();
    auto healthy = health.persistenceHealth();
    EXPECT_EQ(healthy.correlationID, initial);  // healthy from the start: no new episode
    // A healthy start is not a recovery, so nothing is logged.
    EXPECT_EQ(logText(), "");

    schedulerStarted = false;
    auto first = health.persistenceHealth();
    auto again = health.persistenceHealth();
    EXPECT_NE(first.correlationID, initial);
    EXPECT_EQ(first.correlationID, again.correlationID);

    // The scheduler is still stopped, so the audit error adds to an existing problem.
    audit = {1, 1, std::nullopt, std::string("EIO")};  // a different text: another episode
    auto worse = health.persistenceHealth();
    EXPECT_NE(worse.correlationID, first.correlationID);

    schedulerStarted = true;
    audit = {};
    auto recovered = health.persistenceHealth();
    EXPECT_NE(recovered.correlationID, worse.correlationID);

    auto log = logText();
    EXPECT_NE(log.find("[ERROR]"), std::string::npos);
    EXPECT_NE(log.find("helper-health[" + first.correlationID + "] degraded: scheduler: scheduler has not started"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("helper-health[" + recovered.correlationID + "] recovered"), std::string::npos) << log;
    // Both reports share one ID. The search starts inside the first line's ID, past its
    // \"helper-health[\" prefix, so a match could only be a second line for the same episode.
    EXPECT_EQ(log.find("helper-health[" + again.correlationID + "] degraded", log.find(first.correlationID) + 1),
              std::string::npos)
        << "one line per episode";
    for (const auto& e : evaluations) EXPECT_FALSE(e.correlationID.empty());
    EXPECT_EQ(evaluations.back().correlationID, recovered.correlationID);
}

TEST_F(HealthTest, AHealthyStartResolvesANoticeLeftOpenOnce) {
    // A notice is resolved only if it is open and the first report is healthy; the other two rows
    // each lack one of these.
    struct Case { bool healthy; bool open; size_t resolutions; };
    const Case cases[] = {{true, true, 1}, {true, false, 0}, {false, true, 0}};
    for (const auto& c : cases) {
        resolved.clear();
        openNotice = c.open;
        schedulerStarted = c.healthy;
        // A new object for each row, as the once-only rule belongs to the object. It is asked
        // twice, and openNotice stays true in between, so a single resolution shows that the
        // object itself remembers.
        PersistenceHealth health(sources());
        (void)health.persistenceHealth();
        (void)health.persistenceHealth();
        // Stops the test on a mismatch, so that resolved[0] below exists.
        ASSERT_EQ(resolved.size(), c.resolutions) << c.healthy << c.open;
        if (c.resolutions) {
            EXPECT_EQ(resolved[0],
                      "helperHealthDegraded|Tessarune helper recovered|The background service started healthy.");
        }
    }
}

}  // namespace
