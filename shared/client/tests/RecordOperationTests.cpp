// Operations that carry records: their decoding, the comparison cache, the
// batches, the cancellable search and the audit warnings inside records.
#include <gtest/gtest.h>

#include "shared/client/tests/ClientHarness.hpp"
#include "shared/diff/DiffResultCoding.hpp"
#include "shared/plist/ByteSink.hpp"
#include "shared/protocol/Selectors.hpp"

namespace tr::client {
namespace {

using namespace testing;
namespace sel = protocol::sel;

// Checks operations whose replies carry whole records, from the bytes the helper sends to the
// value the caller gets. Where a reply is scripted before the call, the call runs straight through
// on the test's thread; calls that must be seen pending run in the background. Two kinds of state
// outlive a single call and are tested as such: the client's cache of comparisons, which
// ComparisonHarness fills from artifacts written to a temporary directory, and the memory of audit
// warnings already reported, which is why the tests of warnings use texts of their own.
const Error kVolumeRefused = TessaruneError::make(TessaruneErrorCode::volumeNotFound, "No such volume.");

// A reply without an error, its bytes sent as a base64 data argument. The bytes need not be valid
// JSON, which the tests of decoding failures rely on.
json dataReply(const std::string& bytes) { return json::array({dataArgText(bytes), nullptr}); }

// One operation and the text its caller gets when the data cannot be decoded. The text is compared
// as a whole, so no detail from the parser may be added to it.
struct RecordOperation {
    std::string_view method;
    std::function<std::string(HelperClient&)> invoke;
    std::string failText;
};

// For every record-carrying operation: a helper error passes unchanged;
// missing data, text that is no JSON and JSON of the wrong shape all become
// the operation's own text.
TEST(RecordReplies, ErrorsAndUndecodableDataGiveEachOperationsText) {
    // The arguments are mere filler, except that the batch operations need at least one entry: an
    // empty batch returns without asking the helper.
    const RecordOperation ops[] = {
        {sel::helperHealth, [](auto& c) { return status(c.helperHealth(5)); }, "Failed to decode helper health"},
        {sel::listSchedules, [](auto& c) { return status(c.listSchedules()); }, "Failed to decode schedule list"},
        {sel::listSnapshots, [](auto& c) { return status(c.listSnapshots("V", false, false)); },
         "Failed to decode snapshot list"},
        {sel::fileVersions, [](auto& c) { return status(c.fileVersions("V", "/f")); },
         "Failed to decode version history"},
        {sel::unionChildEntries, [](auto& c) { return status(c.unionChildEntries("V", "/")); },
         "Failed to decode browser entries"},
        {sel::searchAllVersions, [](auto& c) { return status(c.searchAllVersions("V", "q")); },
         "Failed to decode search results"},
        {sel::snapshotUsageTotal, [](auto& c) { return status(c.snapshotUsageTotal("V", false)); },
         "Failed to decode snapshot usage"},
        {sel::deletedFilesCatalog, [](auto& c) { return status(c.deletedFilesCatalog("V", 10)); },
         "Failed to decode deleted-file catalog"},
        {sel::spaceHostageReport, [](auto& c) { return status(c.spaceHostageReport("V", 0)); },
         "Failed to decode hostage report"},
        {sel::compareLocalPaths, [](auto& c) { return status(c.compareLocalPaths("/a", "/b", false, "/s")); },
         "Failed to decode comparison"},
        {sel::compareSubtree, [](auto& c) { return status(c.compareSubtree("V", "/", 1, 2)); },
         "Failed to decode comparison"},
        {sel::mountSnapshots, [](auto& c) { return status(c.mountSnapshots({{"n", "V", 1}})); },
         "Failed to decode mount outcomes"},
        {sel::unmountSnapshots, [](auto& c) { return status(c.unmountSnapshots({"/m"})); },
         "Failed to decode unmount outcomes"},
        {sel::deleteSnapshots, [](auto& c) { return status(c.deleteSnapshots({{"n", false}}, "V")); },
         "Failed to decode delete outcomes"},
        {sel::restoreJobStatus, [](auto& c) { return status(c.restoreJobStatus("J")); },
         "Failed to decode restore status"},
        {sel::activeRestoreJobs, [](auto& c) { return status(c.activeRestoreJobs()); }, "Failed to decode restore jobs"},
        {sel::getSchedule, [](auto& c) { return status(c.getSchedule("V")); }, "Failed to decode schedule policy"},
        {sel::setSchedule, [](auto& c) { return status(c.setSchedule("V", SchedulePolicy::defaults())); },
         "Failed to decode saved schedule policy"},
        {sel::getHelperSettings, [](auto& c) { return status(c.getHelperSettings()); },
         "Failed to decode helper settings"},
        {sel::setHelperSettings, [](auto& c) { return status(c.setHelperSettings(HelperSettings::defaults())); },
         "Failed to decode saved helper settings"},
        {sel::getEmailNotificationSettings, [](auto& c) { return status(c.getEmailNotificationSettings()); },
         "Failed to decode email notification settings"},
        {sel::setEmailNotificationSettings, [](auto& c) { return status(c.setEmailNotificationSettings({})); },
         "Failed to decode saved email notification settings"},
    };
    // Four ways to be undecodable: no data, bytes that do not parse, a bare number, and a list
    // whose one entry has an unknown field and none of the expected ones. For an operation that
    // returns a list the last is the deeper test, since the outer type is right and the entry is
    // wrong.
    const json replies[] = {json::array({nullptr, nullptr}), dataReply("not json"), dataReply("42"),
                            dataReply("[{\"x\":1}]")};
    for (const auto& o : ops) {
        SCOPED_TRACE(std::string(o.method));
        for (const auto& r : replies) {
            SCOPED_TRACE(r.dump());
            // A new client for each reply, so that no result can depend on the reply before it.
            ClientHarness h;
            h.helper.answer(std::string(o.method), r);
            EXPECT_EQ(o.invoke(h.client), clientErr(o.failText));
        }
        // The helper's own error must arrive as it was sent and not be replaced by failText.
        ClientHarness h;
        h.helper.answer(std::string(o.method), json::array({nullptr, json(kVolumeRefused)}));
        EXPECT_EQ(o.invoke(h.client), describe(kVolumeRefused));
    }
}

TEST(RecordReplies, DecodedValuesReachTheCaller) {
    ClientHarness h;
    protocol::SnapshotRecord snap;
    snap.name = "com.brambleoak.Tessarune.manual.2026-01-02T03-04-05Z";
    // The largest uint64_t. It would change if a step on the way took it for a signed number or a
    // double.
    snap.xid = 18446744073709551615ull;
    // The half second shows that the date keeps its fraction on the way.
    snap.createdAt = Date{789000000.5};
    snap.tag = "keep";
    // The listing goes as JSON within the frame itself, unlike the schedules and the health record
    // below, whose JSON travels as base64 data.
    h.helper.answer(std::string(sel::listSnapshots), jsonTextReply(protocol::encodeJSON(std::vector{snap})));
    auto list = h.client.listSnapshots("V", true, true);
    ASSERT_TRUE(list.ok()) << describe(list.error());
    EXPECT_EQ(list.value(), std::vector{snap});

    SchedulePolicy policy = SchedulePolicy::defaults();
    policy.enabled = false;
    // nlohmann reads the inner pair of a string and a value as a key and its value, so this is an
    // object with one entry, not an array. The policy goes through text so that the output of
    // toJSON() becomes a value of this json type.
    h.helper.answer(std::string(sel::listSchedules),
                    dataReply(json{{"A-UUID", json::parse(toJSON(policy).dump())}}.dump()));
    auto schedules = h.client.listSchedules();
    ASSERT_TRUE(schedules.ok()) << describe(schedules.error());
    ASSERT_EQ(schedules.value().count("A-UUID"), 1u);
    EXPECT_EQ(schedules.value().at("A-UUID"), policy);

    protocol::HelperHealthStatus health;
    health.correlationID = "C-1";
    health.audit.state = protocol::HelperSubsystemState::degraded;
    health.audit.detail = "disk full";
    h.helper.answer(std::string(sel::helperHealth), dataReply(protocol::encodeJSON(health)));
    auto gotHealth = h.client.helperHealth(5);
    ASSERT_TRUE(gotHealth.ok());
    // Equality of the whole record covers the nested audit part as well, with its enum state and
    // its detail.
    EXPECT_EQ(gotHealth.value(), health);
}

// The helper may change what it saves; the caller gets the saved record.
TEST(RecordReplies, SetScheduleSendsThePolicyAndReturnsWhatTheHelperSaved) {
    ClientHarness h;
    SchedulePolicy sent = SchedulePolicy::defaults();
    // A value that normalized() has to change; the comparison of the returned policy with the sent
    // one confirms that it did.
    sent.lowSpaceBytes = 1;
    SchedulePolicy saved = sent.normalized();
    h.helper.answer(std::string(sel::setSchedule), dataReply(toJSON(saved).dump()));
    auto r = h.client.setSchedule("V", sent);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), saved);
    // Guards the test itself: had normalizing left the policy alone, handing back the sent policy
    // would look the same as handing back the saved one.
    EXPECT_NE(r.value(), sent);
    // The reply is back, so the call has been recorded and there is no need to wait for it.
    auto call = h.helper.calls().at(0);
    EXPECT_EQ(call.args[0], "V");
    // The caller's policy goes out as given, with lowSpaceBytes still 1, so the client does not
    // normalize it first. Parsed values are compared, since the order of the keys may differ.
    EXPECT_EQ(fromDataArg(call.args[1]), json::parse(toJSON(sent).dump()));
}

