// Restores from the timeline's rows over scripted helpers on a fake clock:
// the Restore menu, the job card and outcome lines, the rows disabled while a
// job runs, the replace confirmation, the take-over of a running job, the
// pane hidden and shown, and the drag handle with its mount lease.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/core/versions/tests/ScriptedLeaseEndpoint.hpp"
#include "app/core/versions/tests/FakeRestoreEndpoint.hpp"
#include "app/core/versions/tests/FakeVersionEndpoint.hpp"
#include "app/core/versions/VersionTexts.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "app/ui/tests/GuiTestSupport.hpp"
#include "app/ui/versions/RestoreViews.hpp"
#include "app/ui/versions/VersionControlView.hpp"
#include "app/core/versions/VersionOpenActions.hpp"
#include "app/ui/versions/VersionRestoreActions.hpp"
#include "app/ui/versions/VersionTimelinePane.hpp"
#include "shared/runtime/FakeClock.hpp"

// Failures print texts, not their UTF-16 units.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace tr::app::testing {
namespace {

using namespace std::chrono_literals;
using Phase = RestoreJobStatus::Phase;
using Type = DiffResult::EntryType;

// The hex letters are in upper case, so a lower-cased copy is a different string. The take-over
// test relies on that to have the same volume named in another case.
constexpr const char* kVolume = "4C3B2A19-0000-4000-8000-00000000ABCD";
// The item's path within the volume. The rig presents the volume at /srv/data, so the live file is
// looked up as /srv/data/Documents/Report.pdf.
constexpr const char* kPath = "/Documents/Report.pdf";

// The platform has to be chosen before the application object exists, as Qt reads the variable
// while building it. A platform already set in the environment is kept, which lets the screenshot
// test run on xcb. The fixed locale keeps sizes and dates in the expected texts the same on any
// machine.
QApplication& restorePaneApplication() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    return guiApplication();
}

// The size doubles as the modification time, so versions of different sizes also differ in time.
// Without an xid the version has no snapshot name either, and the timeline gives it no Restore
// menu.
FileVersion reportVersion(int64_t size, std::optional<uint64_t> xid, std::optional<Date> first,
                          std::optional<Date> last, Type type = Type::file, std::string path = kPath) {
    FileVersion v;
    v.path = std::move(path);
    v.type = type;
    v.size = size;
    v.mtimeNS = size;
    v.snapshotCount = 1;
    v.servingSnapshotXID = xid;
    // An xid of 7 gives "snap-7". Without one the name stays unset, so the two fields are either
    // both there or both missing.
    v.servingSnapshotName = xid ? std::optional<std::string>("snap-" + std::to_string(*xid)) : std::nullopt;
    v.firstSeenAt = first;
    v.lastSeenAt = last;
    return v;
}

// Noon of 5 March 2024 is "now"; the versions were seen before it.
const Date kNow = Date::fromUnix(1709640000);

// The byte count follows from the file count at 1000 bytes a file: one file reads as "1 item · 1
// kB copied" in the card.
RestoreJobStatus reportJob(const std::string& id, Phase phase, int64_t files = 0) {
    return jobStatus(id, phase, files, files * 1000);
}

// The order of the members matters. Each service takes references or pointers to members declared
// above it, and destruction runs backwards, so the host and the tab it owns go before the
// services, the fakes and the clock they use.
struct PaneRig {
    QApplication& app = restorePaneApplication();  // before any widget
    FakeVersionEndpoint versions;
    runtime::FakeClock clock;
    FakeRestoreEndpoint restores{clock};
    ScriptedLeaseEndpoint mounts;
    SnapshotMountLeases leases{mounts, clock, [](const std::string&) {}};
    std::vector<std::string> revealed;
    std::vector<QStringList> dragged;  // the URIs of each drag
    Qt::DropAction dropAction = Qt::CopyAction;
    // The last callback takes the place of a real drag, which would wait for the user's mouse. It
    // notes what the drag offered and returns the drop action at once. It deletes the mime data
    // because it is handed ownership, as a QDrag would be.
    VersionRestoreServices restoreServices{restores, leases, [](double) { return 0.0; },
                                           [this](QMimeData* data, const QPixmap&) {
                                               QStringList uris;
                                               for (const auto& url : data->urls()) uris << url.toString();
                                               dragged.push_back(uris);
                                               delete data;
                                               return dropAction;
                                           }};
    // The pane gets the restore services by pointer, so they have to stay alive as long as the
    // tab. The fixed "now" keeps date texts that depend on the current day stable.
    VersionControlServices services{versions, clock, [this](const std::string& p) { revealed.push_back(p); }, {},
                                    [] { return kNow; }, {}, &restoreServices};
    QWidget host;
    // Owned by the host through Qt's parent link, so nothing here deletes it.
    VersionControlTab* tab = nullptr;

