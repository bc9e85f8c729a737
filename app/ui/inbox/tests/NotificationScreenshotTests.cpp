// What users see of the inbox, saved as screenshots; run under Xvfb.
#include <QApplication>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

#include "app/core/extension/FinderSnapshotRequests.hpp"
#include "app/core/extension/tests/FakeFinderEndpoint.hpp"
#include "app/ui/widgets/SharedViews.hpp"
#include "app/ui/inbox/EmailSettingsPane.hpp"
#include "app/ui/inbox/NotificationViews.hpp"
#include "app/core/inbox/tests/ScriptedEmailEndpoint.hpp"
#include <QLineEdit>
#include <QPushButton>
#include "app/ui/inbox/tests/NotificationViewRig.hpp"
#include "app/ui/tests/Screenshots.hpp"

namespace tr::app {
namespace {

using testing::notice;
using testing::ViewRig;

// Called first in each test, because pixmaps and widgets need the application object.
QApplication& application() { return testing::inboxViewApplication(); }

// ---- What users see, under Xvfb.

TEST(NotificationScreenshots, WindowBellTrayAndIcon) {
    application();
    // The shared setup falls back to the offscreen platform when none is chosen, so a run without
    // Xvfb stops here instead of saving offscreen pictures.
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "screenshots are taken under Xvfb";
    ViewRig rig;
    {
        // The link handler may stay empty because no link is opened in these shots.
        NotificationsWindow window(*rig.store, rig.clockNow(), {});
        window.resize(820, 520);
        shoot(window, "notifications-empty.png");
    }
    // Posted first, so it is the oldest notice. Its message holds a blank line, quotes, an
    // ampersand and an anchor tag, all of which must appear as typed.
    auto p = notice("Low free space on Data", "low", NotificationImportance::critical);
    p.category = NotificationCategory::lowSpace;
    p.message = "Only 4.2 GB is free on \"Data\" (2 %). Snapshots may be pruned to make room.\n\nA file named "
                "<a href=\"file:///etc/passwd\">click me</a> & co is shown as typed.";
    p.volumeName = "Data";
    p.deepLink = "tessarune://volume?uuid=ABC";
    auto critical = rig.store->postNotice(p).id;
    // One hour here and half a day after each later notice spread the times shown: at the shots
    // the critical notice is 1 + 4 × 12 = 49 hours old, the others 48, 36, 24 and 12.
    rig.advance(3600);
    for (int i = 0; i < 4; ++i) {
        auto n = notice("Snapshots pruned on Data " + std::to_string(i));
        n.category = i % 2 ? NotificationCategory::prune : NotificationCategory::success;
        n.message = "3 snapshots older than 30 days were removed; 12 remain. A long line that goes on to show how "
                    "the list cuts the message after two lines rather than growing the row.";
        rig.store->post(n);
        rig.advance(86400 / 2);
    }
    // The first item is the newest notice; reading it gives the list both read and unread rows.
    rig.store->markRead(rig.store->items()[0].id, true);
    {
        NotificationsWindow window(*rig.store, rig.clockNow(), {});
        window.resize(820, 520);
        window.select(critical);
        // Marking the selected notice unread leaves it unread. Only leaving the row and selecting
        // it again reads it, so the first shot has it read, and the unread-only shot is left with
        // three rows.
        rig.store->markRead(critical, false);
        window.select(std::nullopt);
        window.select(critical);
        shoot(window, "notifications-selected-critical.png");
        window.setUnreadOnly(true);
        shoot(window, "notifications-unread-only.png");
    }
    rig.store->markRead(critical, false);
    // With these two unread again all five count, so the tray list shows three rows and a line for
    // the other two.
    rig.store->markRead(rig.store->items()[0].id, false);
    {
        MenuBarNotifications list(*rig.store, {});
        list.resize(300, list.sizeHint().height());
        shoot(list, "tray-list-5.png");
    }
    // No badge, a plain count, and a count past the badge's limit of 99. The first notice is
    // critical, so the bell is red in the last two.
    for (int count : {0, 1, 120}) {
        ViewRig bells;
        for (int i = 0; i < count; ++i) bells.add("n", i == 0 ? NotificationImportance::critical
                                                              : NotificationImportance::normal);
        // The host is larger than the bell, so the shot has a margin around the badge in its
        // corner.
        QWidget host;
        host.resize(60, 40);
        auto* bell = new NotificationBell(*bells.store, {}, &host);
        bell->move(12, 6);
        shoot(host, "bell-" + std::to_string(count) + ".png");
    }
    QPixmap base = symbolIcon("square.3.layers.3d").pixmap(64, 64);
    for (bool dark : {false, true}) {
        QPixmap canvas(96, 96);
        // The canvas has to match the `dark` flag, as the icon is inked white for a dark panel and
        // black for a light one.
        canvas.fill(dark ? QColor(40, 40, 40) : QColor(235, 235, 235));
        QPainter p(&canvas);
        p.drawPixmap(16, 16, badgedIcon(QIcon(base), true, dark).pixmap(64, 64));
        // Painting has to end before the pixmap is saved.
        p.end();
        EXPECT_TRUE(canvas.save(QString::fromStdString(artifactPath(dark ? "tray-icon-dark.png" : "tray-icon-light.png"))));
    }
}

// A file manager's snapshot request the helper refused, as the user finds it.
TEST(NotificationScreenshots, SnapshotsFailedFromTheFileManager) {
    application();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "screenshots are taken under Xvfb";
    ViewRig rig;
    testing::FakeFinderEndpoint endpoint;
    endpoint.refusal = TessaruneError::make(
        TessaruneErrorCode::insufficientPrivileges,
        "This operation changes snapshots, volumes or settings, which only an administrator may do. Run it as root or "
        "a member of the \"sudo\" group.");
    volumes::APFSVolume data;
    data.id = "DATA";
    data.name = "Data";
    data.mountPath = "/srv/data";
    data.fileSystemKind = "btrfs";
    FinderSnapshotRequests requests{{endpoint, *rig.store, [data] { return std::vector<volumes::APFSVolume>{data}; },
                                     [](std::function<void(bool)> answer) { answer(true); },
                                     [](const std::string&) {}}};
    // Two failures by different paths: a batch rejected outright, then two minutes later a request
    // the endpoint refuses. The later one is item 0, which the window selects.
    requests.rejectInvalidBatch();
    rig.advance(120);
    requests.handle({"snapshot", "/srv/data/report.txt", std::nullopt, {"/srv/data/report.txt"}});
    ASSERT_EQ(rig.store->items().size(), 2u);
    NotificationsWindow window(*rig.store, rig.clockNow(), {});
    window.resize(820, 520);
    window.select(rig.store->items()[0].id);
    shoot(window, "notifications-snapshots-failed.png");
}

// The e-mail pane loaded, after a refused save, and after a test.
TEST(NotificationScreenshots, EmailSettingsPane) {
    application();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "screenshots are taken under Xvfb";
    runtime::FakeClock clock;
    testing::ScriptedEmailEndpoint helper;
    helper.stored = testing::mailSettings();
    // Set before the pane loads, so that its first shot has a last delivery to show.
    helper.stored.delivery.lastSentAt = Date::fromUnix(1796000000);
    EmailSettingsModel model(helper, clock);
    EmailSettingsPane pane(model);
    pane.resize(560, 620);
    shoot(pane, "email-settings-loaded.png");
    helper.setFailures = {testing::kMailRefused};
    pane.hostEdit()->setText("mail.example.test");
    clock.advance(std::chrono::milliseconds(700));
    testing::pump();
    shoot(pane, "email-settings-save-error.png");
    // Only one refusal was queued and the save above used it up, so this click is not refused.
    pane.testButton()->click();
    testing::pump();
    shoot(pane, "email-settings-after-test.png");
}

}  // namespace
}  // namespace tr::app
