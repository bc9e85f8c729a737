/*
 * Drives the settings model against a scripted helper and a fake clock, and checks when edits turn
 * into saves, what such a save carries and how failures show. A test usually builds a rig, loads,
 * edits through the setters and advances the clock, then compares the updates the helper received
 * with the model's own state. Failures are queued in the helper before the call they should hit.
 * Time moves only through the rig, so delays are exact to the millisecond.
 */
#include <gtest/gtest.h>

#include <deque>

#include "app/core/inbox/tests/ScriptedEmailEndpoint.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "shared/runtime/FakeClock.hpp"

namespace tr::app {
namespace {

using testing::pump;
using testing::mailSettings;
using testing::ScriptedEmailEndpoint;

// The clock and the helper are declared before the model that is built on them, so they exist
// first and go last. The stored settings are filled in after the model is constructed, which means
// it can learn them only by loading.
struct ModelRig {
    runtime::FakeClock clock;
    ScriptedEmailEndpoint helper;
    EmailSettingsModel model{helper, clock};
    ModelRig() {
        testing::ensureApplication();
        helper.stored = mailSettings();
    }
    void advance(std::chrono::milliseconds d) {
        clock.advance(d);
        pump();
    }
    void load() {
        model.load();
        pump();
        // A failed ASSERT leaves only this function, so the calling test would carry on and report
        // further failures.
        ASSERT_TRUE(model.loaded());
    }
    void test() {
        model.sendTest();
        pump();
    }
};

TEST(EmailSettingsModel, EditsBeforeTheFirstLoadAreNotSaved) {
    ModelRig rig;
    rig.model.setHost("typed.example.test");
    rig.model.setRecipients("a@example.test");
    // Far longer than the 700 ms after which an edit is saved, so a wrongly scheduled save would
    // show up.
    rig.advance(std::chrono::seconds(5));
    EXPECT_FALSE(rig.model.dirty());
    EXPECT_TRUE(rig.helper.updates.empty());
}

TEST(EmailSettingsModel, SecurityMovesOnlyADefaultPort) {
    struct Case {
        int64_t port;
        SMTPSecurity to;
        int64_t expected;
    };
    // Port 587 follows the security setting to 465 or 25, while 2525 is the user's own choice and
    // must survive the change.
    const Case cases[] = {{587, SMTPSecurity::tls, 465}, {2525, SMTPSecurity::tls, 2525}, {587, SMTPSecurity::none, 25}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        // A fresh rig for each case, so no port or security setting carries over from the one
        // before.
        ModelRig rig;
        rig.load();
        rig.model.setPort(c.port);
        rig.model.setSecurity(c.to);
        EXPECT_EQ(rig.model.port(), c.expected);
    }
}

TEST(EmailSettingsModel, ARunOfEditsEndsInOneSave) {
    ModelRig rig;
    rig.load();
    rig.model.setHost("a.example.test");
    rig.advance(std::chrono::milliseconds(300));
    rig.model.setPort(2525);
    rig.advance(std::chrono::milliseconds(300));
    rig.model.setUsername("ann");
    // The edits fall at 0, 300 and 600 ms and each restarts the 700 ms wait, so the save is due at
    // 1300 ms. This step ends at 1299 ms. A wait counted from the first edit would have saved at
    // 700 ms, within this step.
    rig.advance(std::chrono::milliseconds(699));
    EXPECT_TRUE(rig.helper.updates.empty());
    rig.advance(std::chrono::milliseconds(1));
    ASSERT_EQ(rig.helper.updates.size(), 1u);
    const auto& sent = rig.helper.updates[0];
    EXPECT_EQ(sent.configuration.host, "a.example.test");
    EXPECT_EQ(sent.configuration.port, 2525);
    EXPECT_EQ(sent.configuration.username, "ann");
    EXPECT_EQ(sent.configuration.recipients, std::vector<std::string>{"ops@example.test"});
    EXPECT_FALSE(sent.password);  // the stored one stays
    EXPECT_FALSE(rig.model.dirty());
}

TEST(EmailSettingsModel, PasswordIsSentOnlyWhenTypedOrCleared) {
    struct Case {
        const char* name;
        std::function<void(EmailSettingsModel&)> edit;
        // No value means the update leaves the stored password alone; an empty string removes it.
        std::optional<std::string> sent;
        bool hasPassword;
    };
    // Emptying the field after typing is not a request to remove the password: an update still
    // goes out, but without one, and the stored password remains. Only clearPassword sends the
    // empty string, also when something was typed before.
    const Case cases[] = {
        {"typed", [](auto& m) { m.setPassword("s3cret"); }, "s3cret", true},
        {"typed, then emptied", [](auto& m) { m.setPassword("s3cret"); m.setPassword(""); }, std::nullopt, true},
        {"cleared", [](auto& m) { m.clearPassword(); }, "", false},
        {"typed, then cleared", [](auto& m) { m.setPassword("s3cret"); m.clearPassword(); }, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelRig rig;
        rig.load();
        c.edit(rig.model);
        rig.advance(std::chrono::milliseconds(700));
        // Exactly one update in each case. For the typed and then cleared password this means that
        // the save scheduled by typing must not follow the one made by clearing.
        ASSERT_EQ(rig.helper.updates.size(), 1u);
        EXPECT_EQ(rig.helper.updates[0].password, c.sent);
        EXPECT_EQ(rig.model.hasPassword(), c.hasPassword);
    }
}

TEST(EmailSettingsModel, ClearSavesAtOnce) {
    ModelRig rig;
    rig.load();
    rig.model.clearPassword();
    // The clock stands still here, so the save cannot come from the 700 ms wait.
    pump();
    ASSERT_EQ(rig.helper.updates.size(), 1u);
    EXPECT_EQ(rig.helper.updates[0].password, "");
    // Clearing alone must not alter any other setting.
    EXPECT_EQ(rig.helper.updates[0].configuration, mailSettings().configuration);
    EXPECT_FALSE(rig.model.hasPassword());
}

// Before the first good load the fields hold defaults (off, no server, no
// recipient): Clear would save them over the helper's settings, and a test
// would report the unsaved recipients.
TEST(EmailSettingsModel, ClearAndTestAfterAFailedLoadSendNothing) {
    struct Case {
        const char* name;
        std::function<void(ModelRig&)> act;
    };
    const Case cases[] = {
        {"clear", [](ModelRig& r) { r.model.clearPassword(); }},
        {"test", [](ModelRig& r) { r.model.sendTest(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelRig rig;
        // Two failures, one for the load below and one for the load that clearing or testing tries
        // by itself when nothing is loaded yet.
        rig.helper.getFailures = {testing::kMailUnreachable, testing::kMailUnreachable};
        rig.model.load();
        pump();
        rig.model.setRecipients("someone@example.test");
        c.act(rig);
        // Longer than the save delay, so the recipients typed above would have been sent by now if
        // that edit counted.
        rig.advance(std::chrono::seconds(1));
        EXPECT_TRUE(rig.helper.updates.empty());
        EXPECT_EQ(rig.helper.tests, 0);
        EXPECT_EQ(rig.model.loadError(), testing::kMailUnreachable.description);
        // The failure belongs in the load error; a test that never ran must not leave a result.
        EXPECT_FALSE(rig.model.testResult());
        EXPECT_EQ(rig.helper.stored, mailSettings());
    }
}

TEST(EmailSettingsModel, ClearAndTestBeforeTheFirstLoadLoadFirst) {
    {
        ModelRig rig;
        rig.model.clearPassword();
        pump();
        ASSERT_EQ(rig.helper.updates.size(), 1u);
        // Only a load made before the save can supply this configuration, since the test itself
        // did not load.
        EXPECT_EQ(rig.helper.updates[0].configuration, mailSettings().configuration);
        EXPECT_EQ(rig.helper.updates[0].password, "");
    }
    {
        ModelRig rig;
        rig.test();
        EXPECT_EQ(rig.helper.tests, 1);
        EXPECT_EQ(rig.model.testResult(), "Sent to ops@example.test. Check the inbox, and the junk folder the first time.");
    }
}

TEST(EmailSettingsModel, ALoadDuringAPendingEditKeepsTheEdit) {
    ModelRig rig;
    rig.load();
    rig.model.setHost("edited.example.test");
    // The helper's side changes while the host edit still waits, as the clock is not advanced. The
    // second load must bring in the password flag and the delivery status but not the other host.
    rig.helper.stored.hasPassword = false;
    rig.helper.stored.delivery.pendingCount = 7;
    rig.helper.stored.configuration.host = "other.example.test";
    rig.model.load();
    pump();
    EXPECT_EQ(rig.model.host(), "edited.example.test");
    EXPECT_FALSE(rig.model.hasPassword());
    EXPECT_EQ(rig.model.delivery().pendingCount, 7);
}

TEST(EmailSettingsModel, RecipientsAreParsedAndShownJoined) {
    ModelRig rig;
    rig.load();
    // A semicolon without a space separates addresses on input; shown again they are joined by a
    // comma and a space.
    rig.model.setRecipients("a@example.test;b@example.test");
    rig.advance(std::chrono::milliseconds(700));
    ASSERT_EQ(rig.helper.updates.size(), 1u);
    EXPECT_EQ(rig.helper.updates[0].configuration.recipients,
              (std::vector<std::string>{"a@example.test", "b@example.test"}));
    // A second model loads what the first one saved, so the text checked comes from the stored
    // list and not from the typed string.
    ModelRig again;
    again.helper.stored = rig.helper.stored;
    again.load();
    EXPECT_EQ(again.model.recipients(), "a@example.test, b@example.test");
}

TEST(EmailSettingsModel, TestResults) {
    struct Case {
        const char* name;
        std::function<void(ModelRig&)> arrange;
        std::string result;
        bool succeeded;
        // Tests that reached the helper: 0 when the model stops earlier, 1 also when the helper
        // refuses.
        int tests;
    };
    const Case cases[] = {
        {"sent", [](ModelRig&) {}, "Sent to ops@example.test. Check the inbox, and the junk folder the first time.",
         true, 1},
        {"no server", [](ModelRig& r) { r.model.setHost(""); }, "Enter the mail server address.", false, 0},
        {"save refused",
         [](ModelRig& r) {
             // The edit gives sendTest something to save first. The refused save must stop it
             // there, because a test with the old settings would say nothing about the new ones.
             r.model.setPort(2525);
             r.helper.setFailures = {testing::kMailRefused};
         },
         "The settings could not be saved: " + testing::kMailRefused.description, false, 0},
        {"test refused", [](ModelRig& r) { r.helper.testFailures = {testing::kMailRefused}; }, testing::kMailRefused.description, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelRig rig;
        rig.load();
        c.arrange(rig);
        rig.test();
        EXPECT_EQ(rig.model.testResult(), c.result);
        EXPECT_EQ(rig.model.testSucceeded(), c.succeeded);
        EXPECT_EQ(rig.helper.tests, c.tests);
        // Must hold on the early exits too, since a running test blocks the next one.
        EXPECT_FALSE(rig.model.isTesting());
    }
}

TEST(EmailSettingsModel, ARefusedSaveKeepsTheEditsAndSavesThemNextTime) {
    ModelRig rig;
    rig.load();
    // Only one failure is queued, so the second save goes through.
    rig.helper.setFailures = {testing::kMailRefused};
    rig.model.setHost("mine.example.test");
    rig.advance(std::chrono::milliseconds(700));
    EXPECT_EQ(rig.model.saveError(), testing::kMailRefused.description);
    EXPECT_EQ(rig.model.host(), "mine.example.test");
    EXPECT_TRUE(rig.model.dirty());
    // The next edit starts a save that carries the refused host along with the new port.
    rig.model.setPort(2525);
    rig.advance(std::chrono::milliseconds(700));
    EXPECT_FALSE(rig.model.saveError());
    EXPECT_EQ(rig.helper.stored.configuration.host, "mine.example.test");
    EXPECT_FALSE(rig.model.dirty());
}

TEST(EmailSettingsModel, ASecondTestWhileOneRunsDoesNothing) {
    ModelRig rig;
    rig.load();
    // Keeps the test unanswered until its entry in held is called, so the second call meets a
    // running test.
    rig.helper.holdTests = true;
    rig.test();
    rig.test();
    EXPECT_EQ(rig.helper.tests, 1);
    EXPECT_TRUE(rig.model.isTesting());
    rig.helper.held[0]();
    pump();
    EXPECT_FALSE(rig.model.isTesting());
}

TEST(EmailSettingsModel, StatusRefreshesEveryTenSecondsUntilStopped) {
    ModelRig rig;
    rig.load();
    rig.model.refreshStatus();
    // The second call must not start a second round of refreshes, or the count would rise by two
    // every ten seconds.
    rig.model.refreshStatus();
    // Taken after the start, so only the timed refreshes are counted from here.
    const int before = rig.helper.gets;
    rig.helper.getFailures = {testing::kMailUnreachable};
    rig.advance(std::chrono::seconds(10));
    EXPECT_EQ(rig.helper.gets, before + 1);
    EXPECT_TRUE(rig.model.hasPassword());  // a failed refresh changes nothing
    rig.helper.stored.hasPassword = false;
    // The failed refresh came at 10 s and the next is due at 20 s: nothing at 19 s, one more read
    // a second later. The failure neither ends the refreshes nor changes their rhythm.
    rig.advance(std::chrono::seconds(9));
    EXPECT_EQ(rig.helper.gets, before + 1);
    rig.advance(std::chrono::seconds(1));
    EXPECT_EQ(rig.helper.gets, before + 2);
    EXPECT_FALSE(rig.model.hasPassword());
    rig.model.stopStatus();
    // Three intervals long, enough for a refresh that had survived the stop to be seen.
    rig.advance(std::chrono::seconds(30));
    EXPECT_EQ(rig.helper.gets, before + 2);
    EXPECT_FALSE(rig.model.statusTask());
}

}  // namespace
}  // namespace tr::app