TEST(RecordReplies, EmailSettingsCarryISODates) {
    // The delivery part is written by hand and not with an encoder, so the test itself fixes how
    // the date looks on the wire.
    json snapshot = {{"configuration", json(EmailNotificationConfiguration{})},
                     {"hasPassword", true},
                     {"delivery", {{"lastSentAt", "2026-12-13T10:00:00Z"}, {"pendingCount", 1},
                                   {"consecutiveFailures", 0}}}};
    {
        ClientHarness h;
        h.helper.answer(std::string(sel::getEmailNotificationSettings), dataReply(snapshot.dump()));
        auto r = h.client.getEmailNotificationSettings();
        ASSERT_TRUE(r.ok()) << describe(r.error());
        // Asserted because the next line dereferences the optional.
        ASSERT_TRUE(r.value().delivery.lastSentAt);
        // Formatting the decoded date gives the same text back, so neither the moment nor its zone
        // has shifted.
        EXPECT_EQ(formatISO8601(*r.value().delivery.lastSentAt), "2026-12-13T10:00:00Z");
        EXPECT_TRUE(r.value().hasPassword);
    }
    {
        // The same record with a date in seconds since 2001 does not decode.
        snapshot["delivery"]["lastSentAt"] = 787312800;
        ClientHarness h;
        h.helper.answer(std::string(sel::getEmailNotificationSettings), dataReply(snapshot.dump()));
        // One bad field fails the whole record; it is not returned with the date left out.
        EXPECT_EQ(status(h.client.getEmailNotificationSettings()),
                  clientErr("Failed to decode email notification settings"));
    }
}