    // The newest version spans two days, the middle one a single date, the
    // oldest has no dates and no snapshot serving it.
    PaneRig() {
        versions.listings.emplace("/", std::vector{folder("/Documents")});
        versions.listings.emplace("/Documents", std::vector{entry(kPath, Type::file, false, false, 900)});
        // The served versions come first, with XIDs 7, 5 and 3, and the unserved one is last. That
        // makes the index of a Restore menu equal to the index of its version: row 0 is XID 7 and
        // row 2 is XID 3, which is served but has no dates.
        versions.versions.emplace(
            kPath, FileVersionsPayload{FileVersionsPayload::Status::ok, true,
                                       {reportVersion(900, 7, Date::fromUnix(1709500000), Date::fromUnix(1709560000)),
                                        reportVersion(700, 5, Date::fromUnix(1709400000), Date::fromUnix(1709400000)),
                                        reportVersion(500, 3, std::nullopt, std::nullopt),
                                        reportVersion(300, std::nullopt, std::nullopt, std::nullopt)}});
        auto* layout = new QVBoxLayout(&host);
        tab = new VersionControlTab(services, &host);
        layout->addWidget(tab);
    }
    // Presents the item with its path already chosen and then settles, so the folder listings and
    // versions are answered and the rows exist when this returns. Scripts that the opening itself
    // should meet, such as running jobs or live attributes, must be set before the call.
    void open() {
        tab->present({kVolume, "Data", "/srv/data", kPath}, {});
        host.resize(900, 600);
        host.show();
        settle();
    }
    // One answer can lead to the next request, for example a listing to the versions of the item
    // in it, so answering and pumping repeat for ten rounds. The fake clock is not advanced here:
    // anything waiting on a delay needs advance().
    void settle() {
        for (int i = 0; i < 10; ++i) {
            versions.answerAll();
            pump();
        }
    }
    // Moves the fake clock and pumps once. When the timers that fire lead to further requests, the
    // tests call settle() afterwards.
    void advance(runtime::Duration d) {
        clock.advance(d);
        pump();
    }
    VersionTimelinePane* pane() const { return tab->view()->timelinePane(); }
    VersionRestoreActions& actions() const { return *pane()->restoreActions(); }
    QWidget* rows() const { return pane()->timelineContent(); }
    QList<QToolButton*> restoreMenus() const { return rows()->findChildren<QToolButton*>("restoreMenu"); }
    // Triggers the menu's action without popping the menu up. Item 0 restores a copy and item 1
    // opens the replace confirmation. The row counts the versions that have a Restore menu, so it
    // must be below 3 with this rig's data.
    void choose(int row, int item) { restoreMenus()[row]->menu()->actions()[item]->trigger(); }
    QString line(const char* name) const {
        auto* label = pane()->findChild<QLabel*>(name);
        return label && label->parentWidget()->isVisibleTo(pane()) ? label->text() : QString("<none>");
    }
    // Reads the card's phase text in the same way, so a card that is kept but hidden counts as no
    // card.
    QString card() const {
        auto* card = pane()->findChild<RestoreJobCard*>();
        return card && card->isVisibleTo(pane()) ? card->row().phaseText() : QString("<none>");
    }
    // Whether the rows' open and restore lines take clicks.
    std::vector<bool> linesEnabled() const {
        // The restore lines come first and the open lines after them, six entries in all with the
        // rig's versions. Comparing with a vector of six therefore checks the number of lines as
        // well as their state.
        std::vector<bool> out;
        for (auto* l : rows()->findChildren<QWidget*>("versionRestoreLine")) out.push_back(l->isEnabled());
        for (auto* l : rows()->findChildren<QWidget*>("versionOpenLine")) out.push_back(l->isEnabled());
        return out;
    }
};

// Delivers the event straight to the widget, without the platform's event queue. It follows Qt's
// convention: a move names no button but has the left one held, while a release names the left
// button and has none held any more.
void sendMouse(QWidget* w, QEvent::Type type, QPoint at) {
    const auto button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    const auto buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, at, w->mapToGlobal(at), button, Qt::MouseButtons(buttons), Qt::NoModifier);
    QCoreApplication::sendEvent(w, &event);
}
// The first move stays within the distance at which Qt counts a drag and the second goes one pixel
// past it. With a distance of 10 the pointer goes from x 4 to 9 and then to 15.
void pressAndMove(QWidget* w) {
    sendMouse(w, QEvent::MouseButtonPress, {4, 4});
    sendMouse(w, QEvent::MouseMove, {4 + QApplication::startDragDistance() / 2, 4});
    sendMouse(w, QEvent::MouseMove, {4 + QApplication::startDragDistance() + 1, 4});
}

