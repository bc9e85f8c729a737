// The inbox's views as widgets, offscreen, over a store on a temporary
// folder; the screenshot cases run under Xvfb only.
#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QListView>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "app/core/inbox/tests/InboxRig.hpp"
#include "app/ui/VolumeViews.hpp"
#include "app/ui/inbox/NotificationViews.hpp"
#include "app/ui/tests/GuiTestSupport.hpp"

namespace tr::app {
namespace {

using testing::InboxRig;
using testing::notice;

QApplication& application() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    return guiApplication();
}

bool underX() { return QGuiApplication::platformName() == "xcb"; }

struct ViewRig : InboxRig {
    ViewRig() {
        application();
        open();
    }
    std::function<Date()> clockNow() {
        return [this] { return now(); };
    }
    std::string add(const std::string& title, NotificationImportance importance = NotificationImportance::normal,
                    std::optional<std::string> link = {}) {
        auto p = notice(title, {}, importance);
        p.deepLink = std::move(link);
        auto id = store->postNotice(p).id;
        advance(60);
        return id;
    }
};

template <class W>
W* named(QWidget& in, const char* name) {
    return in.findChild<W*>(name);
}

QToolButton* button(QWidget& w, const QString& text) {
    for (auto* b : w.findChildren<QToolButton*>())
        if (b->text() == text || b->text().startsWith(text)) return b;
    return nullptr;
}

bool visibleButton(QWidget& w, const char* name) {
    auto* b = w.findChild<QPushButton*>(name);
    return b && !b->isHidden();
}

TEST(NotificationsWindow, EmptyAndUnreadOnlyStates) {
    ViewRig rig;
    NotificationsWindow window(*rig.store, rig.clockNow(), {});
    EXPECT_EQ(named<QLabel>(window, "emptyTitle")->text(), "No Notifications");
    EXPECT_FALSE(button(window, "Mark All Read")->isEnabled());
    EXPECT_FALSE(button(window, "Clear All")->isEnabled());
    EXPECT_EQ(button(window, "Unread (")->text(), "Unread (0)");
    auto id = rig.add("read one");
    EXPECT_EQ(button(window, "Unread (")->text(), "Unread (1)");
    rig.store->markRead(id, true);
    window.setUnreadOnly(true);
    EXPECT_EQ(named<QLabel>(window, "emptyTitle")->text(), "No Unread Notifications");
    EXPECT_TRUE(button(window, "Clear All")->isEnabled());
}

TEST(NotificationsWindow, SelectingReadsAndTheDetailFollowsTheSelection) {
    ViewRig rig;
    NotificationsWindow window(*rig.store, rig.clockNow(), {});
    auto a = rig.add("a");
    auto b = rig.add("<b>not bold</b> & more", NotificationImportance::critical, "tessarune://volume?uuid=X");
    window.setUnreadOnly(true);
    window.select(b);
    EXPECT_TRUE(rig.store->find(b)->isRead);
    // The row leaves the unread list; the detail still shows it, as plain text.
    EXPECT_EQ(window.findChild<QListView*>("notificationList")->model()->rowCount(), 1);
    auto* title = named<QLabel>(window, "detailTitle");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->text(), "<b>not bold</b> & more");
    EXPECT_EQ(title->textFormat(), Qt::PlainText);
    EXPECT_TRUE(named<QLabel>(window, "importantBadge"));
    EXPECT_TRUE(visibleButton(window, "openLink"));
    // Unread again while selected stays unread.
    window.findChild<QPushButton*>("toggleRead")->click();
    EXPECT_FALSE(rig.store->find(b)->isRead);
    window.select(a);
    window.select(b);
    EXPECT_TRUE(rig.store->find(b)->isRead);
    // Deleting another row keeps the selection; deleting the selected one clears it.
    window.deleteRow(a);
    EXPECT_EQ(window.selection(), b);
    window.deleteRow(b);
    EXPECT_EQ(window.selection(), std::nullopt);
}

