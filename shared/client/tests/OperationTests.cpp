// Every operation against the fake helper: the selector, the connection,
// the arguments on the wire, the decoding of its replies and its time-out.
#include <gtest/gtest.h>

#include <functional>

#include "shared/client/tests/ClientHarness.hpp"
#include "shared/protocol/Selectors.hpp"

namespace tr::client {
namespace {

using namespace testing;
namespace sel = protocol::sel;
using P = ConnectionPurpose;

// Drives the client's operations through a fake helper and checks what they send as well as what
// they make of the replies. One table, operations(), pairs a call on the client with the method,
// connection, arguments and time limit it must show. Two tests walk that table, and op() hands
// single rows to the reply cases. Each row or case gets a new ClientHarness, while the memory of
// audit warnings already reported is shared by all clients. Calls that block run in the
// background, and the test waits for the request to arrive before it moves the clock, replies or
// cuts the connection.
struct Operation {
    std::string name;
    P purpose;
    std::string_view method;
    double timeout;
    std::string timeoutText;  // empty: the standard text
    std::function<std::string(HelperClient&)> invoke;
    json args;  // as they must arrive
};

// Wire form of an error, for the error slot of a reply array. The parentheses matter: with braces
// nlohmann may take the value as the only element of an array.
json err(const Error& e) { return json(e); }
// An ordinary refusal. It must come back from an operation unchanged, so the expected texts are
// built with describe() from this same object.
const Error kSnapshotRefused = TessaruneError::make(TessaruneErrorCode::snapshotNotFound, "No such snapshot.");
// An audit warning is an Error too: some operations count it as success, the others hand it on
// like a refusal. This one goes to the second kind, so its text must not reach the warning
// handler.
const Error kAudit = TessaruneError::auditWarning("The audit record could not be written.");

// Built on the first call and kept for the whole run, so references to its rows stay valid. The
// args column is the full wire array: an optional left out must arrive as null in its place, as in
// createAPFSVolume, where five given values and three nulls make eight entries. Large xids must
// stay exact, as mountSnapshot's 18446744073709551615 shows.
const std::vector<Operation>& operations() {
    static const std::vector<Operation> ops = {
        {"requestQuit", P::mutation, sel::requestQuit, 15, "", [](auto& c) { return describe(c.requestQuit()); },
         json::array()},
        {"pingVersion", P::query, sel::helperVersion, 5, "Ping timed out after 5s",
         [](auto& c) { return describe(c.pingVersion(5)); }, json::array()},
        {"helperGitCommit", P::query, sel::helperGitCommit, 7.9, "",
         [](auto& c) { return describe(c.helperGitCommit(7.9)); }, json::array()},
        {"createSafetySnapshot", P::mutation, sel::createSafetySnapshot, 15, "",
         [](auto& c) { return describe(c.createSafetySnapshot("V", "before")); }, json::array({"V", "before"})},
        {"createSnapshot", P::mutation, sel::createSnapshot, 15, "",
         [](auto& c) { return describe(c.createSnapshot("V", "mine")); }, json::array({"V", "mine"})},
        {"createAPFSVolume", P::mutation, sel::createAPFSVolume, 900, "",
         [](auto& c) { return describe(c.createAPFSVolume("sda", "Data", true, {}, "hint", {}, "1G", {})); },
         json::array({"sda", "Data", true, nullptr, "hint", nullptr, "1G", nullptr})},
        {"setVolumeMountpoint", P::mutation, sel::setVolumeMountpoint, 900, "",
         [](auto& c) { return describe(c.setVolumeMountpoint("sdas5", "V", {}, "/mnt/x")); },
         json::array({"sdas5", "V", nullptr, "/mnt/x"})},
        {"setProtected", P::mutation, sel::setProtected, 120, "",
         [](auto& c) { return describe(c.setProtected("n", "V", true)); }, json::array({"n", "V", true})},
        {"setSnapshotTag", P::mutation, sel::setSnapshotTag, 60, "",
         [](auto& c) { return describe(c.setSnapshotTag("n", "V", "keep")); }, json::array({"n", "V", "keep"})},
        {"mountSnapshot", P::mount, sel::mountSnapshot, 120, "",
         [](auto& c) { return describe(c.mountSnapshot("n", "V", 18446744073709551615ull)); },
         json::array({"n", "V", 18446744073709551615ull})},
        {"consumeFinderActionTicket", P::query, sel::consumeFinderActionTicket, 15, "",
         [](auto& c) { return describe(c.consumeFinderActionTicket("t", "open", "{}")); },
         json::array({"t", "open", "{}"})},
        {"finderSyncRoots", P::query, sel::finderSyncRoots, 15, "",
         [](auto& c) {
             // Flattens the roots to their mount paths, each closed by a semicolon, so that an
             // empty list reads "ok:" and a single root reads "ok:/media/B;" in the reply cases.
             // The other fields are not compared.
             auto r = c.finderSyncRoots();
             // The lambda names no return type, so both returns must have the same one; an error
             // leaves here as its description, the form the other rows give.
             if (!r.ok()) return describe(r.error());
             std::string out = "ok:";
             for (const auto& root : r.value()) out += root.mountPath + ";";
             return out;
         },
         json::array()},
        {"issueFinderActionTicket", P::query, sel::issueFinderActionTicket, 15, "",
         [](auto& c) { return describe(c.issueFinderActionTicket("snapshot", "/media/a b")); },
         json::array({"snapshot", "/media/a b"})},
        {"pinSnapshotMounts", P::mount, sel::pinSnapshotMounts, 15, "",
         [](auto& c) { return describe(c.pinSnapshotMounts({"/media/a", "/media/b"}, "browse", {})); },
         json::array({json::array({"/media/a", "/media/b"}), "browse", nullptr})},
        {"unmountSnapshot", P::mount, sel::unmountSnapshotAtPath, 120, "",
         [](auto& c) { return describe(c.unmountSnapshot("/media/a")); }, json::array({"/media/a"})},
        {"unpinSnapshotMounts", P::mount, sel::unpinSnapshotMounts, 15, "",
         [](auto& c) { return describe(c.unpinSnapshotMounts("tok")); }, json::array({"tok"})},
        {"indexedXIDs", P::query, sel::indexedXIDs, 15, "", [](auto& c) { return describe(c.indexedXIDs("V")); },
         json::array({"V"})},
        {"reindexSnapshot", P::mutation, sel::reindexSnapshot, 15, "",
         [](auto& c) { return describe(c.reindexSnapshot("V", 9)); }, json::array({"V", 9})},
        {"reindexVolume", P::mutation, sel::reindexVolume, 900, "",
         [](auto& c) { return describe(c.reindexVolume("V")); }, json::array({"V"})},
        {"reindexAllVolumes", P::mutation, sel::reindexAllVolumes, 900, "",
         [](auto& c) { return describe(c.reindexAllVolumes()); }, json::array()},
        {"startFileRestore", P::mutation, sel::startFileRestore, 120, "",
         [](auto& c) { return describe(c.startFileRestore("V", "/a", 7, true, false, {}, "/src")); },
         json::array({"V", "/a", 7, true, false, nullptr, "/src"})},
        {"cancelRestoreJob", P::mutation, sel::cancelRestoreJob, 15, "",
         [](auto& c) { return describe(c.cancelRestoreJob("J")); }, json::array({"J"})},
        {"sendTestEmail", P::mutation, sel::sendTestEmail, 300, "", [](auto& c) { return describe(c.sendTestEmail()); },
         json::array()},
        {"getProtocolVersion", P::query, sel::protocolVersion, 15, "",
         [](auto& c) { return describe(c.getProtocolVersion()); }, json::array()},
        {"helperHealth", P::query, sel::helperHealth, 5, "", [](auto& c) { return status(c.helperHealth(5)); },
         json::array()},
        {"listSchedules", P::query, sel::listSchedules, 15, "", [](auto& c) { return status(c.listSchedules()); },
         json::array()},
        {"diffSnapshots", P::history, sel::diffSnapshots, 600, "diffSnapshots timed out after 600s",
         [](auto& c) { return status(c.diffSnapshots("AbC", 1, "one", 2, "two", true, false)); },
         json::array({"AbC", 1, "one", 2, "two", true, false})},
        {"mountSnapshots", P::mount, sel::mountSnapshots, 120, "",
         [](auto& c) { return status(c.mountSnapshots({{"n", "V", 5}})); },
         json::array({dataArg(json::array({{{"name", "n"}, {"volumeUUID", "V"}, {"xid", 5}}}))})},
        {"unmountSnapshots", P::mount, sel::unmountSnapshots, 120, "",
         [](auto& c) { return status(c.unmountSnapshots({"/media/a"})); }, json::array({json::array({"/media/a"})})},
        {"deleteSnapshots", P::mutation, sel::deleteSnapshots, 120, "deleteSnapshots timed out after 120s",
         [](auto& c) { return status(c.deleteSnapshots({{"n", true}}, "V")); },
         json::array({dataArg(json::array({{{"name", "n"}, {"force", true}}})), "V"})},
        {"listSnapshots", P::query, sel::listSnapshots, 120, "",
         [](auto& c) { return status(c.listSnapshots("V", true, false)); }, json::array({"V", true, false})},
        {"fileVersions", P::query, sel::fileVersions, 15, "", [](auto& c) { return status(c.fileVersions("V", "/f")); },
         json::array({"V", "/f"})},
        {"unionChildEntries", P::query, sel::unionChildEntries, 15, "",
         [](auto& c) { return status(c.unionChildEntries("V", "/d")); }, json::array({"V", "/d"})},
        {"snapshotUsageTotal", P::query, sel::snapshotUsageTotal, 15, "",
         [](auto& c) { return status(c.snapshotUsageTotal("V", true)); }, json::array({"V", true})},
        {"deletedFilesCatalog", P::query, sel::deletedFilesCatalog, 15, "",
         [](auto& c) { return status(c.deletedFilesCatalog("V", -1)); }, json::array({"V", -1})},
        {"spaceHostageReport", P::query, sel::spaceHostageReport, 900, "",
         [](auto& c) { return status(c.spaceHostageReport("V", 3)); }, json::array({"V", 3})},
        {"compareLocalPaths", P::query, sel::compareLocalPaths, 900, "",
         [](auto& c) { return status(c.compareLocalPaths("/a", "/b", true, std::nullopt)); },
         json::array({"/a", "/b", true, nullptr})},
        {"compareSubtree", P::query, sel::compareSubtree, 900, "",
         [](auto& c) { return status(c.compareSubtree("V", "/d", 1, 2)); }, json::array({"V", "/d", 1, 2})},
        {"restoreJobStatus", P::query, sel::restoreJobStatus, 15, "",
         [](auto& c) { return status(c.restoreJobStatus("J")); }, json::array({"J"})},
        {"activeRestoreJobs", P::query, sel::activeRestoreJobs, 15, "",
         [](auto& c) { return status(c.activeRestoreJobs()); }, json::array()},
        {"getSchedule", P::query, sel::getSchedule, 15, "", [](auto& c) { return status(c.getSchedule("V")); },
         json::array({"V"})},
        {"getHelperSettings", P::query, sel::getHelperSettings, 15, "",
         [](auto& c) { return status(c.getHelperSettings()); }, json::array()},
        {"getEmailNotificationSettings", P::query, sel::getEmailNotificationSettings, 15, "",
         [](auto& c) { return status(c.getEmailNotificationSettings()); }, json::array()},
        {"setEmailNotificationSettings", P::mutation, sel::setEmailNotificationSettings, 15, "",
         [](auto& c) { return status(c.setEmailNotificationSettings({})); },
         json::array({dataArg(json(EmailNotificationSettingsUpdate{}))})},
    };
    // The rows refer to their methods by string_view, so the selector constants must live as long
    // as this table.
    return ops;
}

// Linear search by name. The reference points into the static table and so outlives the call. An
// unknown name throws, which gtest by default reports as a failure of the running test, so a
// mistyped case cannot pass unnoticed.
const Operation& op(const std::string& name) {
    for (const auto& o : operations())
        if (o.name == name) return o;
    throw std::runtime_error("no operation " + name);
}

// Each operation once: its selector, its connection and its arguments as the
// selector table describes them.
TEST(HelperOperations, SendTheirSelectorAndArgumentsOnTheirConnection) {
    // An ASSERT that fails leaves the whole test and not just this row, so the operations after it
    // go unchecked. The trace names the row in each message.
    for (const auto& o : operations()) {
        SCOPED_TRACE(o.name);
        // The selector table is a second source for the argument list: a row whose args differ
        // from it in length is wrong before the client is even asked. The lookup also gives the
        // kind of each argument, which the comparison below needs.
        const auto* info = protocol::findSelector(o.method, protocol::kHelperProtocol);
        ASSERT_NE(info, nullptr);
        ASSERT_EQ(o.args.size(), info->arguments().size());
        // New for each row, so that the checks for exactly one call and one connection count from
        // zero.
        ClientHarness h;
        // The test sets no script for the method, so the fake helper holds the call and invoke()
        // blocks; it has to run beside the test. The lambda refers to o and h and must be finished
        // before this iteration ends.
        auto pending = inBackground([&] { return o.invoke(h.client); });
        // The wait is bounded and may come back with too few calls, which is why the size is
        // asserted before calls[0] is read.
        auto calls = h.helper.waitForCalls(1);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].method, o.method);
        // Equal lengths first, since the loop uses one index for both arrays.
        ASSERT_EQ(calls[0].args.size(), o.args.size());
        for (size_t i = 0; i < o.args.size(); ++i) {
            // Data carries JSON whose key order is the encoder's own.
            if (info->arguments()[i].kind == protocol::Kind::data)
                EXPECT_EQ(fromDataArg(calls[0].args[i]), fromDataArg(o.args[i])) << "argument " << i;
            else
                EXPECT_EQ(calls[0].args[i], o.args[i]) << "argument " << i;
        }
        // The two checks together pin the connection: the one for this purpose exists, and only
        // one was accepted, so none was opened for another purpose.
        EXPECT_TRUE(h.client.hasConnection(o.purpose));
        EXPECT_EQ(h.helper.connectionsAccepted(), 1u);
        // Nothing will answer the held call, so cutting the connection is what ends it. Its result
        // is of no interest here.
        h.helper.dropConnections();
        // Waits for the background call, which still uses h, before h is destroyed.
        pending.get();
    }
}