TEST(RecordReplies, ForwardedNotificationTravelsWithAnISODate) {
    ClientHarness h;
    // The only slot of this reply is the error, so null means success and there is no record to
    // decode.
    h.helper.answer(std::string(sel::forwardNotification), json::array({nullptr}));
    HelperNotification n;
    n.id = "8E2A4E3C-8E3B-4B53-9F2B-6C1A0E1D2F3A";
    n.timestamp = *parseISO8601("2026-12-13T10:00:00Z");
    n.title = "Low space";
    EXPECT_EQ(describe(h.client.forwardNotification(n)), "ok");
    // Looks at the raw JSON that was sent: a date encoded as a number would not equal the string
    // below.
    auto sent = fromDataArg(h.helper.calls().at(0).args[0]);
    EXPECT_EQ(sent["timestamp"], "2026-12-13T10:00:00Z");
    EXPECT_EQ(sent["title"], "Low space");
}

// Collects the reported audit warnings. The handler is shared by all clients and takes the lock
// for each push, so entering it from several threads does no harm to the list. Texts stay
// remembered after a fixture is gone, so each test needs texts that no other test has used.
class AuditWarnings : public ::testing::Test {
protected:
    void SetUp() override {
        HelperClient::setAuditWarningHandler([this](const std::string& t) {
            std::lock_guard g(lock);
            reported.push_back(t);
        });
    }
    // Has to come before the members are destroyed, as the handler reaches them through this
    // fixture.
    void TearDown() override { HelperClient::setAuditWarningHandler(nullptr); }
    std::mutex lock;
    std::vector<std::string> reported;
};

