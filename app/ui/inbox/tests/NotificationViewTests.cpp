// The inbox's views as widgets, offscreen, over a store on a temporary
// folder.
#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QListView>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "app/ui/inbox/tests/NotificationViewRig.hpp"
#include "app/ui/widgets/SharedViews.hpp"
#include "app/ui/inbox/NotificationViews.hpp"
#include "app/ui/tests/GuiTestSupport.hpp"

namespace tr::app {
namespace {

using testing::notice;
using testing::ViewRig;

QApplication& application() { return testing::inboxViewApplication(); }

// Finds a descendant of any depth by object name, or null. Tests look labels up again after a
// change instead of keeping the pointer, since a view may have rebuilt them.
template <class W>
W* named(QWidget& in, const char* name) {
    return in.findChild<W*>(name);
}

// Matches the start of the text, so "Unread (" finds the filter button whatever its count. Returns
// null when nothing matches, and callers use the result unchecked.
QToolButton* button(QWidget& w, const QString& text) {
    for (auto* b : w.findChildren<QToolButton*>())
        if (b->text() == text || b->text().startsWith(text)) return b;
    return nullptr;
}

// Asks isHidden() because most of these windows are never shown, and isVisible() is false for
// every child of such a window. A button that does not exist counts as not visible too.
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
    // The store still holds this notice, now read. The unread filter therefore shows an empty list
    // with its own title, while Clear All stays enabled because there is something to clear.
    rig.store->markRead(id, true);
    window.setUnreadOnly(true);
    EXPECT_EQ(named<QLabel>(window, "emptyTitle")->text(), "No Unread Notifications");
    EXPECT_TRUE(button(window, "Clear All")->isEnabled());
}

TEST(NotificationsWindow, SelectingReadsAndTheDetailFollowsTheSelection) {
    ViewRig rig;
    NotificationsWindow window(*rig.store, rig.clockNow(), {});
    auto a = rig.add("Q&A");
    auto b = rig.add("<b>not bold</b> & more", NotificationImportance::critical, "tessarune://volume?uuid=X");
    // Filtering comes before selecting, so that reading `b` removes its own row from the list
    // while it is selected.
    window.setUnreadOnly(true);
    window.select(b);
    EXPECT_TRUE(rig.store->find(b)->isRead);
    // The row leaves the unread list; the detail still shows it, as plain text.
    auto* list = window.findChild<QListView*>("notificationList")->model();
    EXPECT_EQ(list->rowCount(), 1);
    // Its tooltip shows the title as typed too.
    EXPECT_EQ(shownTooltip(list->index(0, 0).data(Qt::ToolTipRole).toString()), "Q&A");
    auto* title = named<QLabel>(window, "detailTitle");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->text(), "<b>not bold</b> & more");
    EXPECT_EQ(title->textFormat(), Qt::PlainText);
    EXPECT_TRUE(named<QLabel>(window, "importantBadge"));
    EXPECT_TRUE(visibleButton(window, "openLink"));
    // Unread again while selected stays unread.
    window.findChild<QPushButton*>("toggleRead")->click();
    EXPECT_FALSE(rig.store->find(b)->isRead);
    // Reading happens when the selection arrives at a row, not while it rests there. The selection
    // has to go to `a` and come back before `b` is read again.
    window.select(a);
    window.select(b);
    EXPECT_TRUE(rig.store->find(b)->isRead);
    // Deleting another row keeps the selection; deleting the selected one clears it.
    window.deleteRow(a);
    EXPECT_EQ(window.selection(), b);
    window.deleteRow(b);
    EXPECT_EQ(window.selection(), std::nullopt);
}

