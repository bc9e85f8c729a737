// Digests against a real mail server, and the retry ladder against servers
// that refuse.
#include <fcntl.h>

#include "helper/log/HelperLog.hpp"
#include "helper/notify/tests/MailBody.hpp"
#include "helper/notify/tests/NoticeTestSupport.hpp"
#include "helper/smtp/SMTPClient.hpp"
#include "platform/xpc/Message.hpp"
#include "shared/email/EmailDigest.hpp"
#include "tests/support/ScriptedSmtpServer.hpp"
#include "tests/support/SmtpTestServer.hpp"

namespace tr::notify::testing {
namespace {

using tr::testing::ScriptedSmtpServer;
using tr::testing::SmtpTestServer;

// The notifier takes its sender as a function; this one makes a real client for each message. An
// empty result means the mail was accepted.
std::optional<SMTPError> realSend(const SMTPConfiguration& config, const EmailMessage& message) {
    SMTPClient client(config);
    return client.send(message);
}

std::string subjectOf(const std::string& content) {
    const auto at = content.find("Subject: ");
    if (at == std::string::npos) return {};
    // The 9 is the length of "Subject: ". Without a line end after it, the count stays huge and
    // substr returns the rest of the text.
    return content.substr(at + 9, content.find("\r\n", at) - at - 9);
}

class Delivery : public NoticeTest {
protected:
    // A fixture member, so each test gets its own server and starts with no deliveries.
    SmtpTestServer server_{SmtpTestServer::Mode::plain};
};

TEST_F(Delivery, AHundredAtATimeThenTheRestFiveSecondsLater) {
    storeSettings(mailTo(server_.port()));
    auto& n = notifier(realSend);
    for (int i = 0; i < 150; ++i) n.enqueue(notice("notice " + std::to_string(i)));
    // One second short of the digest delay, to show that the wait is a full minute and that 150
    // waiting items do not shorten it.
    advance(59s);
    EXPECT_TRUE(server_.deliveries().empty());
    advance(1s);
    auto got = server_.deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(subjectOf(got[0].content), "[Tessarune] 100 notifications on testbox");
    // The oldest hundred go first, notices 0 to 99. The line feed in the search text keeps a
    // longer number from matching a shorter one.
    EXPECT_NE(bodyOf(got[0].content).find("notice 99\n"), std::string::npos);
    EXPECT_EQ(bodyOf(got[0].content).find("notice 100\n"), std::string::npos);
    EXPECT_EQ(n.outboxSnapshot().pending.size(), 50u);
    EXPECT_EQ(flushIn(), 5);
    advance(5s);
    got = server_.deliveries();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(subjectOf(got[1].content), "[Tessarune] 50 notifications on testbox");
    const auto status = n.deliveryStatus();
    EXPECT_EQ(status.pendingCount, 0);
    EXPECT_TRUE(status.lastSentAt);
}

TEST_F(Delivery, CriticalItemsComeFirst) {
    storeSettings(mailTo(server_.port(), EmailScope::everything));
    auto& n = notifier(realSend);
    for (int i = 0; i < 3; ++i) n.enqueueActivity(activity("Data"));
    // Queued last, yet it must lead the mail, and it pulls the flush forward from a minute to 2
    // seconds for everything that waits.
    n.enqueue(notice("Tessarune snapshot failed", NotificationImportance::critical));
    EXPECT_EQ(flushIn(), 2);
    advance(2s);
    const auto got = server_.deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(subjectOf(got[0].content), "[Tessarune] Critical: 1 notification and 3 activities on testbox");
    const auto body = bodyOf(got[0].content);
    const auto critical = body.find("[Critical] Tessarune snapshot failed");
    const auto firstActivity = body.find("on Data");
    ASSERT_NE(critical, std::string::npos);
    EXPECT_LT(critical, firstActivity);
}

TEST_F(Delivery, ItemsDroppedDuringTheSendAreToldNextTime) {
    storeSettings(mailTo(server_.port()));
    auto& n = notifier([&](const SMTPConfiguration& config, const EmailMessage& message) {
        // Two more fall off the full queue while the message is on its way.
        notifier_->enqueue(notice("late 1"));
        notifier_->enqueue(notice("late 2"));
        return realSend(config, message);
    });
    EmailOutbox full;
    // Seven drops are already on record. The mail reports those 7, the two made during the send
    // bring the count to 9, and taking off the reported 7 leaves 2 for the next mail.
    full.dropped = 7;
    for (int i = 0; i < EmailDigest::maxPending; ++i)
        full.pending.push_back(EmailDigestItem::fromNotification(notice("old " + std::to_string(i))));
    // The file must be in place before startUp(), which is where the notifier picks up the queue
    // of an earlier run.
    ASSERT_TRUE(stores::writeStateFileEnsuringDirectory(stores::kEmailOutboxFile, encodeOutbox(full)).ok());
    n.startUp();
    advance(60s);
    ASSERT_EQ(server_.deliveries().size(), 1u);
    EXPECT_NE(bodyOf(server_.deliveries()[0].content).find("7 older items were dropped because the queue was full."),
              std::string::npos);
    EXPECT_EQ(n.outboxSnapshot().dropped, 2);
}

TEST_F(Delivery, RefusalsBackOffReportAtTheThirdAndGiveUpAtTheEighth) {
    // Port 1 is not dialled: the sender below gets its own copy of the configuration and puts the
    // scripted server's port into it.
    storeSettings(mailTo(1));
    // A new refusing server for every attempt, at the configured host.
    auto refuse = [](SMTPConfiguration config, const EmailMessage& message) {
        ScriptedSmtpServer server({ScriptedSmtpServer::greeting("554 no service here\r\n", ScriptedSmtpServer::Then::close)});
        config.port = server.port();
        return realSend(config, message);
    };
    auto& n = notifier(refuse);
    // Building the poster installs the failure hooks on the notifier, so it has to exist before
    // the third failure.
    poster();
    n.enqueue(notice("problem"));
    advance(60s);
    // The wait doubles from 60 s and is capped at 1800 s: after 960 the next would be 1920. Entry
    // failures - 1 is the wait after that many failures.
    const double expectedWaits[] = {60, 120, 240, 480, 960, 1800, 1800};
    for (int failures = 1; failures <= 7; ++failures) {
        SCOPED_TRACE(failures);
        const auto outbox = n.outboxSnapshot();
        EXPECT_EQ(outbox.consecutiveFailures, failures);
        EXPECT_TRUE(outbox.lastError && !outbox.lastError->empty());
        EXPECT_EQ(loggedNotices().size(), failures >= 3 ? 1u : 0u) << "the notice comes with the third failure, once";
        const double wait = expectedWaits[failures - 1];
        EXPECT_NEAR(*flushIn(), wait, 0.01);
        // Running out the wait triggers the next attempt, so the last pass of the loop brings on
        // the eighth.
        advance(std::chrono::milliseconds(static_cast<int64_t>(wait * 1000)));
    }
    // The eighth gave the batch up.
    const auto outbox = n.outboxSnapshot();
    EXPECT_TRUE(outbox.pending.empty());
    EXPECT_EQ(outbox.consecutiveFailures, 0);
    // The failure count is back at 0, but the pause stays, so new items do not reach the refusing
    // server at once.
    EXPECT_NEAR(outbox.retryNotBefore->sinceReferenceDate - now().sinceReferenceDate, 1800, 0.01);
    auto logged = loggedNotices();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].title, "Email notifications are not being delivered");