TEST_F(AuditWarnings, RestoreStatusReportsItsWarningOnceAcrossPolls) {
    ClientHarness h;
    protocol::RestoreJobStatus s;
    s.jobID = "J";
    s.phase = protocol::RestoreJobStatus::Phase::done;
    s.auditWarning = "Restore audit record lost (poll).";
    h.helper.answer(std::string(sel::restoreJobStatus), dataReply(protocol::encodeJSON(s)));
    // Three polls return the same record. The handler hears of the warning once, yet each returned
    // status still carries it: repeats are held back from the report and not from the data.
    for (int i = 0; i < 3; ++i) {
        auto r = h.client.restoreJobStatus("J");
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value().auditWarning, s.auditWarning);
    }
    // A new text, so the memory of reported ones cannot be what holds it back. Its absence from
    // the list below shows that activeRestoreJobs() does not report the warnings in its records.
    s.auditWarning = "Restore audit record lost (active list).";
    h.helper.answer(std::string(sel::activeRestoreJobs), dataReply(protocol::encodeJSON(std::vector{s})));
    ASSERT_TRUE(h.client.activeRestoreJobs().ok());
    EXPECT_EQ(reported, std::vector<std::string>{"Restore audit record lost (poll)."});
}

TEST_F(AuditWarnings, DeletionOutcomesReportEachWarningTextOnce) {
    ClientHarness h;
    // Each outcome is a name, an error and an audit warning. Two entries share one warning text
    // and the busy one has none, so the batch may give a single report.
    std::vector<protocol::SnapshotNameOutcome> outcomes = {
        {"a", std::nullopt, "Deletion audit lost (batch)."},
        {"b", "busy", std::nullopt},
        {"c", std::nullopt, "Deletion audit lost (batch)."},
    };
    h.helper.answer(std::string(sel::deleteSnapshots), dataReply(protocol::encodeJSON(outcomes)));
    auto r = h.client.deleteSnapshots({{"a", false}, {"b", false}, {"c", false}}, "V");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), outcomes);
    // The script answers with the same three outcomes whatever was asked, so the known text comes
    // again in a second call and must stay unreported.
    ASSERT_TRUE(h.client.deleteSnapshots({{"a", false}}, "V").ok());
    EXPECT_EQ(reported, std::vector<std::string>{"Deletion audit lost (batch)."});
}

TEST(Batches, EmptyBatchesSendNothing) {
    ClientHarness h;
    // No script is set, so a request that did go out would be held and block here. The empty
    // result has to come from the client itself.
    EXPECT_TRUE(h.client.mountSnapshots({}).value().empty());
    EXPECT_TRUE(h.client.unmountSnapshots({}).value().empty());
    EXPECT_TRUE(h.client.deleteSnapshots({}, "V").value().empty());
    EXPECT_TRUE(h.helper.calls().empty());
    // Not even a connection is opened for an empty batch.
    EXPECT_EQ(h.helper.connectionsAccepted(), 0u);
}