TEST(NotificationsWindow, ArrowKeysMoveTheSelectionAndTheDetailFollows) {
    ViewRig rig;
    NotificationsWindow window(*rig.store, rig.clockNow(), {});
    rig.add("older");
    rig.add("middle");
    auto newest = rig.add("newest");
    // The window is shown here, unlike in the neighbouring tests, because the list has to take
    // focus and handle real key presses.
    window.show();
    auto* list = window.findChild<QListView*>("notificationList");
    list->setFocus();
    // The focus alone reads nothing.
    EXPECT_EQ(rig.store->unreadCount(), 3);
    window.select(newest);
    ASSERT_EQ(list->currentIndex().row(), 0);
    // Rows run from newest to oldest, so Down goes from row 0, "newest", to row 1, "middle".
    QTest::keyClick(list, Qt::Key_Down);
    ASSERT_TRUE(window.selection());
    const auto middle = rig.store->find(*window.selection());
    ASSERT_TRUE(middle);
    EXPECT_EQ(middle->title, "middle");
    EXPECT_TRUE(middle->isRead);
    EXPECT_EQ(named<QLabel>(window, "detailTitle")->text(), "middle");
    QTest::keyClick(list, Qt::Key_Up);
    EXPECT_EQ(window.selection(), newest);
    EXPECT_EQ(named<QLabel>(window, "detailTitle")->text(), "newest");
    // Selecting read "newest" and "middle"; only "older", which was never reached, is left of the
    // three.
    EXPECT_EQ(rig.store->unreadCount(), 1);
}

TEST(NotificationsWindow, OpenOnlyForALinkThatParsesAndClearAllEmptiesAtOnce) {
    ViewRig rig;
    std::vector<std::string> opened;
    NotificationsWindow window(*rig.store, rig.clockNow(), [&](const std::string& l) { opened.push_back(l); });
    auto none = rig.add("no link");
    // A link that is present but does not parse must be treated like no link at all: the button
    // stays hidden.
    auto bad = rig.add("bad link", NotificationImportance::normal, "not a url");
    auto good = rig.add("good", NotificationImportance::normal, "tessarune://volume?uuid=X");
    window.select(none);
    EXPECT_FALSE(visibleButton(window, "openLink"));
    window.select(bad);
    EXPECT_FALSE(visibleButton(window, "openLink"));
    window.select(good);
    window.findChild<QPushButton*>("openLink")->click();
    EXPECT_EQ(opened, std::vector<std::string>{"tessarune://volume?uuid=X"});
    // One click empties the store, with no question asked in between, and the selection goes with
    // it.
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
    // The badge stops at 99 while the tooltip keeps the full number: 120 unread gives "99" on the
    // bell and "120 unread notifications" in the tooltip.
    const Case cases[] = {{0, "Notifications", ""}, {1, "1 unread notification", "1"},
                          {2, "2 unread notifications", "2"}, {120, "120 unread notifications", "99"}};
    for (const auto& c : cases) {
        ViewRig rig;
        // These notices exist before the bell does, so its constructor has to read the store for
        // itself.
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
    // Here the bell exists first, so the change can reach it only through the store's signals.
    rig.add("c", NotificationImportance::critical);
    EXPECT_TRUE(bell.property("critical").toBool());
}

TEST(MenuBarNotifications, ThreeRowsCriticalFirstAndALineForTheRest) {
    ViewRig rig;
    int opened = 0;
    MenuBarNotifications list(*rig.store, [&] { ++opened; });
    // With nothing unread the whole list hides itself.
    EXPECT_TRUE(list.isHidden());
    // The critical notice is added first and so is the oldest. Being in the first row below shows
    // that importance outranks age.
    auto critical = rig.add("critical & co", NotificationImportance::critical);
    for (int i = 0; i < 4; ++i) rig.add("n" + std::to_string(i));
    auto rows = list.findChildren<QPushButton*>("recentNotice");
    auto* more = list.findChild<QPushButton*>("moreNotices");
    // Five are unread: three rows, and 5 - 3 = 2 for the line below them.
    ASSERT_EQ(rows.size(), 3);
    ASSERT_TRUE(more);
    EXPECT_EQ(more->text(), QString::fromUtf8("2 more\u2026"));
    EXPECT_EQ(shownTooltip(rows[0]->toolTip()), "critical & co");
    // A click both opens the window and reads the notice, which leaves four unread: three rows and
    // "1 more".
    rows[0]->click();
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(rig.store->find(critical)->isRead);
    // Replaced rows are deleted later, through the event loop. Without this the lookup could still
    // find the old line with its old count.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(list.findChild<QPushButton*>("moreNotices")->text(), QString::fromUtf8("1 more\u2026"));
    rig.store->markRead(rig.store->items()[0].id, true);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(list.findChildren<QPushButton*>("recentNotice").size(), 3);
    // Three unread notices fit exactly, so the line for the rest has to be gone, not say "0 more".
    EXPECT_EQ(list.findChild<QPushButton*>("moreNotices"), nullptr);
}

// Whether `area` of `image` holds ink, and all of it is `tint`.
bool inkedIn(const QImage& image, const QRect& area, const QColor& tint) {
    int inked = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Partly transparent pixels are the smoothed edges, whose colour is rounded when
            // blended, so only opaque pixels are compared.
            if (c.alpha() < 255) continue;
            if (c.rgb() != tint.rgb()) return false;
            ++inked;
        }
    // An area without a single opaque pixel fails, so a blank symbol cannot pass.
    return inked > 0;
}

