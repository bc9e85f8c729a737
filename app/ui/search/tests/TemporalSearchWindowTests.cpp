// The Temporal Search palette's widgets over a scripted helper, offscreen:
// its keys, rows, footer and hiding. The screenshots run under Xvfb.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>
#include <QtTest/qtestspontaneevent.h>
#include <QToolButton>

#include "app/core/versions/SnapshotMountLeases.hpp"
#include "app/core/versions/tests/FakeRestoreEndpoint.hpp"
#include "app/core/versions/tests/FakeVersionEndpoint.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "app/ui/widgets/FileIconView.hpp"
#include "app/ui/search/TemporalHitRow.hpp"
#include "app/ui/search/TemporalSearchWindow.hpp"
#include "app/ui/tests/GuiTestSupport.hpp"
#include "app/ui/tests/Screenshots.hpp"
#include "app/ui/versions/PreviewSheet.hpp"
#include "app/ui/versions/PreviewView.hpp"
#include "app/ui/versions/SheetParts.hpp"
#include "app/ui/versions/VersionViewWork.hpp"
#include "shared/protocol/TessaruneXPC.hpp"
#include "shared/runtime/FakeClock.hpp"

namespace tr::app::testing {
namespace {

using namespace std::chrono_literals;
using Type = DiffResult::EntryType;

// The platform must be chosen before the application object exists. A value already set is kept,
// which lets the screenshots run on X. The fixed locale keeps formatted text the same on every
// machine.
QApplication& paletteApplication() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
    return guiApplication();
}

// The kind is the one used for snapshot file systems, so that the palette takes the volume as one
// it can search.
volumes::APFSVolume paletteVolume(const std::string& id, const std::string& name, const std::string& mount) {
    volumes::APFSVolume v;
    v.id = id;
    v.name = name;
    v.mountPath = mount;
    v.fileSystemKind = TessaruneXPC::snapshotFileSystemKind;
    return v;
}

// Answers each request before the call returns, so a test needs no step for mounting. The counting
// of leases is still done by the real SnapshotMountLeases above it.
class InstantLeaseEndpoint final : public MountLeaseEndpoint {
public:
    void mount(const std::string&, const std::string&, uint64_t xid, const std::string&,
               std::function<void(Result<LeaseMount>)> done) override {
        // The path is built from the snapshot's number: 7 gives "/media/snap-7", which the preview
        // test expects.
        done(LeaseMount{fmt::format("{}/snap-{}", root, xid), true});
    }
    void pin(const std::string&, const std::string&, const std::optional<std::string>&,
             std::function<void(Result<std::string>)> done) override {
        done(std::string("t"));
    }
    void unpin(const std::string&, std::function<void(Status)> done) override { done(Status{}); }
    void unmount(const std::string&, std::function<void(Status)> done) override { done(Status{}); }
    std::string root = "/media";
};

// A palette with its fakes. The order of the members matters: the application comes before any
// widget, and the window comes last, so it is destroyed first, while the fakes and the lambdas'
// data it was given still exist.
struct PaletteRig {
    QApplication& app = paletteApplication();  // before any widget
    runtime::FakeClock clock;
    FakeVersionEndpoint helper;
    FakeRestoreEndpoint restores{clock};
    InstantLeaseEndpoint mounts;
    SnapshotMountLeases leases{mounts, clock, [](const std::string&) {}};
    // Two volumes, so that the scope row and the volume badges have a reason to show.
    std::vector<volumes::APFSVolume> known{paletteVolume("V1", "Data", "/"),
                                           paletteVolume("V2", "Archive", "/media/Archive")};
    std::vector<VersionControlRequest> opened;
    // The volumes are returned from the member at the time of the call, so a test can change known
    // and show the palette again.
    TemporalSearchWindow window{{helper, restores, leases, clock, [this] { return known; },
                                 [this](const VersionControlRequest& r) { opened.push_back(r); }, {}},
                                [](const QString&) {}};