TEST(Batches, DeletionTimeoutGrowsWithTheBatch) {
    // The values fit 20 s per snapshot, held between 120 and 900: 6 times 20 is still 120, 7 times
    // 20 is 140, 44 times 20 is 880, 45 times 20 reaches the top, and 100 snapshots stay there
    // instead of getting 2000.
    const std::pair<size_t, double> cases[] = {{1, 120}, {6, 120}, {7, 140}, {44, 880}, {45, 900}, {100, 900}};
    for (auto [count, seconds] : cases) {
        SCOPED_TRACE(count);
        EXPECT_EQ(deleteSnapshotsTimeout(count), seconds);
    }
    ClientHarness h;
    // Seven is the smallest batch whose limit rises above 120, so the call below shows that the
    // computed limit is really used.
    std::vector<SnapshotDeleteSpec> specs(7, SnapshotDeleteSpec{"n", false});
    auto pending = inBackground([&] { return h.client.deleteSnapshots(specs, "V"); });
    h.helper.waitForCalls(1);
    // 139 s is past the limit of a small batch but not past 140; the two seconds added below make
    // 141.
    h.clock->advance(139);
    EXPECT_NE(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    h.clock->advance(2);
    EXPECT_EQ(status(pending.get()), clientErr("deleteSnapshots timed out after 140s"));
}

// A comparison result written as the helper writes artifacts.
std::string writeArtifact(const tr::testing::TempDir& dir, const std::string& name, uint64_t xidA, uint64_t xidB) {
    DiffResult result;
    // The same volume in each artifact, whatever the request named. Tests that care about the
    // volume look at the cache keys.
    result.volumeUUID = "abc";
    result.xidA = xidA;
    result.xidB = xidB;
    DiffResult::Row row;
    // Carries xidB, so a test can tell from the rows which artifact was read.
    row.path = "/changed-" + std::to_string(xidB);
    row.kind = DiffResult::ChangeKind::modified;
    result.rows.push_back(row);
    result.totalRowCount = 1;
    plist::StringSink sink;
    // EXPECT and not ASSERT, because a failed ASSERT returns without a value and this function has
    // to return a string.
    EXPECT_TRUE(encodeDiffResultPlist(result, sink).ok());
    std::string path = dir.file(name);
    tr::testing::writeFile(path, sink.data);
    return path;
}

// A harness whose helper answers comparisons with real files. The script keeps a pointer to this
// object, so the harness must stay where it was built.
struct ComparisonHarness : ClientHarness {
    ComparisonHarness() {
        // Each request gets an artifact of its own pair.
        helper.on(std::string(sel::diffSnapshots), [this](const json& args) -> std::optional<json> {
            // The arguments are volume, xidA, nameA, xidB, nameB and two flags, hence the indices
            // 1 and 3. The pair 1 and 2 gives the file d-1-2, and a repeated request writes the
            // same file again.
            auto a = args[1].get<uint64_t>(), b = args[3].get<uint64_t>();
            return json::array({writeArtifact(dir, "d-" + std::to_string(a) + "-" + std::to_string(b), a, b), nullptr});
        });
    }
    // Counts the requests that reached the helper, which is how a test tells a cache hit from a
    // miss: a hit leaves the number as it was.
    size_t helperCalls(std::string_view method) {
        size_t n = 0;
        for (const auto& c : helper.calls()) n += c.method == method;
        return n;
    }
    // nameA can be varied while the other name is fixed, so that a test can show that a new name
    // does not make a new comparison.
    Result<DiffResult> diff(const std::string& volume, uint64_t a, uint64_t b, bool tree = false, bool full = false,
                            const std::string& nameA = "A") {
        return client.diffSnapshots(volume, a, nameA, b, "B", tree, full);
    }
};

TEST(Comparisons, ReadTheArtifactAndAnswerRepeatsFromTheCache) {
    ComparisonHarness h;
    auto first = h.diff("ABC", 1, 2);
    ASSERT_TRUE(first.ok()) << describe(first.error());
    EXPECT_EQ(first.value().rows.at(0).path, "/changed-2");
    EXPECT_EQ(h.helper.calls().at(0).args[0], "ABC");  // the helper gets the caller's letter case
    // Another letter case of the volume and another name, yet the answer comes from the same
    // entry: neither counts as a difference.
    auto again = h.diff("abc", 1, 2, false, false, "other name");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value().rows, first.value().rows);
    EXPECT_EQ(again.value().xidB, 2u);
    EXPECT_EQ(h.helperCalls(sel::diffSnapshots), 1u);
    // Order of the pair and each flag make their own entries.
    ASSERT_TRUE(h.diff("abc", 2, 1).ok());
    ASSERT_TRUE(h.diff("abc", 1, 2, true).ok());
    ASSERT_TRUE(h.diff("abc", 1, 2, false, true).ok());
    // One request for each of the four distinct comparisons; the repeat added none.
    EXPECT_EQ(h.helperCalls(sel::diffSnapshots), 4u);
    // Four comparisons were fetched but three are kept, so the cache is bounded and an older entry
    // had to make room.
    EXPECT_EQ(h.client.diffCacheKeys().size(), 3u);
}

