// The snapshot operations: what each sends, and the status line, alert,
// relisting and busy state of every outcome.
#include "app/core/tests/ControllerHarness.hpp"
#include "shared/protocol/TessaruneXPC.hpp"

namespace tr::app::testing {
namespace {

// The error that failing cases put in the helper's reply. Its text comes back in the expected
// status lines and alerts below, so a change here means changing those strings too. In a reply
// that also carries a result it stands second, after a null; otherwise it is the single element.
const json kRefused = errorJSON("The helper refused.");

// What one operation leaves for the user to see. Alert fields left empty demand that no alert was
// raised, and listings counts the list calls made during the operation, not the total since the
// test began.
struct Outcome {
    std::string status;
    std::optional<std::string> alertTitle, alertMessage;
    size_t listings = 0;
};

// Drives one operation at a time. A test programs the helper's reply, passes a lambda to run()
// that starts the operation with done() as its completion callback, and compares the returned
// Outcome with the wanted one.
class OperationTest : public ControllerTest {
protected:
    // The listings expected below rest on this selection: an operation on the selected kData
    // relists it, while the create on kOther at the end of the create test ends with no listing.
    OperationTest() { select(kData); }
    // Runs the operation to its end and gathers the result. The operation has to be started with
    // done(), because settling stops when that callback sets the flag; without it the wait runs
    // out and the check fails. When the callback has come, the controller must be neither busy nor
    // blocked.
    Outcome run(const std::function<void(AppController&)>& op) {
        // An alert left by the case before would otherwise be read as this operation's.
        controller->setActionError(std::nullopt);
        size_t before = callsOf(sel::listSnapshots).size();
        bool done = false;
        // The flag is a local of this call, so a callback from done() belongs to the run in which
        // it was made.
        doneFlag = &done;
        op(*controller);
        // ASSERT_TRUE can be used only in functions that return void, so a timeout is recorded
        // here and the outcome is still collected for the comparison.
        EXPECT_TRUE(settleUntil([&] { return done; }));
        EXPECT_FALSE(controller->isBusy());
        EXPECT_FALSE(controller->blockingOperation());
        Outcome o{controller->statusMessage(), {}, {}, callsOf(sel::listSnapshots).size() - before};
        if (auto e = controller->actionError()) {
            o.alertTitle = e->title;
            o.alertMessage = e->message;
        }
        return o;
    }
    // The callback reads doneFlag when it is called, not when it is made, so run() has to point
    // the flag at its local before the operation starts.
    AppController::Done done() {
        return [this] { *doneFlag = true; };
    }
    bool* doneFlag = nullptr;
};

// Compares field by field, so that a failure names the part that differs. Two empty optionals are
// equal, which is how a case with {} for both alert fields checks that no alert came up.
void expectOutcome(const Outcome& got, const Outcome& want) {
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.alertTitle, want.alertTitle);
    EXPECT_EQ(got.alertMessage, want.alertMessage);
    EXPECT_EQ(got.listings, want.listings);
}

TEST(FailureSummary, ThreeLinesThenTheRestCounted) {
    using Item = AppController::FailureItem;
    EXPECT_EQ(AppController::failureSummary({}), "");
    EXPECT_EQ(AppController::failureSummary({Item{"a", std::nullopt}}), "a: unknown error");
    // Five failures give three lines, joined by newlines with none at the end, and 5 - 3 = 2 are
    // left for the closing count.
    EXPECT_EQ(AppController::failureSummary({{"a", "x"}, {"b", "y"}, {"c", "z"}, {"d", "w"}, {"e", "v"}}),
              "a: x\nb: y\nc: z\n\u2026and 2 more");
}

// A protected snapshot takes two calls, create and then protect, and the second can fail after the
// first succeeded. The table tells the two failures apart: a refused create lists nothing, while a
// refused protect still lists, because the snapshot exists by then.
TEST_F(OperationTest, CreateByDispositionAndOutcome) {
    struct Case {
        const char* name;
        AppController::ManualSnapshotDisposition disposition;
        // A null protectReply means that the row expects no protect call, so the loop sets up no
        // answer for one.
        json createReply, protectReply;
        Outcome want;
        // The number of protect calls this row may add. It is 0 for the refused create, as there
        // is no snapshot name to protect.
        size_t protects;
    };
    using D = AppController::ManualSnapshotDisposition;
    const std::vector<Case> cases = {
        {"expiring", D::expiring, json::array({"s1", nullptr}), nullptr, {"Created s1", {}, {}, 1}, 0},
        {"protected", D::protected_, json::array({"s2", nullptr}), json::array({nullptr}), {"Created s2", {}, {}, 1}, 1},
        {"create fails", D::protected_, json::array({nullptr, kRefused}), nullptr,
         {"Create failed: The helper refused.", "Couldn't create snapshot", "The helper refused.", 0}, 0},
        {"protect fails", D::protected_, json::array({"s3", nullptr}), json::array({kRefused}),
         {"Created s3 but couldn't protect: The helper refused.", "Snapshot created, but couldn't protect it",
          "The helper refused.", 1},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The disposition picks the helper method: an expiring snapshot is made as a safety
        // snapshot, a protected one by the plain create call. The check on the arguments below
        // uses the same choice.
        auto method = c.disposition == D::expiring ? sel::createSafetySnapshot : sel::createSnapshot;
        helper.answer(std::string(method), c.createReply);
        if (!c.protectReply.is_null()) helper.answer(std::string(sel::setProtected), c.protectReply);
        // The helper's call record grows over the whole test, so each row compares the difference
        // from this count.
        size_t protects = callsOf(sel::setProtected).size();
        expectOutcome(run([&](AppController& a) { a.createSnapshot(kData, "", c.disposition, done()); }), c.want);
        EXPECT_EQ(callsOf(sel::setProtected).size() - protects, c.protects);
        EXPECT_EQ(callsOf(method).back().args, json::array({"V1", ""})) << "the label goes as typed";
    }
    // The volume is not the selected one: the status line reports the new snapshot as usual, but
    // the list on screen is another volume's and is not read again.
    helper.answer(std::string(sel::createSafetySnapshot), json::array({"s4", nullptr}));
    expectOutcome(run([&](AppController& a) { a.createSnapshot(kOther, "x", D::expiring, done()); }),
                  {"Created s4", {}, {}, 0});
}

// The texts depend on how many snapshots were asked for and how many failed. The status line
// quotes the first reason, the alert lists each failure, and the list is read again even when the
// whole call failed.
TEST_F(OperationTest, DeleteTexts) {
    // Builds a delete reply from name and error pairs. An entry without an error counts as
    // deleted. The list goes through dataArg, and the null after it says that the call itself
    // succeeded.
    auto outcomes = [](std::vector<std::pair<std::string, std::optional<std::string>>> list) {
        json a = json::array();
        for (auto& [n, e] : list) {
            json o{{"name", n}};
            if (e) o["error"] = *e;
            a.push_back(o);
        }
        return json::array({dataArg(a), nullptr});
    };
    struct Case {
        const char* name;
        size_t count;
        json reply;
        Outcome want;
    };
    // In the partial row, three of four succeed, so the alert title gives both numbers. With no
    // success the title says "Couldn't" and is singular or plural by count. A failed call has the
    // plural even for one snapshot, since its title does not depend on the count.
    const std::vector<Case> cases = {
        {"one", 1, outcomes({{"a", std::nullopt}}), {"Deleted 1 snapshot from Data", {}, {}, 1}},
        {"two", 2, outcomes({{"a", std::nullopt}, {"b", std::nullopt}}), {"Deleted 2 snapshots from Data", {}, {}, 1}},
        {"partial", 4, outcomes({{"a", std::nullopt}, {"b", "busy"}, {"c", std::nullopt}, {"d", std::nullopt}}),
         {"Deleted 3 from Data; 1 failed: busy", "Deleted 3 of 4 snapshots", "b: busy", 1}},
        {"all of one", 1, outcomes({{"a", "busy"}}),
         {"Deleted 0 from Data; 1 failed: busy", "Couldn't delete snapshot", "a: busy", 1}},
        {"all of two", 2, outcomes({{"a", "x"}, {"b", "y"}}),
         {"Deleted 0 from Data; 2 failed: x", "Couldn't delete snapshots", "a: x\nb: y", 1}},
        {"call fails", 1, json::array({nullptr, kRefused}),
         {"Delete failed: The helper refused.", "Couldn't delete snapshots", "The helper refused.", 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        helper.answer(std::string(sel::deleteSnapshots), c.reply);
        std::vector<SnapshotRecord> chosen;
        // The chosen names s0, s1 and so on differ from the names in the replies. The wanted alert
        // lines, such as "b: busy", therefore show that the summary takes its names from the
        // reply.
        for (size_t i = 0; i < c.count; ++i) chosen.push_back(snapshot("s" + std::to_string(i), i + 1));
        bool bannerSeen = false;
        // The banner exists only while the deletion runs, and run() returns after it has gone, so
        // its title has to be caught from the change signal.
        auto conn = QObject::connect(controller.get(), &AppController::blockingOperationChanged, [&] {
            // The signal also comes when the banner is taken away. That change has no operation to
            // look at and must leave the result of the earlier comparison alone.
            if (auto b = controller->blockingOperation())
                bannerSeen = b->title == (c.count == 1 ? "Deleting snapshot\u2026"
                                                        : "Deleting " + std::to_string(c.count) + " snapshots\u2026");
        });
        expectOutcome(run([&](AppController& a) { a.deleteSnapshots(chosen, kData, done()); }), c.want);
        // The lambda refers to bannerSeen, which ends with this pass of the loop, so the
        // connection must not outlive it.
        QObject::disconnect(conn);
        EXPECT_TRUE(bannerSeen);
    }
}

// Checks the order and the flags of what is sent, then that an empty selection is a no-op that
// still completes.
TEST_F(OperationTest, DeleteSendsNewestFirstWithForceForProtected) {
    helper.answer(std::string(sel::deleteSnapshots), json::array({dataArg(json::array()), nullptr}));
    auto p = snapshot("p", 9);
    p.isProtected = true;
    run([&](AppController& a) { a.deleteSnapshots({snapshot("a", 3), p, snapshot("b", 5)}, kData, done()); });
    auto sent = fromDataArg(callsOf(sel::deleteSnapshots).back().args[0]);
    // The input order is a, p, b with the numbers 3, 9 and 5. Sorted downwards that is 9, 5, 3,
    // hence p, b, a. Force is set for the protected p and for no other, so one protected snapshot
    // does not force the rest.
    EXPECT_EQ(sent, json::parse(R"([{"name":"p","force":true},{"name":"b","force":false},{"name":"a","force":false}])"));

    size_t calls = helper.calls().size();
    bool done = false;
    controller->deleteSnapshots({}, kData, [&] { done = true; });
    controller->mountSnapshots({}, kData);
    controller->unmountSnapshots({}, kData);
    // Lets queued work run first, so that a call sent late would be in the count below.
    settle();
    // A caller waiting for the completion is told even though there was nothing to delete.
    EXPECT_TRUE(done);
    EXPECT_EQ(helper.calls().size(), calls) << "an empty selection changes nothing";
    EXPECT_FALSE(controller->isBusy());
}

TEST_F(OperationTest, MountAndUnmountTexts) {
    // Builds a mount reply. Its entries are keyed by the snapshot's number and hold either a path
    // or an error, which is why the wanted alert lines read "XID 2: busy" and give no name.
    auto mounts = [](std::vector<std::pair<uint64_t, std::optional<std::string>>> list) {
        json a = json::array();
        for (auto& [x, e] : list) {
            json o{{"xid", x}};
            if (e) o["error"] = *e; else o["path"] = "/media/x";
            a.push_back(o);
        }
        return json::array({dataArg(a), nullptr});
    };
    // Builds an unmount reply. Here the entries are keyed by mount path, so the alert lines start
    // with the path instead.
    auto paths = [](std::vector<std::pair<std::string, std::optional<std::string>>> list) {
        json a = json::array();
        for (auto& [p, e] : list) {
            json o{{"path", p}};
            if (e) o["error"] = *e;
            a.push_back(o);
        }
        return json::array({dataArg(a), nullptr});
    };
    std::vector<SnapshotRecord> one{snapshot("a", 1)}, two{snapshot("a", 1), snapshot("b", 2)};
    struct Case {
        const char* name;
        std::string_view method;
        json reply;
        // mount picks the operation to call and both picks the selection of two snapshots. The
        // selection has to match the number of entries in the reply, as the texts give counts.
        bool mount, both;
        Outcome want;
    };
    // Each row lists once, also when everything failed or the call itself was refused. As with
    // deletion, a refused call has a plural title even for a single snapshot.
    const std::vector<Case> cases = {
        {"mount one", sel::mountSnapshots, mounts({{1, std::nullopt}}), true, false, {"Mounted 1 snapshot", {}, {}, 1}},
        {"mount two", sel::mountSnapshots, mounts({{1, std::nullopt}, {2, std::nullopt}}), true, true,
         {"Mounted 2 snapshots", {}, {}, 1}},
        {"mount partial", sel::mountSnapshots, mounts({{1, std::nullopt}, {2, "busy"}}), true, true,
         {"Mounted 1 of 2; 1 failed", "Mounted 1 of 2 snapshots", "XID 2: busy", 1}},
        {"mount all failed", sel::mountSnapshots, mounts({{1, "no"}}), true, false,
         {"Mounted 0 of 1; 1 failed", "Couldn't mount snapshot", "XID 1: no", 1}},
        {"mount call fails", sel::mountSnapshots, json::array({nullptr, kRefused}), true, false,
         {"Mount failed: The helper refused.", "Couldn't mount snapshots", "The helper refused.", 1}},
        {"unmount two", sel::unmountSnapshots, paths({{"/m/a", std::nullopt}, {"/m/b", std::nullopt}}), false, true,
         {"Unmounted 2 snapshots", {}, {}, 1}},
        {"unmount all failed", sel::unmountSnapshots, paths({{"/m/a", "busy"}, {"/m/b", "busy"}}), false, true,
         {"Unmounted 0 of 2; 2 failed", "Couldn't unmount snapshots", "/m/a: busy\n/m/b: busy", 1}},
        {"unmount call fails", sel::unmountSnapshots, json::array({nullptr, kRefused}), false, false,
         {"Unmount failed: The helper refused.", "Couldn't unmount snapshots", "The helper refused.", 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        helper.answer(std::string(c.method), c.reply);
        const auto& chosen = c.both ? two : one;
        expectOutcome(run([&](AppController& a) {
                          if (c.mount)
                              a.mountSnapshots(chosen, kData, done());
                          else
                              a.unmountSnapshots(chosen, kData, done());
                      }),
                      c.want);
    }
    // The last row unmounted the snapshot numbered 1 of kData. Unmounting sends paths, not
    // numbers, and the path is put together from the mount root, the volume's name and identifier,
    // and the snapshot's number: Data, V1 and 1 give Data-V1@snap-1.
    auto sent = callsOf(sel::unmountSnapshots).back().args[0];
    EXPECT_EQ(sent[0], TessaruneXPC::mountRoot() + "/Data-V1@snap-1");
}

// The operations on one snapshot relist on success only, unlike the batch ones above. A refused
// tag shows in the status line alone, while refused protection and mounting also raise an alert,
// whose title follows the direction asked for.
TEST_F(OperationTest, TagProtectAndSingleMountTexts) {
    struct Case {
        const char* name;
        std::string_view method;
        json reply;
        // The callback is a parameter, so that a row of the table says what to do and the loop
        // supplies the completion when the row runs.
        std::function<void(AppController&, AppController::Done)> op;
        Outcome want;
    };
    auto s = snapshot("snap-a", 7);
    const std::vector<Case> cases = {
        {"tag", sel::setSnapshotTag, json::array({nullptr}),
         [&](AppController& a, auto d) { a.setTag("keep", s, kData, d); }, {"Tagged snap-a", {}, {}, 1}},
        {"clear tag", sel::setSnapshotTag, json::array({nullptr}),
         [&](AppController& a, auto d) { a.setTag("", s, kData, d); }, {"Cleared tag on snap-a", {}, {}, 1}},
        {"tag refused", sel::setSnapshotTag, json::array({kRefused}),
         [&](AppController& a, auto d) { a.setTag("<img src=x>", s, kData, d); },
         {"Tag update failed: The helper refused.", {}, {}, 0}},
        {"protect", sel::setProtected, json::array({nullptr}),
         [&](AppController& a, auto d) { a.setProtected(true, s, kData, d); }, {"Protected snap-a", {}, {}, 1}},
        {"unprotect refused", sel::setProtected, json::array({kRefused}),
         [&](AppController& a, auto d) { a.setProtected(false, s, kData, d); },
         {"Protection update failed: The helper refused.", "Couldn't unprotect the snapshot", "The helper refused.", 0}},
        {"protect refused", sel::setProtected, json::array({kRefused}),
         [&](AppController& a, auto d) { a.setProtected(true, s, kData, d); },
         {"Protection update failed: The helper refused.", "Couldn't protect the snapshot", "The helper refused.", 0}},
        {"mount", sel::mountSnapshot, json::array({"/media/Data-v1@snap-7", nullptr}),
         [&](AppController& a, auto d) { a.mountSnapshot(s, kData, d); }, {"Mounted at /media/Data-v1@snap-7", {}, {}, 1}},
        {"mount refused", sel::mountSnapshot, json::array({nullptr, kRefused}),
         [&](AppController& a, auto d) { a.mountSnapshot(s, kData, d); },
         {"Mount failed: The helper refused.", "Couldn't mount the snapshot", "The helper refused.", 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        helper.answer(std::string(c.method), c.reply);
        expectOutcome(run([&](AppController& a) { c.op(a, done()); }), c.want);
    }
    // Index 2 is the third tag call, that of the "tag refused" row. A tag row put before it would
    // shift the index. Refused calls are recorded as well, and the markup must arrive without
    // escaping or stripping.
    EXPECT_EQ(callsOf(sel::setSnapshotTag)[2].args[2], "<img src=x>") << "tags go to the helper unchanged";
}

// Goes through the four ways a reveal can end by changing what counts as mounted and what the
// helper answers to the mount request.
TEST_F(OperationTest, RevealMountsFirstAndNeverCoversAPendingAlert) {
    auto s = snapshot("snap-a", 7);
    std::string path = controller->snapshotMountPath(s, kData);
    EXPECT_EQ(path, TessaruneXPC::mountRoot() + "/Data-V1@snap-7");

    // The snapshot is already mounted, so the reveal must go straight to the file manager, with no
    // mount call and no listing.
    mountPoints = {path};
    expectOutcome(run([&](AppController& a) { a.revealInFileManager(s, kData, done()); }),
                  {"Revealed " + path, {}, {}, 0});
    EXPECT_TRUE(callsOf(sel::mountSnapshot).empty());
    EXPECT_EQ(fileManager.folders, std::vector<std::string>{path});

    mountPoints.clear();
    // The stub marks the path as mounted before it replies, since the controller looks at the
    // mount points again after the mount. The one listing wanted below belongs to that mount.
    helper.on(std::string(sel::mountSnapshot), [&](const json&) -> std::optional<json> {
        mountPoints.insert(path);
        return json::array({path, nullptr});
    });
    expectOutcome(run([&](AppController& a) { a.revealInFileManager(s, kData, done()); }),
                  {"Revealed " + path, {}, {}, 1});

    mountPoints.clear();
    // The mount is refused and raises its own alert. The reveal then gives up in the status line
    // alone, so that the reason for the refusal stays on screen.
    helper.answer(std::string(sel::mountSnapshot), json::array({nullptr, kRefused}));
    expectOutcome(run([&](AppController& a) { a.revealInFileManager(s, kData, done()); }),
                  {"Reveal aborted: " + path + " is not mounted", "Couldn't mount the snapshot", "The helper refused.", 0});

    // The helper reports success, yet the path does not become a mount point. The mount raised no
    // alert this time, so the reveal raises its own, and the listing is that of the mount.
    helper.answer(std::string(sel::mountSnapshot), json::array({path, nullptr}));
    expectOutcome(run([&](AppController& a) { a.revealInFileManager(s, kData, done()); }),
                  {"Reveal aborted: " + path + " is not mounted", "Couldn't reveal the snapshot",
                   path + " is not mounted.", 1});
}

TEST_F(OperationTest, SnapshotAllVolumesSummaries) {
    // A volume with the backup role is left out of the run, and so is the ext4 one in the first
    // row. That row therefore makes 1 call for 3 volumes.
    auto backup = volume("B", "Backup", "/media/b");
    backup.role = "backup";
    auto a = volume("VA", "A", "/media/a"), b = volume("VB", "B", "/media/b2");
    struct Case {
        const char* name;
        std::vector<APFSVolume> list;
        // Identifiers of the volumes whose snapshot the stub below refuses.
        std::set<std::string> failing;
        std::string title, message;
        NotificationCategory category;
        NotificationImportance importance;
        size_t calls;
    };
    const std::vector<Case> cases = {
        {"one", {a, backup, volume("E", "E", "/e", "ext4")}, {}, "Snapshots created",
         "Safety snapshots created on 1 volume: A", NotificationCategory::success, NotificationImportance::normal, 1},
        {"partly", {a, b}, {"VB"}, "Snapshots partially created", "Snapshots on A; failed on B",
         NotificationCategory::failure, NotificationImportance::critical, 2},
        {"all failed", {a, b}, {"VA", "VB"}, "Snapshot failed", "Snapshots failed on A, B",
         NotificationCategory::failure, NotificationImportance::critical, 2},
        {"nothing eligible", {backup}, {}, "Snapshot failed", "No btrfs volumes found.", NotificationCategory::failure,
         NotificationImportance::critical, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller->applyVolumes(c.list, false, false);
        controller->setSelected(kData);
        // A marker text: when no volume is eligible, the status line must still hold it
        // afterwards.
        controller->setStatusMessage("before");
        // Answers by volume, so that one run can have both successes and refusals. It also checks
        // the label given to these snapshots.
        helper.on(std::string(sel::createSafetySnapshot), [&c](const json& args) -> std::optional<json> {
            if (c.failing.count(args[0].get<std::string>())) return json::array({nullptr, kRefused});
            EXPECT_EQ(args[1], "Quick");
            return json::array({"safety", nullptr});
        });
        size_t made = callsOf(sel::createSafetySnapshot).size();
        size_t lists = callsOf(sel::listSnapshots).size();
        bool done = false;
        controller->snapshotAllVolumes([&] { done = true; });
        ASSERT_TRUE(settleUntil([&] { return done; }));
        EXPECT_EQ(callsOf(sel::createSafetySnapshot).size() - made, c.calls);
        // The checks below read the last entry, which must not be done on an empty list, so this
        // one ends the test when it fails.
        ASSERT_FALSE(inbox.posted.empty());
        const auto& notice = inbox.posted.back();
        EXPECT_EQ(notice.title, c.title);
        EXPECT_EQ(notice.message, c.message);
        EXPECT_EQ(notice.category, c.category);
        EXPECT_EQ(notice.importance, c.importance);
        ASSERT_FALSE(systemNotices.empty());
        EXPECT_EQ(systemNotices.back(), std::make_pair(c.title, c.message));
        bool ran = c.calls > 0;
        EXPECT_EQ(controller->statusMessage(), ran ? c.message : "before");
        // The list is read once for the whole run, not once for each volume: two creations still
        // give one listing.
        EXPECT_EQ(callsOf(sel::listSnapshots).size() - lists, ran ? 1u : 0u);
        // A failure says why in an alert, each reason once; a notice alone reached nobody.
        if (c.failing.empty()) {
            // The row with nothing eligible ends here too. Its notice is a critical failure, but
            // no call was refused, so there is no reason to put in an alert.
            EXPECT_FALSE(controller->actionError());
        } else {
            ASSERT_TRUE(controller->actionError());
            EXPECT_EQ(controller->actionError()->title, c.title);
            // In the "all failed" row two volumes give the same reason, and the text must hold it
            // a single time.
            EXPECT_EQ(controller->actionError()->message, c.message + ".\n\nThe helper refused.");
        }
        // The alert would otherwise still stand in the next row, where the row with nothing
        // eligible expects none.
        controller->setActionError(std::nullopt);
    }
}

}  // namespace
}  // namespace tr::app::testing