// Time is the harness's own clock, so limits of up to 900 s cost no real waiting.
TEST(HelperOperations, TimeOutAtTheirLimitWithTheirText) {
    for (const auto& o : operations()) {
        SCOPED_TRACE(o.name);
        ClientHarness h;
        auto pending = inBackground([&] { return o.invoke(h.client); });
        // The call must be under way before the clock moves. Had it begun after the first advance,
        // its limit would count from there and the second advance would not reach it.
        h.helper.waitForCalls(1);
        // Half a second short of the limit, then half a second past it: for a limit of 15 the
        // clock stands at 14.5 and then at 15.5, for 7.9 at 7.4 and then at 8.4.
        h.clock->advance(o.timeout - 0.5);
        // A wait of zero polls the state, so the check itself takes no time.
        EXPECT_NE(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
        h.clock->advance(1);
        // The row's own text wins; an empty one stands for the standard wording, built from the
        // row's limit.
        std::string text = o.timeoutText.empty() ? standardTimeoutText(o.timeout) : o.timeoutText;
        EXPECT_EQ(pending.get(), clientErr(text));
    }
}

// One reply and the text the operation must turn it into. The operation is the name of a table row
// and not a selector; expected is "ok", "ok:" with the value, or the description of an error.
struct ReplyCase {
    std::string operation;
    json reply;
    std::string expected;
};

// Feeds scripted replies to operations and collects the audit warnings reported meanwhile. The
// handler is a static setting of HelperClient, so run() can create a new client per case and still
// gather the warnings in one list.
class ReplyRules : public ::testing::Test {
protected:
    void SetUp() override {
        HelperClient::setAuditWarningHandler([this](const std::string& t) { reported.push_back(t); });
    }
    // The handler holds a pointer to this fixture, so it must be gone before the fixture is
    // destroyed; a later warning would otherwise be written into a dead vector.
    void TearDown() override { HelperClient::setAuditWarningHandler(nullptr); }

    // Plays the cases in order. Only the harness is new each time, so a warning text reported in
    // one case counts as known in the next.
    void run(const std::vector<ReplyCase>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.operation + " " + c.reply.dump());
            ClientHarness h;
            const auto& o = op(c.operation);
            // Set before the call, so the reply comes without help and invoke() can run on the
            // test's own thread. The reply does not depend on the arguments, so the row's sample
            // values will do.
            h.helper.answer(std::string(o.method), c.reply);
            EXPECT_EQ(o.invoke(h.client), c.expected);
        }
    }
    std::vector<std::string> reported;
};