TEST(Comparisons, TheSharedFormHandsOutTheCachedResultWithoutACopy) {
    ComparisonHarness h;
    auto first = h.client.sharedDiffSnapshots("abc", 1, "A", 2, "B", false, false);
    ASSERT_TRUE(first.ok()) << describe(first.error());
    auto again = h.client.sharedDiffSnapshots("ABC", 1, "A", 2, "B", false, false);
    ASSERT_TRUE(again.ok());
    // Compares addresses and not contents: both callers hold the one cached object.
    EXPECT_EQ(again.value().get(), first.value().get());
    // The value form answers from the same entry.
    auto copy = h.diff("abc", 1, 2);
    ASSERT_TRUE(copy.ok());
    EXPECT_EQ(copy.value().rows, first.value()->rows);
    EXPECT_EQ(h.helperCalls(sel::diffSnapshots), 1u);
}

TEST(Comparisons, FailuresLeaveTheCacheAsItWas) {
    ComparisonHarness h;
    // Puts one entry into the cache, so that the keys compared below are not merely empty before
    // and after.
    ASSERT_TRUE(h.diff("v", 1, 2).ok());
    const auto before = h.client.diffCacheKeys();
    struct Case {
        const char* name;
        json reply;
        std::string expected;
    };
    // The cases fail at successive stages: the helper refuses, no path comes back, the path leads
    // to no file, and the file is there but is no property list.
    const Case cases[] = {
        {"helper error", json::array({nullptr, json(kVolumeRefused)}), describe(kVolumeRefused)},
        {"no path", json::array({nullptr, nullptr}), clientErr("Failed to decode diff result")},
        {"missing file", json::array({h.dir.file("absent"), nullptr}), clientErr("Failed to decode diff result")},
        {"not a property list", json::array({h.dir.file("junk"), nullptr}), clientErr("Failed to decode diff result")},
    };
    // The table above holds just the path; the file has to exist before the loop reaches its case.
    tr::testing::writeFile(h.dir.file("junk"), "{}");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.helper.answer(std::string(sel::diffSnapshots), c.reply);
        // The pair 5 and 6 is never stored, so each round really goes to the helper and is not
        // answered from the cache.
        EXPECT_EQ(status(h.diff("v", 5, 6)), c.expected);
        EXPECT_EQ(h.client.diffCacheKeys(), before);
    }
    // A time-out too.
    h.helper.on(std::string(sel::diffSnapshots), [](const json&) { return std::nullopt; });
    auto pending = inBackground([&] { return h.diff("v", 5, 6); });
    // The wait counts all calls since the start: one successful comparison, four failed ones and
    // the one now held make six.
    h.helper.waitForCalls(1 + std::size(cases) + 1);
    h.clock->advance(601);
    EXPECT_EQ(status(pending.get()), clientErr("diffSnapshots timed out after 600s"));
    EXPECT_EQ(h.client.diffCacheKeys(), before);
}

TEST(Comparisons, ASuccessfulDeletionDropsEveryComparisonOfItsVolume) {
    ComparisonHarness h;
    h.helper.answer(std::string(sel::deleteSnapshots), dataReply("[]"));
    // Two comparisons of one volume and one of another make three, which the cache can hold
    // together.
    ASSERT_TRUE(h.diff("vol-a", 1, 2).ok());
    ASSERT_TRUE(h.diff("vol-a", 3, 4).ok());
    ASSERT_TRUE(h.diff("vol-b", 1, 2).ok());
    // A failed deletion keeps them.
    h.helper.answer(std::string(sel::deleteSnapshots), json::array({nullptr, json(kVolumeRefused)}));
    ASSERT_FALSE(h.client.deleteSnapshots({{"x", false}}, "VOL-A").ok());
    EXPECT_EQ(h.client.diffCacheKeys().size(), 3u);
    h.helper.answer(std::string(sel::deleteSnapshots), dataReply("[]"));
    // The reply lists no outcomes, and the success of the call is enough. VOL-A has to match the
    // cached vol-a regardless of letter case, and both of its pairs go, although the request names
    // no xid.
    ASSERT_TRUE(h.client.deleteSnapshots({{"x", false}}, "VOL-A").ok());
    auto keys = h.client.diffCacheKeys();
    ASSERT_EQ(keys.size(), 1u);
    // The artifacts name their volume abc, so this also shows that the key is taken from the
    // request.
    EXPECT_EQ(keys[0].volumeUUID, "vol-b");
    ASSERT_TRUE(h.diff("vol-a", 1, 2).ok());
    // Three requests at the start and one now. The count would still be three if the dropped
    // comparison had been answered from the cache.
    EXPECT_EQ(h.helperCalls(sel::diffSnapshots), 4u);
}