// The list row, the detail and the tray list draw a category's symbol in
// that category's tint.
TEST(NotificationsWindow, CategorySymbolsTakeTheCategorysTint) {
    const NotificationCategory cases[] = {NotificationCategory::failure, NotificationCategory::storageAdvice,
                                          NotificationCategory::success, NotificationCategory::info};
    for (auto category : cases) {
        SCOPED_TRACE(rawValue(category));
        ViewRig rig;
        auto p = notice("tinted", {}, NotificationImportance::normal);
        p.category = category;
        const auto id = rig.store->postNotice(p).id;
        // Both views are built while the notice is unread, as the tray list shows unread notices
        // only.
        NotificationsWindow window(*rig.store, rig.clockNow(), {});
        MenuBarNotifications tray(*rig.store, {});
        window.resize(820, 520);
        window.show();
        const QColor tint = categoryTint(category, &window);
        auto* list = window.findChild<QListView*>("notificationList");
        ASSERT_TRUE(list);
        const QRect row = list->visualRect(list->model()->index(0, 0));
        const QImage rows = list->viewport()->grab().toImage();
        // The grab is opaque: count the symbol's pixels in the tint instead.
        int tinted = 0;
        // Looks at a patch of 16 by 16 pixels near the row's left end. Ten exact matches out of
        // 256 are enough, because edge pixels blend into the background.
        for (int y = row.top() + 5; y < row.top() + 21; ++y)
            for (int x = row.left() + 23; x < row.left() + 39; ++x) tinted += rows.pixelColor(x, y).rgb() == tint.rgb();
        EXPECT_GE(tinted, 10);
        // Before the selection reads the notice and the tray list drops it.
        auto* small = tray.findChild<QLabel*>("categorySymbol");
        ASSERT_TRUE(small);
        const QImage image = small->pixmap().toImage();
        // This pixmap keeps its own transparency, so the stricter check can cover all of it.
        EXPECT_TRUE(inkedIn(image, image.rect(), categoryTint(category, &tray)));
        window.select(id);
        auto* detail = window.findChild<QLabel*>("categorySymbol");
        ASSERT_TRUE(detail);
        const QImage big = detail->pixmap().toImage();
        EXPECT_TRUE(inkedIn(big, big.rect(), tint));
    }
}

TEST(MenuBarIcon, ARedDotAndTheIconInkOnlyWithACriticalNotice) {
    application();
    QPixmap square(32, 32);
    square.fill(Qt::transparent);
    {
        QPainter p(&square);
        // The square covers x 4 to 23 and y 8 to 27, which leaves the top right corner free for
        // the dot.
        p.fillRect(4, 8, 20, 20, QColor(90, 90, 90));
    }
    const QIcon icon(square);
    // Without a critical notice the very same icon comes back, not a redrawn copy: the cache keys
    // are equal.
    EXPECT_EQ(badgedIcon(icon, false, false).cacheKey(), icon.cacheKey());
    for (bool dark : {false, true}) {
        const QImage img = badgedIcon(icon, true, dark).pixmap(32, 32).toImage();
        // This point lies inside the grey square, so the grey must have turned wholly white or
        // black.
        EXPECT_EQ(img.pixelColor(10, 20), dark ? QColor(Qt::white) : QColor(Qt::black));
        // This point lies to the right of the square, so any colour here comes from the dot.
        EXPECT_EQ(img.pixelColor(28, 3).red(), 0xd7);
        EXPECT_EQ(img.pixelColor(1, 1).alpha(), 0);  // outside the icon stays clear
    }
}

}  // namespace
}  // namespace tr::app