// Follows one copy from the menu to its end. The first status request is left without a scripted
// answer, so the test can look at the card before the job has reported anything, and then answers
// it by hand.
TEST(RestorePane, ACopyRunsInTheCardWhileTheRowsWait) {
    PaneRig rig;
    rig.open();
    ASSERT_EQ(rig.restoreMenus().size(), 3) << "the version no snapshot serves has no Restore menu";
    EXPECT_EQ(rig.rows()->findChildren<VersionDragHandle*>().size(), 3);
    EXPECT_EQ(rig.card(), "<none>");
    // Where the rows are on screen: the card and the lines come and go under
    // them, so the row the pointer is on never moves.
    auto liveRowAt = [&] {
        return rig.rows()->findChild<QWidget*>("currentItemRow")->mapTo(rig.pane(), QPoint(0, 0));
    };
    const QPoint liveAt = liveRowAt();
    // This scripts the reply to the start call alone. With no status scripted, the request that
    // follows waits in pendingStatuses.
    rig.restores.starts = {std::string("J1")};
    rig.choose(1, 0);  // "Restore a Copy" of the middle version
    rig.settle();
    ASSERT_EQ(rig.restores.started.size(), 1u);
    // XID 5 belongs to row 1. The first flag asks for a replace and the second for a safety
    // snapshot, so a copy has both false; the replace tests below expect true in the first.
    EXPECT_EQ(rig.restores.started[0], (RestoreStart{kVolume, kPath, 5, false, false, std::string(kPath)}));
    EXPECT_EQ(rig.card(), "Preparing restore\u2026");
    EXPECT_EQ(liveRowAt(), liveAt) << "the card took no room above the rows";
    // The rows are locked from the start of the job, before its first status arrives.
    EXPECT_EQ(rig.linesEnabled(), std::vector<bool>(6, false));
    EXPECT_TRUE(rig.rows()->findChild<QPushButton*>("showLiveItem")->isEnabled()) << "the live row stays enabled";

    // Answers the request that has been waiting since the start, which moves the card from
    // preparing to copying.
    rig.restores.pendingStatuses.back()(reportJob("J1", Phase::copying, 1));
    rig.settle();
    EXPECT_EQ(rig.card(), "Restoring\u2026");
    EXPECT_EQ(rig.pane()->findChild<RestoreJobCard*>()->row().progressText(), "1 item \u00b7 1 kB copied");
    // Cancel asks the helper; the card waits for the job to say so.
    rig.pane()->findChild<RestoreJobCard*>()->findChild<QPushButton*>()->click();
    rig.settle();
    EXPECT_EQ(rig.restores.cancelled, std::vector<std::string>{"J1"});
    EXPECT_EQ(rig.card(), "Restoring\u2026");

    auto done = reportJob("J1", Phase::done, 1);
    done.restoredPath = "/srv/data/Documents/Report (from 2024-03-02 17.06).pdf";
    // The next status is asked for after a delay on the fake clock, so the scripted end is seen
    // once 500 ms have passed.
    rig.restores.statuses = {done};
    rig.advance(500ms);
    rig.settle();
    EXPECT_EQ(rig.card(), "Restore complete");
    EXPECT_EQ(rig.line("restoreMessage"), "Restored a copy next to the original.");
    EXPECT_EQ(liveRowAt(), liveAt) << "nor did the card and the message together";
    EXPECT_EQ(rig.revealed, std::vector<std::string>{*done.restoredPath});
    EXPECT_EQ(rig.linesEnabled(), std::vector<bool>(6, true)) << "enabled while the ended job still shows";
    // Taken while both the card and the message show, to compare with the place of the message
    // after the card has gone.
    auto* message = rig.pane()->findChild<QWidget*>("restoreMessage");
    const QPoint messageAt = message->mapTo(rig.pane(), QPoint(0, 0));
    // Four seconds after the end the card leaves by itself while the message stays. The count of
    // revealed paths is checked again below, because the file should be shown to the user once and
    // not again when the card goes.
    rig.advance(4s);
    EXPECT_EQ(rig.card(), "<none>");
    EXPECT_EQ(rig.line("restoreMessage"), "Restored a copy next to the original.");
    EXPECT_EQ(message->mapTo(rig.pane(), QPoint(0, 0)), messageAt) << "the card's going moves nothing";
    EXPECT_EQ(rig.revealed.size(), 1u);
}