// Picks out the calls of one method in the order they were recorded. It does not wait, so it suits
// calls whose replies have already come back.
std::vector<ReceivedCall> callsOf(FakeHelper& helper, std::string_view method) {
    std::vector<ReceivedCall> out;
    for (auto& c : helper.calls())
        if (c.method == method) out.push_back(c);
    return out;
}

TEST(Search, AlreadyCancelledSendsOnlyTheCancelMessage) {
    ClientHarness h;
    auto token = CancellationToken::make();
    token->cancel();
    // Runs on the test's thread without a script: a cancelled token must make the call return with
    // no answer from the helper.
    auto r = h.client.searchAllVersions("V", "q", token);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(isCancellationError(r.error()));
    // The cancel message may arrive after the call has returned, so the test waits for it. The
    // wait returns all calls so far, so a search sent ahead of it would be seen.
    auto calls = h.helper.waitForCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, sel::cancelSearch);
    // The request ID has the form of a UUID; the check for volumes is borrowed for that form
    // alone.
    EXPECT_TRUE(isValidVolumeUUID(calls[0].args[0].get<std::string>()));
}

TEST(Search, CancellingWhileTheHelperWorksEndsTheCallAtOnce) {
    ClientHarness h;
    auto token = CancellationToken::make();
    auto pending = inBackground([&] { return h.client.searchAllVersions("V", "needle", token); });
    // Makes sure the search has been sent before the token is cancelled; otherwise this could turn
    // into the case of a token cancelled beforehand.
    auto calls = h.helper.waitForCalls(1);
    token->cancel();
    // Ends although the helper has not replied and the clock has not moved, so it is the token
    // that ended the call.
    auto r = pending.get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(isCancellationError(r.error()));
    calls = h.helper.waitForCalls(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, sel::searchAllVersions);
    EXPECT_EQ(calls[0].args[0], "V");
    EXPECT_EQ(calls[0].args[1], "needle");
    EXPECT_EQ(calls[1].method, sel::cancelSearch);
    // The search sends its request ID as the third argument, and the cancel message has to name
    // the same one, or the helper could not tell which search to stop.
    EXPECT_EQ(calls[1].args[0], calls[0].args[2]);
    // The helper's late answer changes nothing.
    h.helper.reply(calls[0], dataReply("{\"items\":[],\"hasMore\":false}"));
}

// The result is JSON text in the frame: a small one reaches the client as
// a tree, a large one as the text its decoder lifts out.
TEST(Search, EachSearchHasItsOwnRequestIDAndDecodesItsResult) {
    for (size_t count : {size_t{1}, size_t{2000}}) {
        SCOPED_TRACE(count);
        ClientHarness h;
        const json item = json::parse(R"({"path":"/a","type":"file","size":3,"isDeleted":true,"isUntracked":false})");
        const json result{{"items", json::array()}, {"hasMore", true}};
        json reply = json::array({result, nullptr});
        for (size_t i = 0; i < count; ++i) reply[0]["items"].push_back(item);
        h.helper.answer(std::string(sel::searchAllVersions), reply);
        auto one = h.client.searchAllVersions("V", "a");
        // The same volume and query again, so a difference between the request IDs cannot come
        // from the arguments.
        auto two = h.client.searchAllVersions("V", "a");
        ASSERT_TRUE(one.ok()) << describe(one.error());
        EXPECT_TRUE(one.value().hasMore);
        // Asserted because the next line reads the first entry.
        ASSERT_EQ(one.value().items.size(), count);
        EXPECT_TRUE(one.value().items[0].isDeleted);
        auto calls = callsOf(h.helper, sel::searchAllVersions);
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_NE(calls[0].args[2], calls[1].args[2]);
        // Searches that run to their end without a token must not send a cancel message.
        EXPECT_TRUE(callsOf(h.helper, sel::cancelSearch).empty());
    }
}

}  // namespace
}  // namespace tr::client