TEST_F(ReplyRules, ValuesErrorsAndMissingValues) {
    const std::string refused = describe(kSnapshotRefused);
    // A reply holds a value and then an error, or one slot where the operation needs no more. An
    // error wins over a value beside it: finderSyncRoots with data and a refusal gives the
    // refusal. Where both are null the operations differ: createSnapshot fails, createAPFSVolume
    // succeeds with a fixed text. For indexedXIDs the list 3, 1, 3, 2 comes out sorted and without
    // the duplicate as 1,2,3, and a negative number makes the whole list undecodable.
    run({
        {"requestQuit", json::array({true}), "ok:true"},
        {"pingVersion", json::array({"2.1"}), "ok:2.1"},
        {"helperGitCommit", json::array({"abc123"}), "ok:abc123"},
        {"getProtocolVersion", json::array({19}), "ok:19"},
        {"createSafetySnapshot", json::array({"snap", nullptr}), "ok:snap"},
        {"createSafetySnapshot", json::array({nullptr, nullptr}), clientErr("No snapshot name returned")},
        {"createSnapshot", json::array({nullptr, nullptr}), clientErr("createSnapshot returned no name and no error")},
        {"createSnapshot", json::array({nullptr, err(kSnapshotRefused)}), refused},
        {"createAPFSVolume", json::array({nullptr, nullptr}), "ok:Volume created."},
        {"createAPFSVolume", json::array({"Made it.", nullptr}), "ok:Made it."},
        {"createAPFSVolume", json::array({nullptr, err(kSnapshotRefused)}), refused},
        {"setVolumeMountpoint", json::array({nullptr, nullptr}), "ok:Mount point updated."},
        {"setProtected", json::array({nullptr}), "ok"},
        {"setProtected", json::array({err(kSnapshotRefused)}), refused},
        {"mountSnapshot", json::array({"/media/x@snap-1", nullptr}), "ok:/media/x@snap-1"},
        {"mountSnapshot", json::array({nullptr, nullptr}), clientErr("mountSnapshot returned no path and no error")},
        {"mountSnapshot", json::array({"/media/x", err(kAudit)}), describe(kAudit)},
        {"consumeFinderActionTicket", json::array({true, nullptr}), "ok:true"},
        {"consumeFinderActionTicket", json::array({false, err(kSnapshotRefused)}), refused},
        {"finderSyncRoots", json::array({dataArg(json::array()), nullptr}), "ok:"},
        {"finderSyncRoots",
         json::array({dataArg(json::array({{{"mountPath", "/media/B"}, {"volumeUUID", "U"}, {"volumeName", "B"},
                                            {"isSystemData", false}, {"topLevelDirs", json::array()}}})),
                      nullptr}),
         "ok:/media/B;"},
        {"finderSyncRoots", json::array({dataArg(json::array({{{"mountPath", "/media/B"}}})), nullptr}),
         clientErr("Failed to decode the file-manager extension's roots")},
        {"finderSyncRoots", json::array({dataArg(json::array()), err(kSnapshotRefused)}), refused},
        {"issueFinderActionTicket", json::array({"T-1", nullptr}), "ok:T-1"},
        {"issueFinderActionTicket", json::array({"", nullptr}), clientErr("Helper returned no file-manager action ticket")},
        {"issueFinderActionTicket", json::array({nullptr, nullptr}), clientErr("Helper returned no file-manager action ticket")},
        {"issueFinderActionTicket", json::array({nullptr, err(kSnapshotRefused)}), refused},
        {"pinSnapshotMounts", json::array({"tok", nullptr}), "ok:tok"},
        {"pinSnapshotMounts", json::array({nullptr, nullptr}),
         clientErr("pinSnapshotMounts returned no token and no error")},
        {"unmountSnapshot", json::array({err(kSnapshotRefused)}), refused},
        {"unpinSnapshotMounts", json::array({nullptr}), "ok"},
        {"indexedXIDs", json::array({dataArg(json::array({3, 1, 3, 2})), nullptr}), "ok:1,2,3"},
        {"indexedXIDs", json::array({dataArg(json::array({-1})), nullptr}), clientErr("Failed to decode indexed xids")},
        {"indexedXIDs", json::array({nullptr, nullptr}), clientErr("Failed to decode indexed xids")},
        {"indexedXIDs", json::array({nullptr, err(kSnapshotRefused)}), refused},
        {"reindexVolume", json::array({nullptr}), "ok"},
        {"reindexAllVolumes", json::array({err(kSnapshotRefused)}), refused},
        {"startFileRestore", json::array({"job-1", nullptr}), "ok:job-1"},
        {"startFileRestore", json::array({nullptr, nullptr}), clientErr("Restore returned no job")},
        {"cancelRestoreJob", json::array({nullptr}), "ok"},
        {"sendTestEmail", json::array({err(kSnapshotRefused)}), refused},
        // Only operations that accept audit warnings treat one as success.
        {"reindexSnapshot", json::array({err(kAudit)}), describe(kAudit)},
        {"startFileRestore", json::array({"job-2", err(kAudit)}), describe(kAudit)},
        // A reply of the wrong shape is the client's own failure.
        {"requestQuit", json::array({"yes"}), clientErr("The helper sent a malformed reply to requestQuitWithReply:")},
    });
    // kAudit went through three operations above and came back as an error each time; it must not
    // be reported to the handler as well.
    EXPECT_TRUE(reported.empty());
}