TEST(NotificationsWindow, OpenOnlyForALinkThatParsesAndClearAllEmptiesAtOnce) {
    ViewRig rig;
    std::vector<std::string> opened;
    NotificationsWindow window(*rig.store, rig.clockNow(), [&](const std::string& l) { opened.push_back(l); });
    auto none = rig.add("no link");
    auto bad = rig.add("bad link", NotificationImportance::normal, "not a url");
    auto good = rig.add("good", NotificationImportance::normal, "tessarune://volume?uuid=X");
    window.select(none);
    EXPECT_FALSE(visibleButton(window, "openLink"));
    window.select(bad);
    EXPECT_FALSE(visibleButton(window, "openLink"));
    window.select(good);
    window.findChild<QPushButton*>("openLink")->click();
    EXPECT_EQ(opened, std::vector<std::string>{"tessarune://volume?uuid=X"});
    button(window, "Clear All")->click();
    EXPECT_TRUE(rig.store->items().empty());
    EXPECT_EQ(window.selection(), std::nullopt);
    EXPECT_EQ(named<QLabel>(window, "emptyTitle")->text(), "No Notifications");
}

TEST(NotificationBell, CountTooltipAndBadge) {
    struct Case {
        int unread;
        QString tooltip, badge;
    };
    const Case cases[] = {{0, "Notifications", ""}, {1, "1 unread notification", "1"},
                          {2, "2 unread notifications", "2"}, {120, "120 unread notifications", "99"}};
    for (const auto& c : cases) {
        ViewRig rig;
        for (int i = 0; i < c.unread; ++i) rig.add("n");
        int opened = 0;
        NotificationBell bell(*rig.store, [&] { ++opened; });
        EXPECT_EQ(bell.toolTip(), c.tooltip);
        EXPECT_EQ(bell.badgeText(), c.badge);
        EXPECT_FALSE(bell.property("critical").toBool());
        bell.click();
        EXPECT_EQ(opened, 1);
    }
    ViewRig rig;
    NotificationBell bell(*rig.store, {});
    rig.add("c", NotificationImportance::critical);
    EXPECT_TRUE(bell.property("critical").toBool());
}

TEST(MenuBarNotifications, ThreeRowsCriticalFirstAndALineForTheRest) {
    ViewRig rig;
    int opened = 0;
    MenuBarNotifications list(*rig.store, [&] { ++opened; });
    EXPECT_TRUE(list.isHidden());
    auto critical = rig.add("critical", NotificationImportance::critical);
    for (int i = 0; i < 4; ++i) rig.add("n" + std::to_string(i));
    auto rows = list.findChildren<QPushButton*>("recentNotice");
    auto* more = list.findChild<QPushButton*>("moreNotices");
    ASSERT_EQ(rows.size(), 3);
    ASSERT_TRUE(more);
    EXPECT_EQ(more->text(), QString::fromUtf8("2 more\u2026"));
    EXPECT_EQ(rows[0]->toolTip(), "critical");
    rows[0]->click();
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(rig.store->find(critical)->isRead);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(list.findChild<QPushButton*>("moreNotices")->text(), QString::fromUtf8("1 more\u2026"));
    rig.store->markRead(rig.store->items()[0].id, true);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(list.findChildren<QPushButton*>("recentNotice").size(), 3);
    EXPECT_EQ(list.findChild<QPushButton*>("moreNotices"), nullptr);
}