// A start that is refused creates no job, so there is a red line and no card. A job that fails
// shows both, with "Restore failed" in the red line when it brings no text of its own. A cancelled
// job is no error: the card says so and the red line stays away.
TEST(RestorePane, RefusalsAndFailuresInRed) {
    struct Case {
        const char* name;
        Result<std::string> start;
        std::optional<RestoreJobStatus> end;
        QString error, card;
    };
    auto failed = reportJob("J", Phase::failed);
    failed.error = "Cannot restore: the destination would replace an existing item (code 23)";
    const std::vector<Case> cases = {
        {"refused", helperError(1040, "You do not have permission to restore a copy here."), {},
         "You do not have permission to restore a copy here.", "<none>"},
        {"snapshot gone", helperError(1003, "Snapshot no longer exists"), {}, "Snapshot no longer exists", "<none>"},
        {"failed with the job's text", std::string("J"), failed, QString::fromStdString(*failed.error),
         "Restore failed"},
        {"failed without text", std::string("J"), reportJob("J", Phase::failed), "Restore failed", "Restore failed"},
        {"cancelled", std::string("J"), reportJob("J", Phase::cancelled), "<none>", "Restore cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PaneRig rig;
        rig.open();
        rig.restores.starts = {c.start};
        // The refused cases have no end to script, as no job follows from them.
        if (c.end) rig.restores.statuses = {*c.end};
        rig.choose(0, 0);
        rig.settle();
        EXPECT_EQ(rig.line("restoreError"), c.error);
        EXPECT_EQ(rig.line("restoreMessage"), "<none>");
        EXPECT_EQ(rig.card(), c.card);
        auto* red = rig.pane()->findChild<QLabel*>("restoreError");
        // The text comes from the helper, so it is shown as it is and not read as markup. It can
        // be selected so that a user can copy it.
        EXPECT_EQ(red->textFormat(), Qt::PlainText);
        EXPECT_TRUE(red->textInteractionFlags() & Qt::TextSelectableByMouse);
    }
}

// Qt marks a button's keyboard shortcut with an ampersand in its text, so "&Cancel" has to match
// "Cancel". The result is null when no button has the text, and callers click it directly, so they
// must name a button the box has.
QPushButton* confirmationButton(QMessageBox& box, const QString& text) {
    for (auto* b : box.findChildren<QPushButton*>())
        if (b->text().remove('&') == text) return b;
    return nullptr;
}

// Each row leads to a dialog with its own date text, and each button to its own start request.
// Cancelling and dismissing have to come to the same thing: nothing is started and the earlier
// outcome stays.
TEST(RestorePane, TheReplaceConfirmation) {
    struct Case {
        const char* name;
        int row;
        const char* button;  // none: dismissed
        std::optional<RestoreStart> started;
        std::string range;  // one date when first and last are the same
    };
    // Row 0 is XID 7, and its button asks for the safety snapshot. Row 2 is XID 3, and its button
    // declines one, so the two requests differ in the version and in the second flag.
    const RestoreStart safe{kVolume, kPath, 7, true, true, std::string(kPath)};
    const RestoreStart bare{kVolume, kPath, 3, true, false, std::string(kPath)};
    // Uses the timeline's own formatter with the rig's "now", so the dialog must word a date as
    // the rows do. Row 0 has two different dates and shows both with a dash, row 1 was first and
    // last seen at the same moment and shows one, and row 2 has none and reads "Unknown date".
    auto day = [](int64_t unix) { return timelineDateText(Date::fromUnix(unix), kNow); };
    const std::string range = day(1709500000) + " \u2013 " + day(1709560000);
    const std::vector<Case> cases = {
        {"safety snapshot", 0, "Take Safety Snapshot and Replace", safe, range},
        {"without snapshot", 2, "Replace Without Snapshot", bare, "Unknown date"},
        {"cancel", 1, "Cancel", {}, day(1709400000)},
        {"dismissed", 1, nullptr, {}, day(1709400000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PaneRig rig;
        rig.open();
        // An earlier outcome: a replace clears it, a cancel keeps it.
        rig.actions().monitor().setRestoreError(QString("Restore failed"));
        rig.restores.starts = {std::string("J")};
        rig.choose(c.row, 1);
        // The dialog does not block: choose() returns with the box open, and the test can inspect
        // it and press a button. While it is open, confirmReplace() holds the replace that waits
        // for an answer.
        QMessageBox* box = rig.actions().confirmation();
        ASSERT_TRUE(box);
        EXPECT_TRUE(rig.actions().confirmReplace().has_value());
        EXPECT_EQ(box->informativeText(),
                  QString("The current item is replaced with the version from %1. With a safety snapshot the change "
                          "can be undone; without one it cannot.")
                      .arg(QString::fromStdString(c.range)));
        if (c.button)
            confirmationButton(*box, c.button)->click();
        else
            box->reject();
        // The waiting replace is dropped as soon as the box is answered, before any events are
        // pumped, so it cannot be confirmed twice.
        EXPECT_FALSE(rig.actions().confirmReplace().has_value());
        rig.settle();
        if (c.started) {
            ASSERT_EQ(rig.restores.started.size(), 1u);
            EXPECT_EQ(rig.restores.started[0], *c.started);
            EXPECT_EQ(rig.line("restoreError"), "<none>");
            EXPECT_EQ(rig.card(), "Preparing restore\u2026");
        } else {
            EXPECT_TRUE(rig.restores.started.empty());
            EXPECT_EQ(rig.line("restoreError"), "Restore failed");
            EXPECT_EQ(rig.card(), "<none>");
        }
    }
}

// A replace changes the live file: when it is done the header and the
// file's row show it as it is now, not as before the restore.
TEST(RestorePane, AfterAReplaceTheHeaderAndTheRowShowTheLiveFile) {
    PaneRig rig;
    const std::string live = std::string("/srv/data") + kPath;
    // Keyed by the absolute path under the volume's mount, not by the path within the volume. It
    // is set before open() because the header reads it while opening.
    rig.versions.live[live] = LiveAttributes{false, true, 51, Date::fromUnix(1709630000)};
    rig.open();
    auto summary = [&] { return rig.pane()->findChild<QLabel*>("liveSummary")->text().toStdString(); };
    // rfind with position 0 finds the text at the very start or not at all, so this checks that
    // the summary begins with the size.
    EXPECT_EQ(summary().rfind("51 bytes", 0), 0u) << summary();

    // The new state is in place before the replace runs, but nothing is told about it. The header
    // can show 9 bytes only by reading the live file again when the job is done.
    rig.versions.live[live] = LiveAttributes{false, true, 9, Date::fromUnix(1709600000)};
    // A row comes before the file's (as a restored copy would): the file
    // stays the one selected.
    rig.versions.listings.insert_or_assign(
        "/Documents", std::vector{entry("/Documents/A note.txt", Type::file, false, true, 4),
                                  entry(kPath, Type::file, false, false, 9)});
    // Row 2 and item 1 ask for a replace with XID 3. No status is scripted, so the job's end is
    // delivered by hand below.
    rig.restores.starts = {std::string("J1")};
    rig.choose(2, 1);
    confirmationButton(*rig.actions().confirmation(), "Replace Without Snapshot")->click();
    rig.settle();
    ASSERT_FALSE(rig.restores.pendingStatuses.empty());
    rig.restores.pendingStatuses.back()(reportJob("J1", Phase::done, 1));
    rig.settle();
    EXPECT_EQ(rig.line("restoreMessage"), "Original replaced with the selected version.");
    EXPECT_EQ(summary().rfind("9 bytes", 0), 0u) << summary();
    // The row had 900 bytes in the first listing, so 9 shows that the folder was listed again. The
    // selection goes by path: the note now listed before the file must not take it over.
    const auto* row = rig.tab->view()->browser().item(kPath);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->size, 9);
    EXPECT_EQ(rig.tab->view()->browser().selection(), std::optional<std::string>(kPath));
    EXPECT_EQ(rig.line("restoreMessage"), "Original replaced with the selected version.") << "the item stayed";

    // The refresh of the tree reads the header again too.
    rig.versions.live[live] = LiveAttributes{false, true, 20, Date::fromUnix(1709600000)};
    rig.tab->view()->browser().refreshFromButton();
    rig.settle();
    EXPECT_EQ(summary().rfind("20 bytes", 0), 0u) << summary();
}

// The timeline changes while the confirmation is open: the replace still
// means the item and version the dialog showed, or it says why nothing ran.
TEST(RestorePane, AConfirmationKeepsWhatItShowed) {
    struct Case {
        const char* name;
        std::function<void(PaneRig&)> meanwhile;
        std::optional<RestoreStart> started;
        QString refusal;
    };
    // The newest version seen by one more snapshot since: same XID, new dates.
    auto reseen = [](PaneRig& rig) {
        // Changes the fake's stored answer in place, so the timeline sees it at its next load. The
        // new reload signal is what sets that load off.
        auto& payload = *rig.versions.versions.at(kPath);
        payload.versions[0].lastSeenAt = Date::fromUnix(1709600000);
        payload.versions[0].snapshotCount = 3;
        rig.tab->view()->timeline().setReloadSignal({"snapshot taken"});
    };
    auto gone = [](PaneRig& rig) {
        auto& payload = *rig.versions.versions.at(kPath);
        // With the newest version erased, XID 5 moves up to row 0. A confirmation that remembered
        // the row instead of the version would now restore the wrong one.
        payload.versions.erase(payload.versions.begin());
        rig.tab->view()->timeline().setReloadSignal({"snapshot deleted"});
    };
    const std::vector<Case> cases = {
        {"reloaded with the version seen again", reseen, RestoreStart{kVolume, kPath, 7, true, true, std::string(kPath)},
         {}},
        {"reloaded without the version", gone, std::nullopt, kReplaceVersionGone},
        {"the item deselected",
         [](PaneRig& rig) { rig.tab->view()->timeline().setSelection(std::nullopt, false); }, std::nullopt,
         kReplaceItemChanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PaneRig rig;
        rig.open();
        rig.restores.starts = {std::string("J")};
        rig.choose(0, 1);
        // The pointer turns null if the box is deleted while the timeline changes underneath it.
        QPointer<QMessageBox> box = rig.actions().confirmation();
        ASSERT_TRUE(box);
        c.meanwhile(rig);
        // Lets the reload or the deselection take full effect while the dialog is still open, so
        // the click below meets the changed timeline.
        rig.settle();
        confirmationButton(*box, "Take Safety Snapshot and Replace")->click();
        rig.settle();
        // The version seen again still has XID 7, so the replace goes ahead although its dates and
        // count are new. In the other cases nothing is sent to the helper and the red line gives
        // the reason.
        if (c.started) {
            ASSERT_EQ(rig.restores.started.size(), 1u);
            EXPECT_EQ(rig.restores.started[0], *c.started);
            EXPECT_FALSE(rig.actions().monitor().restoreError());
        } else {
            EXPECT_TRUE(rig.restores.started.empty());
            EXPECT_EQ(rig.actions().monitor().restoreError().value_or("<none>"), c.refusal);
        }
    }
}

// The tab switched away and back while a job runs.
TEST(RestorePane, HiddenAndShownAgain) {
    struct Case {
        const char* name;
        Result<RestoreJobStatus> afterShow;
        QString card, message, error;
    };
    auto done = reportJob("J", Phase::done, 3);
    done.restoredPath = "/srv/data/Documents/Report 2.pdf";
    const std::vector<Case> cases = {
        {"followed again as a copy", done, "Restore complete", "Restored a copy next to the original.", "<none>"},
        {"gone meanwhile", helperError(1099, "Unknown restore job"), "<none>", "<none>", "Unknown restore job"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PaneRig rig;
        rig.open();
        rig.restores.starts = {std::string("J")};
        // One status is scripted and used up at the start, so the card stands at copying when the
        // tab is hidden.
        rig.restores.statuses = {reportJob("J", Phase::copying, 1)};
        rig.choose(0, 0);
        rig.settle();
        ASSERT_EQ(rig.card(), "Restoring\u2026");
        rig.tab->hide();
        // Ten seconds is far longer than the delay between two statuses, so a poll that kept
        // running would raise the count above 1.
        rig.advance(10s);
        EXPECT_EQ(rig.restores.statusRequests.size(), 1u) << "no status is asked for while hidden";
        rig.restores.statuses = {c.afterShow};
        // The list of running jobs is empty when the tab returns, so the outcome has to come from
        // the status of the job the pane was already following. It still knows that this was a
        // copy, hence the message about the original's neighbour.
        rig.restores.activeLists = {std::vector<RestoreJobStatus>{}};
        rig.tab->show();
        rig.settle();
        EXPECT_EQ(rig.card(), c.card);
        EXPECT_EQ(rig.line("restoreMessage"), c.message);
        EXPECT_EQ(rig.line("restoreError"), c.error);
        EXPECT_EQ(rig.linesEnabled(), std::vector<bool>(6, true)) << "no job left running blocks the rows";
    }
}

// The pane opens while the helper already runs two jobs. One is for another item and comes first
// in the list; the other is for this item, with the volume's UUID in lower case, so UUIDs have to
// be compared without regard to case.
TEST(RestorePane, TakesOverTheItemsRunningJob) {
    PaneRig rig;
    auto other = reportJob("OTHER", Phase::copying);
    other.path = "/Documents/Other.pdf";
    auto mine = reportJob("MINE", Phase::copying, 2);
    mine.volumeUUID = QString(kVolume).toLower().toStdString();
    rig.restores.activeLists = {std::vector{other, mine}};
    auto done = mine;
    done.phase = Phase::done;
    done.restoredPath = "/srv/data/Documents/Report 2.pdf";
    rig.restores.statuses = {done};
    rig.open();
    EXPECT_EQ(rig.card(), "Restore complete");
    // The job was started elsewhere and its status does not tell a copy from a replace, so the
    // message is the general one, unlike the text after a copy started from this pane.
    EXPECT_EQ(rig.line("restoreMessage"), "Restore complete.");
    EXPECT_TRUE(rig.revealed.empty()) << "a job of unknown mode reveals nothing";
}

TEST(RestorePane, ADragWhoseMountFailsSaysSoInRed) {
    PaneRig rig;
    // Errors are keyed by XID, and 7 is the version in the first row, whose handle is dragged
    // below.
    rig.mounts.mountErrors.emplace(7, Error{kTessaruneErrorDomain, 1003, "Snapshot no longer exists"});
    rig.open();
    auto* handle = rig.rows()->findChildren<VersionDragHandle*>()[0];
    sendMouse(handle, QEvent::MouseButtonPress, {4, 4});
    sendMouse(handle, QEvent::MouseMove, {30, 4});
    rig.settle();
    EXPECT_TRUE(rig.dragged.empty());
    EXPECT_EQ(rig.line("restoreError"), "Snapshot no longer exists");
}

// Open and compare failures share the restore's one red line.
TEST(RestorePane, OpenFailuresShowInTheRestoresRedLine) {
    PaneRig rig;
    rig.open();
    // A version without an XID has no snapshot to open it from, so the failure arises without a
    // mount or a restore being scripted.
    FileVersion unserved;
    unserved.path = "/docs/report.txt";
    rig.pane()->openActions().quickLook(unserved);
    rig.settle();
    EXPECT_EQ(rig.line("restoreError"), VersionOpenActions::kNoServingSnapshot);
    EXPECT_EQ(rig.rows()->findChild<QLabel*>("openError"), nullptr);
}

// ---- The drag handle.

struct HandleRig {
    ScriptedLeaseEndpoint mounts;
    runtime::FakeClock clock;
    // The handle is tested without a pane, over the same kind of leases. The fakes and the clock
    // stand above the leases and services that refer to them, so they are destroyed later.
    SnapshotMountLeases leases{mounts, clock, [](const std::string&) {}};
    std::vector<QStringList> dragged;
    std::vector<QString> texts;
    std::vector<QString> failures;
    // Reads the raw bytes of the URI list instead of parsed URLs, so the percent-encoding itself
    // can be compared. Lines in that format end in CRLF, and the empty piece after the last one is
    // skipped.
    DragOutServices services{leases, clock, [this](QMimeData* data, const QPixmap&) {
                                 dragged.push_back(QString::fromUtf8(data->data("text/uri-list"))
                                                       .split("\r\n", Qt::SkipEmptyParts));
                                 texts.push_back(data->text());
                                 delete data;
                                 return Qt::CopyAction;
                             }};
    HandleRig() { restorePaneApplication(); }
    // An xid of 0 means that no snapshot serves the version. The last callback names the holder
    // under which the handle takes its lease, here the window.
    std::unique_ptr<VersionDragHandle> handle(uint64_t xid, std::string path, Type type = Type::file) {
        auto h = std::make_unique<VersionDragHandle>(
            services, VersionDragHandle::Version{{"u1", "Data", xid, "snap"}, std::move(path), type},
            [] { return std::string("window-1"); });
        // The handle is also the context object, so the connection ends with it. The lambda writes
        // to the rig, which therefore has to outlive the handle; the tests declare the rig first.
        QObject::connect(h.get(), &VersionDragHandle::mountFailed, h.get(), [this](const QString& t) { failures.push_back(t); });
        h->resize(48, 48);
        return h;
    }
};

TEST(VersionDragHandle, WhatADragCarries) {
    struct Case {
        const char* name;
        std::string path;
        Type type;
        QString uri;
    };
    // The URI is the mount path of XID 7 followed by the version's path. In "Report 1#.pdf" the
    // space becomes %20 and the hash %23, since a bare hash would begin a fragment and cut off the
    // name. A folder gets no trailing slash, and a link is carried under its own path.
    const std::vector<Case> cases = {
        {"file", "/Documents/Report 1#.pdf", Type::file, "file:///media/Data-u1@snap-7/Documents/Report%201%23.pdf"},
        {"folder", "/Documents", Type::directory, "file:///media/Data-u1@snap-7/Documents"},
        {"link", "/Documents/latest", Type::symlink, "file:///media/Data-u1@snap-7/Documents/latest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandleRig rig;
        auto h = rig.handle(7, c.path, c.type);
        pressAndMove(h.get());
        ASSERT_EQ(rig.dragged.size(), 1u);
        EXPECT_EQ(rig.dragged[0], QStringList{c.uri});
        // The plain text of the same drag holds the path without encoding, for targets that take
        // text and not files.
        EXPECT_EQ(rig.texts[0], QString::fromStdString(pathOf(7) + c.path));
        EXPECT_EQ(rig.mounts.calls[0], "mount 7") << "under the window's holder";
        EXPECT_TRUE(rig.leases.holders({"u1", 7}).contains("window-1"));
        // Moving on with the same press starts no second drag.
        sendMouse(h.get(), QEvent::MouseMove, {30, 30});
        EXPECT_EQ(rig.dragged.size(), 1u);
    }
}

TEST(VersionDragHandle, WhenNoDragStarts) {
    {
        // With XID 0 there is nothing to mount, so the handle must not even ask.
        SCOPED_TRACE("no snapshot serves the version");
        HandleRig rig;
        auto h = rig.handle(0, "/a.txt");
        pressAndMove(h.get());
        EXPECT_TRUE(rig.dragged.empty());
        EXPECT_TRUE(rig.mounts.calls.empty());
    }
    {
        SCOPED_TRACE("the press is let go before the mount is made");
        HandleRig rig;
        // Mounts now wait until answer() is called, which leaves time to act between the press and
        // the mount.
        rig.mounts.hold = true;
        auto h = rig.handle(7, "/a.txt");
        pressAndMove(h.get());
        EXPECT_EQ(h->cursor().shape(), Qt::BusyCursor);
        sendMouse(h.get(), QEvent::MouseButtonRelease, {30, 4});
        // The mount succeeds after the button was released. Starting a drag now would leave one
        // with no button held, so the handle just goes back to its resting cursor, and the lease
        // stays with the window for the next try.
        rig.mounts.answer();
        EXPECT_TRUE(rig.dragged.empty());
        EXPECT_EQ(h->cursor().shape(), Qt::OpenHandCursor);
        EXPECT_TRUE(rig.leases.leasedPath({"u1", 7}).has_value()) << "the window keeps the mount";
    }
    {
        SCOPED_TRACE("the window lets its leases go while the mount is made");
        HandleRig rig;
        rig.mounts.hold = true;
        auto h = rig.handle(7, "/a.txt");
        pressAndMove(h.get());
        EXPECT_EQ(h->cursor().shape(), Qt::BusyCursor);
        // Letting the leases go ends the wait at once, so the busy cursor clears before the mount
        // is answered. It counts as a withdrawal and not as a failure, and the late answer must
        // not start a drag.
        rig.leases.release("window-1");
        EXPECT_EQ(h->cursor().shape(), Qt::OpenHandCursor);
        EXPECT_TRUE(rig.failures.empty());
        rig.mounts.answer();
        EXPECT_TRUE(rig.dragged.empty());
    }
    {
        SCOPED_TRACE("the mount fails");
        HandleRig rig;
        // The failure leaves the handle through its mountFailed signal, once, with the helper's
        // text. The pane puts that text in its red line.
        rig.mounts.mountErrors.emplace(7, Error{kTessaruneErrorDomain, 1003, "Snapshot no longer exists"});
        auto h = rig.handle(7, "/a.txt");
        pressAndMove(h.get());
        EXPECT_TRUE(rig.dragged.empty());
        EXPECT_EQ(rig.failures, std::vector<QString>{"Snapshot no longer exists"});
    }
}

TEST(VersionDragHandle, AHeldLeaseStartsAtOnceAndADropKeepsItTenMinutes) {
    HandleRig rig;
    auto h = rig.handle(7, "/a.txt");
    // Takes the lease under the holder name the handle uses, while mounts are still answered at
    // once. The calls are cleared afterwards, so any entry seen later comes from the drag itself.
    rig.leases.acquire({"u1", "Data", 7, "snap"}, "window-1", [](Result<std::string>) {});
    rig.mounts.calls.clear();
    rig.mounts.hold = true;  // a mount asked for now would never answer
    pressAndMove(h.get());
    ASSERT_EQ(rig.dragged.size(), 1u);
    EXPECT_TRUE(rig.mounts.calls.empty());
    EXPECT_EQ(h->cursor().shape(), Qt::OpenHandCursor);
    // The window closes: the dropped copy keeps the snapshot mounted.
    rig.leases.release("window-1");
    EXPECT_EQ(rig.leases.holders({"u1", 7}).size(), 1u);
    EXPECT_TRUE(rig.leases.holders({"u1", 7}).begin()->starts_with("drag-out-"));
    // Checks both sides of the limit: the mount is still leased one second before the ten minutes
    // are up and gone when the last second has passed.
    rig.clock.advance(kDragOutLeaseKeep - 1s);
    pump();
    EXPECT_TRUE(rig.leases.leasedPath({"u1", 7}).has_value());
    rig.clock.advance(1s);
    pump();
    // The endpoint is still set to hold its answers, so what the expired lease asked for is let
    // through here before the unmount is checked.
    rig.mounts.answer();
    pump();
    EXPECT_FALSE(rig.leases.leasedPath({"u1", 7}).has_value());
    ASSERT_FALSE(rig.mounts.calls.empty());
    EXPECT_EQ(rig.mounts.calls.back(), "unmount " + pathOf(7));
}

}  // namespace
}  // namespace tr::app::testing

namespace tr::app::testing {
namespace {

// ---- What users see, under Xvfb.

void saveRestorePaneShot(QWidget& w, const std::string& name) {
    // Runs the pending layout and paint events first, so the picture shows the state the test has
    // just set up. A picture that cannot be written fails the test.
    QApplication::processEvents();
    EXPECT_TRUE(w.grab().save(QString::fromStdString(artifactPath(name))));
}

TEST(VersionControlScreenshots, RestoreCardRedLineAndConfirmationInThePane) {
    PaneRig rig;
    // The rig is built before this check because the platform's name is known only once the
    // application exists. With the offscreen default the test is skipped.
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "screenshots are taken under Xvfb";
    rig.open();
    // Waits in real time for the window system to show the window; the fake clock plays no part in
    // it.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&rig.host));
    rig.restores.starts = {std::string("J")};
    rig.restores.statuses = {reportJob("J", Phase::copying, 1284)};
    rig.choose(0, 0);
    rig.settle();
    saveRestorePaneShot(rig.host, "versions-restore-running.png");
    auto failed = reportJob("J", Phase::failed);
    failed.error = "You do not have permission to restore a copy here.";
    // The job now reports its failure at the next status, which is due after the 500 ms below. The
    // picture then has the card and the red line together.
    rig.restores.statuses = {failed};
    rig.advance(500ms);
    rig.settle();
    saveRestorePaneShot(rig.host, "versions-restore-failed.png");
    // Long enough for the ended job's card to leave, so the confirmation opens over a pane at
    // rest.
    rig.advance(4s);
    rig.choose(0, 1);
    auto* box = rig.actions().confirmation();
    ASSERT_TRUE(box);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(box));
    saveRestorePaneShot(*box, "versions-restore-confirmation.png");
    // Closes the box without starting a replace, so no job is left behind when the rig is
    // destroyed.
    box->reject();
}

}  // namespace
}  // namespace tr::app::testing