TEST_F(ReplyRules, AcceptedAuditWarningsSucceedAndAreReportedOncePerText) {
    // These texts are used by no other test here. Reported texts are remembered beyond a single
    // client, so one seen earlier would not be reported again.
    const Error warnA = TessaruneError::auditWarning("Audit log full (creation).");
    const Error warnB = TessaruneError::auditWarning("Audit log full (protection).");
    // warnA comes three times and warnB twice. The case with a null name shows that accepting a
    // warning needs a value: createSnapshot has no name to return, so the warning itself is what
    // the caller gets.
    run({
        {"createSnapshot", json::array({"snap-1", err(warnA)}), "ok:snap-1"},
        {"createSafetySnapshot", json::array({"snap-2", err(warnA)}), "ok:snap-2"},
        // Without the name the warning is thrown like any error.
        {"createSnapshot", json::array({nullptr, err(warnA)}), describe(warnA)},
        {"setProtected", json::array({err(warnB)}), "ok"},
        {"setSnapshotTag", json::array({err(warnB)}), "ok"},
    });
    // Five replies but two entries, in the order in which the texts first appeared. Each case had
    // its own client, so the memory is not kept per client.
    EXPECT_EQ(reported, (std::vector<std::string>{warnA.description, warnB.description}));
}

TEST_F(ReplyRules, AWarningWithoutAHandlerStillEntersTheDeduplicator) {
    // Undoes what SetUp installed, so the first pass has no one to report to.
    HelperClient::setAuditWarningHandler(nullptr);
    const Error warn = TessaruneError::auditWarning("Audit log unwritable (unhandled).");
    run({{"setProtected", json::array({err(warn)}), "ok"}});
    // The same warning again, now with a handler, and it stays silent because the text was
    // recorded during the first pass. A warning that comes before the handler is set is therefore
    // not delivered later.
    HelperClient::setAuditWarningHandler([this](const std::string& t) { reported.push_back(t); });
    run({{"setProtected", json::array({err(warn)}), "ok"}});
    EXPECT_TRUE(reported.empty());
}