TEST(MenuBarIcon, ARedDotAndTheIconInkOnlyWithACriticalNotice) {
    application();
    QPixmap square(32, 32);
    square.fill(Qt::transparent);
    {
        QPainter p(&square);
        p.fillRect(4, 8, 20, 20, QColor(90, 90, 90));
    }
    const QIcon icon(square);
    EXPECT_EQ(badgedIcon(icon, false, false).cacheKey(), icon.cacheKey());
    for (bool dark : {false, true}) {
        const QImage img = badgedIcon(icon, true, dark).pixmap(32, 32).toImage();
        EXPECT_EQ(img.pixelColor(10, 20), dark ? QColor(Qt::white) : QColor(Qt::black));
        EXPECT_EQ(img.pixelColor(28, 3).red(), 0xd7);
        EXPECT_EQ(img.pixelColor(1, 1).alpha(), 0);  // outside the icon stays clear
    }
}

// ---- What users see, under Xvfb.

void shoot(QWidget& w, const std::string& name) {
    w.show();
    QTest::qWaitForWindowExposed(&w);
    QApplication::processEvents();
    EXPECT_TRUE(w.grab().save(QString::fromStdString(artifactPath(name))));
}

TEST(NotificationScreenshots, WindowBellTrayAndIcon) {
    application();
    if (!underX()) GTEST_SKIP() << "screenshots are taken under Xvfb";
    ViewRig rig;
    {
        NotificationsWindow window(*rig.store, rig.clockNow(), {});
        window.resize(820, 520);
        shoot(window, "notifications-empty.png");
    }
    auto p = notice("Low free space on Data", "low", NotificationImportance::critical);
    p.category = NotificationCategory::lowSpace;
    p.message = "Only 4.2 GB is free on \"Data\" (2 %). Snapshots may be pruned to make room.\n\nA file named "
                "<a href=\"file:///etc/passwd\">click me</a> & co is shown as typed.";
    p.volumeName = "Data";
    p.deepLink = "tessarune://volume?uuid=ABC";
    auto critical = rig.store->postNotice(p).id;
    rig.advance(3600);
    for (int i = 0; i < 4; ++i) {
        auto n = notice("Snapshots pruned on Data " + std::to_string(i));
        n.category = i % 2 ? NotificationCategory::prune : NotificationCategory::success;
        n.message = "3 snapshots older than 30 days were removed; 12 remain. A long line that goes on to show how "
                    "the list cuts the message after two lines rather than growing the row.";
        rig.store->post(n);
        rig.advance(86400 / 2);
    }
    rig.store->markRead(rig.store->items()[0].id, true);
    {
        NotificationsWindow window(*rig.store, rig.clockNow(), {});
        window.resize(820, 520);
        window.select(critical);
        rig.store->markRead(critical, false);
        window.select(std::nullopt);
        window.select(critical);
        shoot(window, "notifications-selected-critical.png");
        window.setUnreadOnly(true);
        shoot(window, "notifications-unread-only.png");
    }
    rig.store->markRead(critical, false);
    rig.store->markRead(rig.store->items()[0].id, false);
    {
        MenuBarNotifications list(*rig.store, {});
        list.resize(300, list.sizeHint().height());
        shoot(list, "tray-list-5.png");
    }
    for (int count : {0, 1, 120}) {
        ViewRig bells;
        for (int i = 0; i < count; ++i) bells.add("n", i == 0 ? NotificationImportance::critical
                                                              : NotificationImportance::normal);
        QWidget host;
        host.resize(60, 40);
        auto* bell = new NotificationBell(*bells.store, {}, &host);
        bell->move(12, 6);
        shoot(host, "bell-" + std::to_string(count) + ".png");
    }
    QPixmap base = symbolIcon("square.3.layers.3d").pixmap(64, 64);
    for (bool dark : {false, true}) {
        QPixmap canvas(96, 96);
        canvas.fill(dark ? QColor(40, 40, 40) : QColor(235, 235, 235));
        QPainter p(&canvas);
        p.drawPixmap(16, 16, badgedIcon(QIcon(base), true, dark).pixmap(64, 64));
        p.end();
        EXPECT_TRUE(canvas.save(QString::fromStdString(artifactPath(dark ? "tray-icon-dark.png" : "tray-icon-light.png"))));
    }
}

}  // namespace
}  // namespace tr::app
