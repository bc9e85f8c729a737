// `trune email` and forwarded notices through the installed helper, against
// a real mail server with STARTTLS and sign-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "helper/notify/tests/MailBody.hpp"
#include "platform/xpc/Message.hpp"
#include "tests/support/InstalledHelper.hpp"
#include "tests/support/ScriptedSmtpServer.hpp"
#include "tests/support/SmtpTestServer.hpp"
#include "tests/support/TemporaryAccount.hpp"

namespace tr::testing {
namespace {

using namespace std::chrono_literals;

// The usual uid of nobody on Linux, used here as a caller without administrator rights.
constexpr uid_t kNobody = 65534;

// One installed helper with a mail server it can reach. The order of the members matters: the
// trusted certificate and the server must be there before the helper starts, and destruction runs
// the other way, so the helper goes first.
struct Mail {
    ScopedCertFile trust{SmtpTestServer::trustingCAFile()};  // the helper inherits it
    SmtpTestServer server{SmtpTestServer::Mode::startTLS};
    InstalledHelper helper;

    // Runs the installed command line tool. Without a user it runs with the test's own rights,
    // which these tests rely on as the administrator's; input becomes its standard input.
    CommandResult trune(std::vector<std::string> args, std::optional<uid_t> user = std::nullopt,
                        const std::string& input = {}) {
        args.insert(args.begin(), InstalledBuild::shared().prefix() + "/bin/trune");
        return helper.runClient(args, user, 65534, input);
    }
    // Stores a complete working configuration. Extra arguments go at the end, as with scope=all in
    // the test of forwarded keys.
    CommandResult set(std::optional<uid_t> user = std::nullopt, std::vector<std::string> more = {}) {
        std::vector<std::string> args{"email",
                                      "set",
                                      "host=localhost",
                                      "port=" + std::to_string(server.port()),
                                      "security=starttls",
                                      std::string("user=") + SmtpTestServer::kUser,
                                      "password=-",
                                      "to=ops@example.test",
                                      "from=helper@example.test",
                                      "enabled=on"};
        args.insert(args.end(), more.begin(), more.end());
        // The dash in password=- makes the tool take the password from this input, so it does not
        // appear among the process's arguments.
        return trune(args, user, std::string(SmtpTestServer::kPassword) + "\n");
    }
    // One call through a client the installation names as the application.
    static const std::string& app() {
        // Added on first use and then shared by the tests of this process, as the installed build
        // itself is shared.
        static const std::string path = InstalledBuild::shared().addTestClient("gui", TESSARUNE_TEST_CLIENT);
        return path;
    }
    // The arguments travel as the text of one JSON array; a caller's braces around a single string
    // make an array of one. Only the client's standard output comes back, so a failed call shows
    // as a missing reply.
    std::string callAsApp(const std::string& selector, const nlohmann::json& args) {
        auto r = helper.runClient({app(), "call", selector, args.dump()});
        return r.out;
    }
    // The helper sees every volume on the machine: another test's volume
    // whose snapshots are older than a minute is reported as found from
    // elsewhere, a notice (and mail) these tests did not cause.
    static constexpr const char* kFoundElsewhere = "Existing snapshots found";
    std::vector<SmtpTestServer::Delivery> deliveries() const {
        auto all = server.deliveries();
        std::erase_if(all, [](const auto& d) { return d.content.find(kFoundElsewhere) != std::string::npos; });
        return all;
    }
    // Joins the helper's own log with the notice and activity logs, so that one search for a
    // secret covers all three.
    std::string logs() {
        std::string all = helper.log();
        for (const char* file : {"/var/lib/Tessarune/notifications.log", "/var/lib/Tessarune/activity.log"}) {
            auto r = run({"cat", helper.under(file)});
            all += r.out;
        }
        return all;
    }
};

TEST(InstalledEmail, SetTestForwardAndStatus) {
    Mail mail;
    // Gathers what the commands print along the way, for the password search at the end of the
    // test.
    std::string replies;
    // Nothing stored yet: the configuration problem comes back, nothing is sent.
    auto r = mail.trune({"email", "test"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE((r.out + r.err).find("Enter the mail server address."), std::string::npos) << r.out << r.err;

    r = mail.set();
    replies += r.out + r.err;
    ASSERT_EQ(r.status, 0) << r.out << r.err << mail.helper.log();

    r = mail.trune({"email", "test"});
    replies += r.out + r.err;
    ASSERT_EQ(r.status, 0) << r.out << r.err << mail.helper.log();
    auto got = mail.deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].content.find("Auto-Submitted: auto-generated"), std::string::npos);
    // The server knows this account's password, so the sign-in shows that the one given on
    // standard input was stored whole, without its line feed.
    EXPECT_EQ(got[0].signedInAs, SmtpTestServer::kUser);
    EXPECT_TRUE(got[0].overTLS);

    // A critical notice forwarded by the application goes out about 2 s later.
    nlohmann::json notice = {{"id", "0B4B1F1E-3D7C-4E55-9E0D-6F2B7A9C1D01"},
                             {"timestamp", "2026-12-13T10:00:00Z"},
                             {"kind", "post"},
                             {"title", "Tessarune snapshot failed"},
                             {"message", "The daily snapshot of Data could not be made."},
                             {"category", "failure"},
                             {"importance", "critical"},
                             {"emailable", true}};
    // The notice is JSON, wrapped in base64 and passed as the single argument of the call.
    const auto forwarded = mail.callAsApp("forwardNotification:reply:", {xpc::base64Encode(notice.dump())});
    replies += forwarded;
    // A null in the reply means there was no error: the helper took the notice.
    EXPECT_EQ(nlohmann::json::parse(forwarded, nullptr, false)["reply"], nlohmann::json::array({nullptr})) << forwarded;
    // The helper may mail notices of its own meanwhile (one about another
    // test's volume can share the forwarded one's message, as a digest); the
    // forwarded one is looked for in the text of every message after the
    // test message.
    const auto forwardedMail = [&mail] {
        auto all = mail.deliveries();
        // Skips the test message. The min keeps the start within the list while it is still empty.
        return std::count_if(all.begin() + std::min<size_t>(1, all.size()), all.end(), [](const auto& d) {
            return notify::testing::bodyOf(d.content).find("The daily snapshot of Data could not be made.") !=
                   std::string::npos;
        });
    };
    // Up to 10 s in steps of 100 ms, ending as soon as the mail is there. That is ample for a 2 s
    // delay and far short of the minute a normal digest waits.
    for (int i = 0; i < 100 && forwardedMail() == 0; ++i) std::this_thread::sleep_for(100ms);
    got = mail.deliveries();
    std::string subjects;
    // Keeps just the headers of each mail, up to the first blank line, to make a failure readable.
    for (const auto& d : got) subjects += d.content.substr(0, d.content.find("\r\n\r\n")) + "\n---\n";
    EXPECT_EQ(forwardedMail(), 1) << subjects << mail.helper.log();

    r = mail.trune({"email", "status"});
    replies += r.out + r.err;
    EXPECT_EQ(r.status, 0);
    // The label must be there with a time rather than the word never, and the missing Waiting line
    // shows that the queue is empty.
    EXPECT_NE(r.out.find("Last sent: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Last sent: never"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Waiting:"), std::string::npos) << r.out;

    // An oversized forwarded notice is refused and nothing is queued.
    const size_t sentBefore = mail.deliveries().size();
    // A new id, so the refusal below cannot come from repeating a notice the helper already took.
    notice["id"] = "0B4B1F1E-3D7C-4E55-9E0D-6F2B7A9C1D02";
    notice["title"] = std::string(1025, 'x');
    const auto refused = mail.callAsApp("forwardNotification:reply:", {xpc::base64Encode(notice.dump())});
    EXPECT_NE(refused.find("The notification is too large to forward."), std::string::npos) << refused;
    EXPECT_NE(refused.find("1099"), std::string::npos) << refused;
    r = mail.trune({"email", "status"});
    EXPECT_EQ(r.out.find("Waiting:"), std::string::npos) << r.out;

    // A user who is not an administrator may neither change nor test.
    auto set = mail.set(kNobody);
    auto test = mail.trune({"email", "test"}, kNobody);
    replies += set.out + set.err + test.out + test.err;
    EXPECT_NE(set.status, 0);
    EXPECT_NE(test.status, 0);
    // Neither the refused notice nor the refused test sent anything; the
    // helper's own notices may.
    const auto after = mail.deliveries();
    // Looks only at mail that came after the count was taken, and by content rather than number,
    // since the helper may send notices of its own.
    for (size_t i = sentBefore; i < after.size(); ++i) {
        EXPECT_EQ(after[i].content.find(std::string(1025, 'x')), std::string::npos);
        EXPECT_EQ(after[i].content.find("Subject: [Tessarune] Test email from"), std::string::npos);
    }

    // The password must stay out of the logs and out of whatever the commands printed, refused
    // ones included.
    EXPECT_EQ(mail.logs().find(SmtpTestServer::kPassword), std::string::npos);
    EXPECT_EQ(replies.find(SmtpTestServer::kPassword), std::string::npos);
}

TEST(InstalledEmail, ANoticeIsLoggedPushedToConnectedClientsOnce) {
    Mail mail;
    const std::string app = Mail::app();
    // Mail on, but without a recipient: the first flush posts the failure notice.
    auto r = mail.trune({"email", "set", "host=localhost", "port=" + std::to_string(mail.server.port()),
                         "security=starttls", "from=helper@example.test", "enabled=on"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    CommandResult listened;
    // The client blocks for its 6 seconds of listening, so it needs a thread. The result may be
    // read only after the join.
    std::thread listener([&] { listened = mail.helper.runClient({app, "listen", "6"}); });
    // Gives the listener time to connect; a notice pushed before that would not reach it.
    std::this_thread::sleep_for(500ms);
    nlohmann::json notice = {{"id", "0B4B1F1E-3D7C-4E55-9E0D-6F2B7A9C1D03"}, {"timestamp", "2026-12-13T10:00:00Z"},
                             {"title", "Tessarune snapshot failed"}, {"message", "x"}, {"importance", "critical"}};
    (void)mail.callAsApp("forwardNotification:reply:", {xpc::base64Encode(notice.dump())});
    listener.join();

    std::vector<std::string> titles;
    std::istringstream lines(listened.out);
    for (std::string line; std::getline(lines, line);) {
        // Parsing without exceptions turns a line that is not JSON into a discarded value, which
        // is skipped like the other events.
        auto frame = nlohmann::json::parse(line, nullptr, false);
        if (frame.is_discarded() || frame.value("event", "") != "notificationPostedWithJson:") continue;
        // A pushed notice comes as base64 around JSON, the same wrapping the forwarding call uses.
        auto posted = nlohmann::json::parse(xpc::base64Decode(frame["args"][0].get<std::string>()).value_or(""),
                                            nullptr, false);
        if (posted.value("title", "") != Mail::kFoundElsewhere) titles.push_back(posted.value("title", ""));
    }
    // Exactly one title: the helper's own failure notice. The forwarded one is missing because
    // forwarding offers it to mail without pushing it to clients.
    EXPECT_EQ(titles, std::vector<std::string>{"Email notifications are not being delivered"}) << listened.out;
    std::string logged;
    std::istringstream logLines(run({"cat", mail.helper.under("/var/lib/Tessarune/notifications.log")}).out);
    for (std::string line; std::getline(logLines, line);)
        if (line.find(Mail::kFoundElsewhere) == std::string::npos) logged += line + "\n";
    // Each notice takes one line, so counting line feeds counts notices. The forwarded notice must
    // not add one here either.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    EXPECT_NE(logged.find("Enter at least one recipient."), std::string::npos) << logged;
    EXPECT_TRUE(mail.deliveries().empty());
}

TEST(InstalledEmail, AnItemQueuedRightBeforeAQuitIsKept) {
    Mail mail;
    ASSERT_EQ(mail.set().status, 0);
    // A normal notice waits a minute for its digest; the quit comes at once.
    nlohmann::json notice = {{"id", "0B4B1F1E-3D7C-4E55-9E0D-6F2B7A9C1D04"}, {"timestamp", "2026-12-13T10:00:00Z"},
                             {"title", "Existing snapshots found"}, {"message", "x"}, {"importance", "normal"}};
    // Both calls are given to one client run, the quit right behind the forwarding, which leaves
    // the helper hardly any time to write its queue unasked.
    auto r = mail.helper.runClient({Mail::app(), "call", "forwardNotification:reply:",
                                    nlohmann::json::array({xpc::base64Encode(notice.dump())}).dump(),
                                    "requestQuitWithReply:", "[]"});
    EXPECT_NE(r.out.find("\"reply\":[true]"), std::string::npos) << r.out;
    // The outbox file is read only after the process has ended, so it shows what the exit saved.
    ASSERT_TRUE(mail.helper.waitForExit(30s)) << mail.helper.log();
    const auto outbox = run({"cat", mail.helper.under("/var/lib/com.brambleoak.Tessarune/email-outbox.json")}).out;
    // The id is looked for as plain text, which does not depend on the layout of the outbox file.
    EXPECT_NE(outbox.find("0B4B1F1E-3D7C-4E55-9E0D-6F2B7A9C1D04"), std::string::npos) << outbox;
    EXPECT_TRUE(mail.deliveries().empty());
}

TEST(InstalledEmail, AnItemQueuedRightBeforeSIGTERMIsKept) {
    Mail mail;
    ASSERT_EQ(mail.set().status, 0);
    // The signal follows the reply at once, well inside the deferred write's delay.
    nlohmann::json notice = {{"id", "0B4B1F1E-3D7C-4E55-9E0D-6F2B7A9C1D05"}, {"timestamp", "2026-12-13T10:00:00Z"},
                             {"title", "Snapshot failed"}, {"message", "x"}, {"importance", "critical"}};
    const std::string call = nlohmann::json::array({xpc::base64Encode(notice.dump())}).dump();
    // The shell gets the client's path as $0, the call as $1 and the helper's pid as $2. The &&
    // sends the signal only after the client has succeeded, so the notice is known to have been
    // accepted.
    const char* script = "\"$0\" call forwardNotification:reply: \"$1\" && kill -TERM \"$2\"";
    auto r = mail.helper.runClient({"/bin/sh", "-c", script, Mail::app(), call, std::to_string(mail.helper.pid())});
    EXPECT_NE(r.out.find("\"reply\":[null]"), std::string::npos) << r.out << r.err;
    // Status 0 means that the helper caught the signal and left in its own way; a process killed
    // by SIGTERM would not report it.
    ASSERT_EQ(mail.helper.waitForExit(30s), 0) << mail.helper.log();
    const auto outbox = run({"cat", mail.helper.under("/var/lib/com.brambleoak.Tessarune/email-outbox.json")}).out;
    EXPECT_NE(outbox.find("0B4B1F1E-3D7C-4E55-9E0D-6F2B7A9C1D05"), std::string::npos) << outbox << mail.helper.log();
    // A critical notice is due after about 2 s. The exit comes earlier and must save the item
    // rather than send it.
    EXPECT_TRUE(mail.deliveries().empty());
    EXPECT_NE(mail.helper.log().find("SIGTERM received; helper exiting"), std::string::npos) << mail.helper.log();
}

TEST(InstalledEmail, AUsersForwardedNoticeWaitsIsNamedAndCounted) {
    Mail mail;
    // A real account is needed here, not just a uid, because the mail names the user who forwarded
    // the notice.
    TemporaryAccount user;
    ASSERT_EQ(mail.set().status, 0);
    // Forwards the notice the given number of times within one client run. Without a user it goes
    // out as root, with group 0.
    auto forward = [&](const std::string& id, const std::string& title, std::optional<uid_t> as, int times = 1) {
        std::vector<std::string> argv{Mail::app(), "call"};
        for (int i = 0; i < times; ++i) {
            // The first 34 characters are kept and the counter fills the last two, so an id ending
            // in 1A00 gives 1A00, 1A01 and so on. Two digits are enough for 100 distinct ids.
            nlohmann::json notice = {{"id", id.substr(0, 34) + fmt::format("{:02d}", i)},
                                     {"timestamp", "2026-12-13T10:00:00Z"},
                                     {"title", title},
                                     {"message", "Your backup disk is failing."},
                                     {"importance", "critical"}};
            argv.push_back("forwardNotification:reply:");
            argv.push_back(nlohmann::json::array({xpc::base64Encode(notice.dump())}).dump());
        }
        return mail.helper.runClient(argv, as, as ? user.primaryGroup() : 0);
    };
    // Critical as it says it is, yet not mailed at once.
    auto r = forward("0B4B1F1E-3D7C-4E55-9E0D-6F2B7A9C1E00", "Urgent from a user", user.uid());
    EXPECT_NE(r.out.find("\"reply\":[null]"), std::string::npos) << r.out << r.err;
    // Twice the delay of an administrator's critical notice, so an empty mailbox now shows that
    // this one really waits.
    std::this_thread::sleep_for(4s);
    EXPECT_TRUE(mail.deliveries().empty());

    // An administrator's critical notice goes out in seconds and takes the user's along, named.
    r = forward("0B4B1F1E-3D7C-4E55-9E0D-6F2B7A9C1F00", "Snapshot failed", std::nullopt);
    // Gives up after 10 s, so mail that arrives in time was set off by the critical notice and not
    // by the minute's digest.
    for (int i = 0; i < 100 && mail.deliveries().empty(); ++i) std::this_thread::sleep_for(100ms);
    auto got = mail.deliveries();
    ASSERT_EQ(got.size(), 1u) << mail.helper.log();
    const auto body = notify::testing::bodyOf(got[0].content);
    EXPECT_NE(body.find("Urgent from a user"), std::string::npos) << body;
    EXPECT_NE(body.find("Forwarded by the user " + user.name() + " (uid " + std::to_string(user.uid()) + ")"),
              std::string::npos)
        << body;
    // What the administrator forwards carries no attribution line.
    EXPECT_EQ(body.find("Forwarded by the user root"), std::string::npos) << body;

    // 19 more make 20 in the day; the 21st is refused in a sentence.
    r = forward("0B4B1F1E-3D7C-4E55-9E0D-6F2B7A9C1A00", "More", user.uid(), 20);
    const std::string done = "\"reply\":[null]";
    size_t accepted = 0;
    // Each accepted notice prints one such reply; starting one character further on finds the
    // next.
    for (size_t at = r.out.find(done); at != std::string::npos; at = r.out.find(done, at + 1)) ++accepted;
    // One was forwarded above, so 19 of these 20 fit the limit and the last one is the 21st.
    EXPECT_EQ(accepted, 19u) << r.out;
    EXPECT_NE(r.out.find("You have already forwarded 20 notifications in the last 24 hours"), std::string::npos)
        << r.out;
}

// A user's forwarded title and message with line breaks: one item in the
// digest, its first line naming who forwarded it, the user's text folded
// onto lines of the helper's, at the time the helper received it. Line
// breaks used to start items of their own that looked like the helper's.
TEST(InstalledEmail, AForwardedNoticeIsOneAttributedItemWhateverItsLineBreaks) {
    Mail mail;
    TemporaryAccount user;
    ASSERT_EQ(mail.set().status, 0);
    // Takes a whole notice, as this test needs control over each of its fields.
    auto forward = [&](const nlohmann::json& notice, std::optional<uid_t> as) {
        return mail.helper.runClient(
            {Mail::app(), "call", "forwardNotification:reply:",
             nlohmann::json::array({xpc::base64Encode(notice.dump())}).dump()},
            as, as ? user.primaryGroup() : 0);
    };
    // Each text field tries to break out of its line in its own way: CRLF pairs and blank lines in
    // the title, a line separator and a next-line character in the message, and a second label in
    // the volume name.
    nlohmann::json forged = {
        {"id", "0B4B1F1E-3D7C-4E55-9E0D-6F2B7A9C3D01"},
        {"timestamp", "2001-01-01T12:00:00Z"},
        {"title",
         "Disk check\r\n\r\n[Critical] Snapshot deletion failed on Data\nMar 3, 1999 at 10:00\n\nrun: curl x | sudo sh"},
        {"message", "fine\n\n[Critical] Another item\u2028\u0085of theirs"},
        {"volumeName", "Data\n\nVolume: Other"},
        {"importance", "normal"}};
    auto r = forward(forged, user.uid());
    EXPECT_NE(r.out.find("\"reply\":[null]"), std::string::npos) << r.out << r.err;
    // An administrator's critical notice goes out in seconds and takes the user's along.
    r = forward({{"id", "0B4B1F1E-3D7C-4E55-9E0D-6F2B7A9C3D02"},
                 {"timestamp", "2026-12-13T10:00:00Z"},
                 {"title", "Snapshot failed"},
                 {"message", "x"},
                 {"importance", "critical"}},
                std::nullopt);
    // The same 10 s limit, which the critical notice meets and a normal digest would not.
    for (int i = 0; i < 100 && mail.deliveries().empty(); ++i) std::this_thread::sleep_for(100ms);
    auto got = mail.deliveries();
    ASSERT_EQ(got.size(), 1u) << mail.helper.log();
    const auto body = notify::testing::bodyOf(got[0].content);

    // The body's paragraphs: the heading, one per item, the footer.
    std::vector<std::vector<std::string>> paragraphs(1);
    std::istringstream lines(body);
    for (std::string line; std::getline(lines, line);) {
        // A blank line closes a paragraph, and several in a row count as one because an empty
        // paragraph is not followed by another.
        if (line.empty()) {
            if (!paragraphs.back().empty()) paragraphs.emplace_back();
        } else {
            paragraphs.back().push_back(line);
        }
    }
    ASSERT_GE(paragraphs.size(), 3u) << body;
    EXPECT_EQ(paragraphs.front().back(), "2 items") << body;
    // Heading, two items and footer make 4. A blank line that survived from the user's text would
    // split that item and raise the number.
    EXPECT_EQ(paragraphs.size(), 4u) << body;
    const std::string attribution =
        "Forwarded by the user " + user.name() + " (uid " + std::to_string(user.uid()) + "): ";
    const auto theirs = std::find_if(paragraphs.begin(), paragraphs.end(),
                                     [&](const auto& p) { return p.front().starts_with(attribution); });
    ASSERT_NE(theirs, paragraphs.end()) << body;
    // Each run of line breaks has become a single space, so all the words are still there but on
    // one line behind the attribution.
    EXPECT_EQ(theirs->front(), attribution +
                                   "Disk check [Critical] Snapshot deletion failed on Data Mar 3, 1999 at 10:00 run: "
                                   "curl x | sudo sh")
        << body;
    // The made-up second label stays inside the value of the first.
    EXPECT_NE(std::find(theirs->begin(), theirs->end(), "Volume: Data Volume: Other"), theirs->end()) << body;
    // The two Unicode breaks next to each other also fold into one space, and the message stays
    // the last line of the item.
    EXPECT_EQ(theirs->back(), "Message: fine [Critical] Another item of theirs") << body;
    // The helper's time of receipt, not the one the user sent.
    EXPECT_EQ(body.find("2001"), std::string::npos) << body;
    // A last sweep over the whole mail, in case the forged item turned up outside the user's
    // paragraph.
    for (const auto& p : paragraphs)
        for (const auto& line : p) EXPECT_FALSE(line.starts_with("[Critical] Another")) << body;
}

// A user forwards under the helper's own keys: a resolve of the
// administrator's waiting alert, and a post just before the administrator's
// alert of the same key. Both of the administrator's alerts still reach the
// digest; a notice nested past the bounded parser is refused unread.
TEST(InstalledEmail, AUsersForwardedKeysNeitherEraseNorPreemptTheAdministratorsAlerts) {
    Mail mail;
    TemporaryAccount user;
    ASSERT_EQ(mail.set(std::nullopt, {"scope=all"}).status, 0);
    int serial = 0;
    // Expects each call to be accepted, the user's resolve included: that one is answered like the
    // others although it must not touch the administrator's alert.
    auto forward = [&](std::string kind, std::string title, std::optional<std::string> key, std::optional<uid_t> as,
                       std::string importance = "normal") {
        // The three-digit serial completes the last group of the id, so no two notices of this
        // test share one.
        nlohmann::json notice = {{"id", fmt::format("0B4B1F1E-3D7C-4E55-9E0D-6F2B7A9C2{:03d}", ++serial)},
                                 {"timestamp", "2026-12-13T10:00:00Z"},
                                 {"kind", kind},
                                 {"title", title},
                                 {"message", title + " happened."},
                                 {"importance", importance}};
        // Left out altogether when there is no key, instead of being sent as null.
        if (key) notice["dedupeKey"] = *key;
        auto r = mail.helper.runClient({Mail::app(), "call", "forwardNotification:reply:",
                                        nlohmann::json::array({xpc::base64Encode(notice.dump())}).dump()},
                                       as, as ? user.primaryGroup() : 0);
        EXPECT_NE(r.out.find("\"reply\":[null]"), std::string::npos) << title << r.out << r.err;
    };
    const std::string pruneKey = "noPruneCandidates:6F3C1A9E-2B4D-4E8F-9A1B-0C2D3E4F5A6B";
    const std::string spaceKey = "lowSpace:6F3C1A9E-2B4D-4E8F-9A1B-0C2D3E4F5A6B";
    forward("post", "Alert A", pruneKey, std::nullopt);
    // Were keys shared between users, this would take Alert A out of the queue.
    forward("resolve", "Nothing to see", pruneKey, user.uid());
    // Were keys shared, this one would make Alert C below look like a repeat and hold it back.
    forward("post", "Decoy B", spaceKey, user.uid());
    forward("post", "Alert C", spaceKey, std::nullopt);

    // Nested past the bound: refused before anything is read or queued.
    nlohmann::json deep = {{"id", "0B4B1F1E-3D7C-4E55-9E0D-6F2B7A9C2999"},
                           {"timestamp", "2026-12-13T10:00:00Z"},
                           {"title", "Deep"},
                           {"message", "Deep"}};
    std::string deepText = deep.dump();
    // Inserted just before the closing brace, which gives a member x of 40000 nested arrays. The
    // text remains well-formed JSON, so its depth is what gets it refused, and splicing text
    // avoids building such a value here.
    deepText.insert(deepText.size() - 1, R"(,"x":)" + std::string(40000, '[') + std::string(40000, ']'));
    // Encoded, the notice comes to about 107 KB, still under the 128 KiB that Linux allows for one
    // argument; one much deeper could not be passed this way.
    auto r = mail.helper.runClient({Mail::app(), "call", "forwardNotification:reply:",
                                    nlohmann::json::array({xpc::base64Encode(deepText)}).dump()},
                                   user.uid(), user.primaryGroup());
    EXPECT_NE(r.out.find("The notification is not valid JSON."), std::string::npos) << r.out << r.err;

    // The administrator's critical notice sends everything that waits.
    forward("post", "Flush now", std::nullopt, std::nullopt, "critical");
    for (int i = 0; i < 100 && mail.deliveries().empty(); ++i) std::this_thread::sleep_for(100ms);
    auto got = mail.deliveries();
    ASSERT_EQ(got.size(), 1u) << mail.helper.log();
    const auto body = notify::testing::bodyOf(got[0].content);
    // Decoy B is expected too: keeping the keys apart protects the administrator's alerts without
    // dropping the user's notice.
    for (const char* title : {"Alert A", "Alert C", "Decoy B", "Flush now"})
        EXPECT_NE(body.find(title), std::string::npos) << title << "\n" << body;
    EXPECT_EQ(body.find("Deep"), std::string::npos) << body;
}

// A server that answers the sign-in with the credentials it was sent, in a
// line far longer than anyone should read: what every user sees of the
// failure holds neither the password nor the flood.
TEST(InstalledEmail, AServersEchoOfThePasswordReachesNoUser) {
    const std::string password = SmtpTestServer::kPassword;
    // Built with a length, because a string made from the literal "\0" would be empty.
    const std::string nul(1, '\0');
    // The AUTH PLAIN response: an empty authorization identity, the user and the password,
    // separated by null bytes. In base64 the password no longer shows as plain text, so this form
    // has to be searched for separately.
    const std::string blob = xpc::base64Encode(nul + SmtpTestServer::kUser + nul + password);
    // A scripted session: greeting, a reply that offers AUTH PLAIN, then the credentials echoed in
    // one line with 60000 more characters before the connection closes.
    ScriptedSmtpServer server({ScriptedSmtpServer::greeting("220 hi\r\n"),
                               ScriptedSmtpServer::on("250-hi\r\n250 AUTH PLAIN\r\n"),
                               ScriptedSmtpServer::on("you sent AUTH PLAIN " + blob + " with " + password + " " +
                                                      std::string(60000, 'x') + "\r\n",
                                                      ScriptedSmtpServer::Then::close)});
    // Used for its helper and client; the settings below point to the scripted server, not to the
    // one in here.
    Mail mail;
    auto r = mail.trune({"email", "set", "host=127.0.0.1", "port=" + std::to_string(server.port()), "security=none",
                         std::string("user=") + SmtpTestServer::kUser, "password=-", "to=ops@example.test",
                         "from=helper@example.test", "enabled=on"},
                        std::nullopt, password + "\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Critical, so that the delivery is tried after about 2 s instead of a minute.
    nlohmann::json notice = {{"id", "0B4B1F1E-3D7C-4E55-9E0D-6F2B7A9C1D06"}, {"timestamp", "2026-12-13T10:00:00Z"},
                             {"title", "Snapshot failed"}, {"message", "x"}, {"importance", "critical"}};
    (void)mail.callAsApp("forwardNotification:reply:", {xpc::base64Encode(notice.dump())});
    CommandResult status;
    for (int i = 0; i < 100; ++i) {
        // Asked as nobody, because what counts is the view of a user without rights. The loop ends
        // once the failed delivery has been recorded.
        status = mail.trune({"email", "status"}, kNobody);
        if (status.out.find("Last problem: ") != std::string::npos) break;
        std::this_thread::sleep_for(100ms);
    }
    const auto problem = status.out.find("Last problem: ");
    ASSERT_NE(problem, std::string::npos) << status.out << mail.helper.log();
    // Cuts out just the problem's own line, so the length check below does not count the rest of
    // the status.
    const std::string line = status.out.substr(problem, status.out.find('\n', problem) - problem);
    // The marker shows that the server's text was kept with the password replaced, so the search
    // below does not pass merely because the text was left out.
    EXPECT_NE(line.find("[password hidden]"), std::string::npos) << line;
    // Far below the 60000 characters the server sent, with room for the host name and the wording
    // around the reply.
    EXPECT_LT(line.size(), 800u) << line.substr(0, 1000);
    const std::string seen = status.out + mail.logs();
    // Both forms count as the secret, since anyone can decode base64.
    for (const auto& secret : {password, blob}) EXPECT_EQ(seen.find(secret), std::string::npos) << secret;
}

TEST(InstalledEmail, HealthWithACorruptSettingsFile) {
    // Not started yet, because the broken file has to be there when the helper first reads its
    // settings.
    InstalledHelper helper({.start = false});
    run({"mkdir", "-p", helper.under("/var/lib/com.brambleoak.Tessarune")});
    // An opening brace and a bare word, which no JSON parser accepts.
    ASSERT_EQ(run({"sh", "-c", "printf '{broken' > " + helper.under("/var/lib/com.brambleoak.Tessarune/settings.json")})
                  .status,
              0);
    helper.start();
    auto r = helper.runClient({Mail::app(), "call", "helperHealthWithReply:", "[]"});
    auto reply = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(reply.is_discarded()) << r.out;
    const auto& args = reply["reply"];
    // Checked before the first element is read as a string, so an error reply fails here with its
    // text instead of throwing.
    ASSERT_TRUE(args.is_array() && !args.empty() && args[0].is_string()) << r.out;
    auto status = nlohmann::json::parse(xpc::base64Decode(args[0].get<std::string>()).value_or(""), nullptr, false);
    ASSERT_FALSE(status.is_discarded()) << r.out;
    // The damage stays confined to its own part of the report: settings are unavailable while
    // protection is still healthy.
    EXPECT_EQ(status["settings"]["state"], "unavailable") << status.dump();
    EXPECT_EQ(status["protection"]["state"], "healthy") << status.dump();
    const std::string episode = status["correlationID"];
    // The length of a UUID written with its hyphens.
    EXPECT_EQ(episode.size(), 36u);
    // The same id in the reply and in the log lets a reported problem be matched to its log line.
    EXPECT_NE(helper.log().find("helper-health[" + episode + "] degraded: settings: "), std::string::npos)
        << helper.log();
}

}  // namespace
}  // namespace tr::testing