TEST(HelperOperations, SleepDuringACallReArmsItsDeadlineOnce) {
    ClientHarness h;
    auto pending = inBackground([&] { return h.client.pingVersion(5); });
    h.helper.waitForCalls(1);
    // Two seconds before the sleep and three after it make five awake seconds, the whole limit.
    // The call is still pending after them, so waking up has given it a new limit.
    h.clock->advance(2);
    h.clock->sleep(600);
    h.clock->advance(3);
    EXPECT_NE(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    // Now eight seconds after waking, past the new limit of five. The text still says 5s, the
    // caller's limit and not the time that went by.
    h.clock->advance(5);
    EXPECT_EQ(describe(pending.get()), clientErr("Ping timed out after 5s"));
}

TEST(HelperOperations, AReplyAfterTheTimeoutIsIgnored) {
    ClientHarness h;
    auto pending = inBackground([&] { return h.client.startFileRestore("V", "/a", 1, false, false, {}, {}); });
    auto calls = h.helper.waitForCalls(1);
    // One second past the 120 s of startFileRestore, so the call has ended by time-out before its
    // reply is sent.
    h.clock->advance(121);
    EXPECT_EQ(describe(pending.get()), clientErr(standardTimeoutText(120)));
    // Carries the id of the ended call, for which no one waits any more. The client has to drop it
    // and must not hand it to another call.
    h.helper.reply(calls[0], json::array({"late", nullptr}));
    // The connection stays usable for the next call.
    h.helper.answer(std::string(sel::protocolVersion), json::array({TessaruneXPC::protocolVersion}));
    auto version = inBackground([&] { return h.client.pingVersion(5); });
    h.helper.answer(std::string(sel::helperVersion), json::array({"v"}));
    // The count runs from the start of the harness, so the restore is the first call and the ping
    // is found at index 1.
    auto calls2 = h.helper.waitForCalls(2);
    // If the ping came in before its answer was set, it is held and this reply ends it. The text
    // is "v" both ways, so the outcome does not depend on which thread was faster.
    h.helper.reply(calls2[1], json::array({"v"}));
    // This would read "ok:late" if the old reply had been taken for the new call.
    EXPECT_EQ(describe(version.get()), "ok:v");
}

}  // namespace
}  // namespace tr::client