    PaletteRig() {
        // The same answer serves both volumes, which makes 3 * 2 = 6 hits. The third path has a
        // byte that is not UTF-8 and a name that looks like markup.
        helper.searches.emplace(
            "report", SortedSearchResult{{entry("/docs/report.txt", Type::file, false, false, 2048),
                                          entry("/old/report.pdf", Type::file, true, false, 4096),
                                          entry("/caf\xe9/<b>report&amp;", Type::file, false, false, 10)},
                                         false});
    }
    // Ends as the application does: a preview's read may outlast its
    // window, and the process's end must not destroy what it still uses.
    ~PaletteRig() { EXPECT_TRUE(waitForQueuedWork(std::chrono::seconds(10))); }
    // Types the query, lets the fake clock pass the typing delay, and pumps so the requests go
    // out; then answers them and pumps again so the rows appear. The text is added to what the
    // field holds, so a second search needs the palette hidden first, which empties it.
    void search(const QString& text) {
        window.show();
        QTest::keyClicks(window.field(), text);
        clock.advance(250ms);
        pump();
        helper.answerAll();
        pump();
    }
    void key(Qt::Key k) { QTest::keyClick(window.field(), k); }
    // A deleted file whose newest version snapshot 7 serves.
    TemporalHit deletedHitInSnapshot7() const {
        TemporalHit gone;
        gone.volume = known[0];
        gone.item = entry("/old/report.pdf", Type::file, true);
        gone.versions = FileVersionsPayload{{}, false, {FileVersion{}}};
        // With the lease endpoint above, this number turns the hit's path into
        // "/media/snap-7/old/report.pdf".
        gone.versions->versions[0].servingSnapshotXID = 7;
        gone.versions->versions[0].servingSnapshotName = "snap";
        return gone;
    }
};

TEST(TemporalSearchWindow, WindowAndKeys) {
    PaletteRig rig;
    EXPECT_TRUE(rig.window.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(rig.window.windowFlags() & Qt::WindowMinimizeButtonHint);
    rig.search("report");
    EXPECT_EQ(rig.window.width(), TemporalSearchWindow::kWidth);
    ASSERT_EQ(rig.window.list()->count(), 6);  // three hits on each volume
    // 324 pixels, below the list's limit of 420, so the height still follows the number of rows.
    EXPECT_EQ(rig.window.list()->height(), 6 * 52 + 12);
    EXPECT_EQ(rig.window.list()->currentRow(), 0);

    rig.key(Qt::Key_Down);
    EXPECT_EQ(rig.window.list()->currentRow(), 1);
    rig.key(Qt::Key_Up);
    // The second Up is pressed on the first row and must stay there rather than wrap to the last.
    rig.key(Qt::Key_Up);
    EXPECT_EQ(rig.window.list()->currentRow(), 0);
    rig.key(Qt::Key_Down);
    // Copied before Return, because opening a hit closes the palette and the model's hits do not
    // have to survive that.
    const auto selected = rig.window.model().hits()[1];
    rig.key(Qt::Key_Return);
    ASSERT_EQ(rig.opened.size(), 1u);
    EXPECT_EQ(rig.opened[0].focusPath, selected.item.path);
    EXPECT_FALSE(rig.window.isVisible());

    // The same window is shown again, so an empty field proves that hiding cleared the old query.
    rig.window.show();
    EXPECT_TRUE(rig.window.field()->text().isEmpty());  // a new palette
    rig.key(Qt::Key_Escape);
    EXPECT_FALSE(rig.window.isVisible());
}

TEST(TemporalSearchWindow, Rows) {
    PaletteRig rig;
    rig.search("report");
    std::map<std::string, TemporalHitRow*> rows;
    for (int i = 0; i < rig.window.list()->count(); ++i) {
        auto* row = rig.window.rowAt(i);
        // Rows are looked up by id, made of the volume's id, a bar and the path, so the checks do
        // not depend on the order of the hits.
        rows[row->hit().id()] = row;
    }
    auto* live = rows.at("V1|/docs/report.txt");
    auto* gone = rows.at("V1|/old/report.pdf");
    auto* odd = rows.at("V1|/caf\xe9/<b>report&amp;");
    // isVisibleTo() asks whether the badge would show if the row did, so the result does not
    // depend on the row being scrolled into view.
    EXPECT_FALSE(live->deletedBadge()->isVisibleTo(live));
    EXPECT_TRUE(gone->deletedBadge()->isVisibleTo(gone));
    EXPECT_TRUE(gone->icon()->dimmed());
    EXPECT_FALSE(live->icon()->dimmed());
    EXPECT_TRUE(live->volumeBadge()->isVisibleTo(live));  // two volumes known
    EXPECT_EQ(live->volumeBadge()->text(), "Data");
    // Names that are not UTF-8 or look like markup are shown as they are.
    EXPECT_EQ(odd->nameLabel()->text(), "<b>report&amp;");
    EXPECT_EQ(odd->nameLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(odd->subtitleLabel()->fullText(), "/caf\ufffd");  // versions loaded, none listed
    // A tooltip that looks like markup is drawn as rich text, so the name has to be escaped there,
    // unlike in the plain text label.
    EXPECT_TRUE(odd->nameLabel()->toolTip().contains("&lt;b&gt;"));

    // One volume: no badge, no scope row.
    rig.known.pop_back();
    rig.window.hide();
    rig.search("report");
    EXPECT_FALSE(rig.window.scopeRow()->isVisibleTo(&rig.window));
    EXPECT_FALSE(rig.window.rowAt(0)->volumeBadge()->isVisibleTo(rig.window.rowAt(0)));
}

TEST(TemporalSearchWindow, HoverButtonsAndCtrlR) {
    PaletteRig rig;
    // The scripted restore starts as job J1 and is reported done at the first status asked for.
    rig.restores.starts = {std::string("J1")};
    rig.restores.statuses = {jobStatus("J1", RestoreJobStatus::Phase::done)};
    rig.search("report");
    auto* row = rig.window.rowAt(0);
    EXPECT_FALSE(row->buttons()->isVisibleTo(row));
    // Not hovered: Ctrl+R restores nothing.
    rig.window.restoreAction()->trigger();
    pump();
    EXPECT_TRUE(rig.restores.started.empty());

    // No real pointer moves over the window, so the enter event is made by hand and sent to the
    // row.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(row, &enter);
    EXPECT_TRUE(row->buttons()->isVisibleTo(row));
    auto hit = row->hit();
    hit.versions = FileVersionsPayload{{}, true, {}};
    hit.versions->versions.push_back({});
    hit.versions->versions.back().servingSnapshotXID = 42;
    // The hit is replaced after the hover began. The shortcut must read the row's hit at the
    // moment it is used, and so restore from the version served by snapshot 42.
    row->setHit(hit);
    rig.window.restoreAction()->trigger();
    pump();
    ASSERT_EQ(rig.restores.started.size(), 1u);
    EXPECT_EQ(rig.restores.started[0].path, hit.item.path);

    // A double click anywhere in the row opens the timeline.
    QTest::mouseDClick(row->subtitleLabel(), Qt::LeftButton);
    // The click landed on the label inside the row and had to pass through it to reach the row's
    // handler.
    ASSERT_EQ(rig.opened.size(), 1u);
    EXPECT_EQ(rig.opened[0].focusPath, hit.item.path);
}

// The symbol and the text are checked together, so a failure cannot carry the check mark of a
// success. The table covers searches; restores follow, since they need a hit first.
TEST(TemporalSearchWindow, FooterKinds) {
    const Error boom{kTessaruneErrorDomain, 1099, "The helper is not reachable.", {}, {}, {}};
    struct Case {
        const char* name;
        std::function<void(PaletteRig&)> arrange;
        QString symbol;  // empty: the legend
        QString text;
    };
    const std::vector<Case> cases = {
        {"no status: the legend", [](PaletteRig&) {}, {}, {}},
        {"a failed search warns, never checks",
         [&](PaletteRig& r) {
             // The rig has already scripted an answer for this query, and emplace() would leave
             // that one in place.
             r.helper.searches.insert_or_assign("report", Result<SortedSearchResult>(boom));
         },
         "exclamationmark.triangle", "Search failed. Data: The helper is not reachable."},
        {"matches held back",
         [](PaletteRig& r) { r.helper.searches.insert_or_assign("report", Result<SortedSearchResult>(SortedSearchResult{{entry("/report")}, true})); },
         "exclamationmark.triangle", "Showing top matches; refine the search for complete results."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig per case, so that no status or query is carried over from the one before.
        PaletteRig rig;
        c.arrange(rig);
        rig.search("report");
        EXPECT_EQ(rig.window.legend()->isVisibleTo(&rig.window), c.symbol.isEmpty());
        if (c.symbol.isEmpty()) continue;
        EXPECT_EQ(rig.window.footerIcon()->property("symbol").toString(), c.symbol);
        EXPECT_EQ(rig.window.footerText()->text(), c.text);
    }
    // A restore that failed is no success either; one that worked is.
    PaletteRig rig;
    // Answers are used in order: the first restore fails to start, the second becomes job J2,
    // which ends well. The same call below thus shows the warning and then the check mark.
    rig.restores.starts = {Result<std::string>(boom), std::string("J2")};
    rig.restores.statuses = {jobStatus("J2", RestoreJobStatus::Phase::done)};
    rig.search("report");
    TemporalHit hit = rig.window.model().hits()[0];
    hit.versions = FileVersionsPayload{{}, true, {FileVersion{}}};
    // The version names the snapshot that serves it, which gives the restore something to copy
    // from.
    hit.versions->versions[0].servingSnapshotXID = 42;
    rig.window.model().restoreCopy(hit);
    pump();
    EXPECT_EQ(rig.window.footerIcon()->property("symbol").toString(), "exclamationmark.triangle");
    rig.window.model().restoreCopy(hit);
    pump();
    EXPECT_EQ(rig.window.footerIcon()->property("symbol").toString(), "checkmark.circle.fill");
    EXPECT_EQ(rig.window.footerText()->text(), "Restored a copy of " + QString::fromStdString(lastPathComponent(hit.item.path)));
}

TEST(TemporalSearchWindow, HidingStopsTheSearchAndClosesThePreview) {
    PaletteRig rig;
    rig.window.show();
    QTest::keyClicks(rig.window.field(), "report");
    rig.clock.advance(250ms);
    pump();
    // The request is left unanswered on purpose: the search must still be running when the palette
    // closes. PaletteRig::search() would have answered it.
    ASSERT_FALSE(rig.helper.pending.empty());
    // The token is kept apart from the queue, so it can be examined after the palette has dropped
    // its search.
    const auto token = rig.helper.pending.front().token;
    rig.window.model().quickLook(rig.deletedHitInSnapshot7());
    pump();
    ASSERT_TRUE(rig.window.previewSheet());
    EXPECT_EQ(rig.window.previewSheet()->preview()->path(), "/media/snap-7/old/report.pdf");
    // The preview holds the snapshot's mount through one lease, the one that closing must return.
    EXPECT_EQ(rig.leases.leaseCount(), 1u);

    rig.window.close();
    pump();
    EXPECT_TRUE(token->isCancelled());
    // The sheet deletes itself on closing, and the pump lets that happen, so the window's pointer
    // has turned null.
    EXPECT_FALSE(rig.window.previewSheet());
    EXPECT_EQ(rig.leases.leaseCount(), 0u);
}

TEST(TemporalSearchWindow, HiddenByTheSystemKeepsTheSearchAndItsMounts) {
    PaletteRig rig;
    rig.search("report");
    rig.window.model().quickLook(rig.deletedHitInSnapshot7());
    pump();
    // Remembered so that the check below can tell a palette that carried on from one that was
    // ended and begun again under a new holder.
    const std::string holder = rig.window.model().mountHolder();
    // Minimised or moved to another workspace: the window system hides it.
    QHideEvent minimised;
    // An event's spontaneous flag is not open to ordinary callers; this Qt Test helper can set it.
    // It is what separates a hide by the window system from one by the application.
    QSpontaneKeyEvent::setSpontaneous(&minimised);
    qApp->notify(&rig.window, &minimised);  // sendEvent would clear the flag
    pump();
    EXPECT_EQ(rig.window.field()->text(), "report");
    // Three hits on each of two volumes, the same six as before the hide.
    EXPECT_EQ(rig.window.model().hits().size(), 6u);
    EXPECT_EQ(rig.window.model().mountHolder(), holder);
    EXPECT_EQ(rig.leases.leaseCount(), 1u);
    EXPECT_TRUE(rig.window.previewSheet());
    // The user's close still ends it.
    rig.window.close();
    pump();
    EXPECT_EQ(rig.leases.leaseCount(), 0u);
    EXPECT_TRUE(rig.window.field()->text().isEmpty());
}

// Takes the pictures in the order a user would meet the states, with one window throughout.
TEST(TemporalSearchScreenshots, EmptyResultsFailureAndPreview) {
    PaletteRig rig;
    // The platform is known once the application exists, which the rig has seen to, so the check
    // comes after it.
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "screenshots are taken under Xvfb";
    rig.window.show();
    shoot(rig.window, "temporal-search-empty.png");
    rig.search("report");
    auto* row = rig.window.rowAt(1);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(row, &enter);
    shoot(rig.window, "temporal-search-results.png");
    // Hiding empties the field, so the next search types "report" afresh instead of adding to the
    // old text.
    rig.window.hide();
    rig.helper.searches.insert_or_assign("report", Result<SortedSearchResult>(Error{kTessaruneErrorDomain, 1099, "The helper is not reachable.", {}, {}, {}}));
    rig.search("report");
    shoot(rig.window, "temporal-search-failure.png");
    // A failed search can leave no hits, in which case the preview is given a hit made for a file
    // on the volume mounted at "/".
    rig.window.model().quickLook(rig.window.model().hits().empty() ? TemporalHit{rig.known[0], entry("/etc/hostname"), {}}
                                                                   : rig.window.model().hits()[0]);
    pump();
    if (auto* sheet = rig.window.previewSheet()) {
        // The preview is filled in real time, not by the fake clock, so this waits for its content
        // before the picture is taken.
        QTest::qWait(300);
        shoot(*sheet, "temporal-search-quick-look.png");
    }
}

}  // namespace
}  // namespace tr::app::testing