    // A later success announces the recovery.
    notifier_.reset();
    poster_.reset();
    // The new notifier and poster know of the outage only from the stored files, so the recovery
    // notice also proves that this knowledge outlives a restart.
    storeSettings(mailTo(server_.port()));
    notifier(realSend);
    poster();
    // Changed settings lift the 1800 s pause; without this call the item below would still be
    // waiting after a minute.
    notifier().settingsDidChange();
    notifier().enqueue(notice("after the outage"));
    advance(60s);
    ASSERT_EQ(server_.deliveries().size(), 1u);
    logged = loggedNotices();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1].title, "Email notifications are being delivered again");
}

// A server's line feed or escape in a refusal cannot start or colour a line
// of the helper log.
TEST_F(Delivery, AServersRefusalIsEscapedInTheLog) {
    const std::string logPath = root_.file("helper.log");
    UniqueFd logFd(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_TRUE(logFd);
    HelperLog::testing::setOutput(logFd.get(), false);
    storeSettings(mailTo(1));
    auto refuse = [](SMTPConfiguration config, const EmailMessage& message) {
        // The bare line feed and the escape sit inside one reply, which ends only at the final
        // CRLF.
        ScriptedSmtpServer server({ScriptedSmtpServer::greeting("554 no\nERROR forged line \x1b[2J\r\n",
                                                                ScriptedSmtpServer::Then::close)});
        config.port = server.port();
        return realSend(config, message);
    };
    auto& n = notifier(refuse);
    n.enqueue(notice("problem"));
    advance(60s);
    // Detach the log before reading it and before logFd closes at the end of the test.
    HelperLog::testing::setOutput(-1, false);
    const auto log = tr::testing::readFile(logPath);
    EXPECT_NE(log.find("email: delivery via 127.0.0.1 failed: "), std::string::npos) << log;
    // The forged words may appear within the failure's own line; what must not happen is that they
    // begin one.
    EXPECT_EQ(log.find("\nERROR forged line"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

TEST_F(Delivery, ASuccessAfterTwoFailuresAnnouncesNothing) {
    storeSettings(mailTo(server_.port()));
    int calls = 0;
    auto& n = notifier([&](const SMTPConfiguration& config, const EmailMessage& message) -> std::optional<SMTPError> {
        if (++calls <= 2) return smtpError("127.0.0.1 refused the message.");
        return realSend(config, message);
    });
    poster();
    n.enqueue(notice("x"));
    // The digest delay and then the first two retry waits: attempts at 60, 120 and 240 s, of which
    // the third succeeds, one failure short of the report.
    advance(60s);
    advance(60s);
    advance(120s);
    EXPECT_EQ(server_.deliveries().size(), 1u);
    EXPECT_TRUE(loggedNotices().empty());
}

TEST_F(Delivery, AConfigurationProblemIsRecordedOnceAndArmsNothing) {
    auto config = mailTo(server_.port());
    config.recipients.clear();
    storeSettings(config);
    int reports = 0;
    auto& n = notifier(realSend);
    // A counter takes the place of the poster's hook, so the reports can be counted directly.
    n.setFailureHooks([&](const std::string&, const std::string&) { ++reports; }, nullptr);
    n.enqueue(notice("x"));
    advance(60s);
    auto outbox = n.outboxSnapshot();
    EXPECT_EQ(outbox.lastError, "Enter at least one recipient.");
    EXPECT_EQ(outbox.pending.size(), 1u);
    EXPECT_EQ(outbox.consecutiveFailures, 0);
    // Waiting cannot mend a missing recipient, so no retry is armed, the item stays queued and the
    // failure count stays at 0.
    EXPECT_EQ(flushIn(), std::nullopt);
    // Forces a second flush into the same problem, which must not be reported again.
    n.scheduleFlush(1);
    advance(1s);
    EXPECT_EQ(reports, 1);
    EXPECT_TRUE(server_.deliveries().empty());
    auto test = n.sendTestEmail();
    ASSERT_TRUE(test);
    EXPECT_EQ(test->message, "Enter at least one recipient.");
}

TEST_F(Delivery, TheTestMessage) {
    storeSettings(mailTo(server_.port()));
    auto& n = notifier(realSend);
    EXPECT_EQ(n.sendTestEmail(), std::nullopt);
    const auto got = server_.deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(subjectOf(got[0].content), "[Tessarune] Test email from testbox");
    EXPECT_NE(got[0].content.find("Auto-Submitted: auto-generated"), std::string::npos);
    EXPECT_NE(bodyOf(got[0].content).find("If you are reading it, email notifications are set up correctly."),
              std::string::npos);
    // The test message goes around the queue and leaves the outbox equal to a fresh one.
    EXPECT_EQ(n.outboxSnapshot(), EmailOutbox{});
}

}  // namespace
}  // namespace tr::notify::testing
