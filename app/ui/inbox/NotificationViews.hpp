// The views of the inbox: the notifications window (a list on a model, not
// a widget per row), the toolbar bell, the tray panel's short list and the
// tray icon's red dot. Every change goes through the store, whose signals
// redraw them all. Titles and messages are plain text everywhere: a file
// name that looks like HTML is never drawn as rich text.
#pragma once

#include <QAbstractListModel>
#include <QIcon>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "app/core/inbox/NotificationStore.hpp"

class QLabel;
class QListView;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace tr::app {

// The rows the window lists: all, or the unread ones, in the store's order.
class NotificationListModel final : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { IdRole = Qt::UserRole + 1, MessageRole, TimeRole, UnreadRole, CategoryRole };
    NotificationListModel(NotificationStore& inbox, std::function<Date()> now, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    void setUnreadOnly(bool unreadOnly);
    const AppNotification& at(int row) const { return rows_[static_cast<size_t>(row)]; }
    int rowOf(const std::string& id) const;

private:
    void refresh();
    NotificationStore& inbox_;
    std::function<Date()> now_;
    bool unreadOnly_ = false;
    std::vector<AppNotification> rows_;
};

class NotificationsWindow final : public QWidget {
    Q_OBJECT
public:
    // `open` hands a notice's link on (own-scheme links to the dispatcher).
    NotificationsWindow(NotificationStore& inbox, std::function<Date()> now,
                        std::function<void(const std::string& link)> open, QWidget* parent = nullptr);

    void setUnreadOnly(bool unreadOnly);
    void select(const std::optional<std::string>& id);
    const std::optional<std::string>& selection() const { return selection_; }
    // Deletes through the row's menu: clears the selection first when it is this row.
    void deleteRow(const std::string& id);

private:
    void showState();
    void showDetail();
    NotificationStore& inbox_;
    std::function<Date()> now_;
    std::function<void(const std::string&)> open_;
    NotificationListModel* model_;
    std::optional<std::string> selection_;
    bool showingState_ = false;  // the list's selection is being set from `selection_`
    bool unreadOnly_ = false;
    QToolButton* all_;
    QToolButton* unread_;
    QToolButton* markAll_;
    QToolButton* clearAll_;
    QStackedWidget* listStack_;
    QListView* list_;
    QLabel* emptyTitle_;
    QLabel* emptyText_;
    QStackedWidget* detailStack_;
    QScrollArea* scroll_;
    QWidget* detail_ = nullptr;
    QVBoxLayout* detailLayout_ = nullptr;
};

// The toolbar's bell: "bell" or "bell.badge.fill", red while a critical
// notice is unread, and a count badge painted over its corner.
class NotificationBell final : public QToolButton {
    Q_OBJECT
public:
    NotificationBell(NotificationStore& inbox, std::function<void()> openWindow, QWidget* parent = nullptr);
    QString badgeText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();
    NotificationStore& inbox_;
};

// At most three unread notices, critical first, and a line counting the rest.
class MenuBarNotifications final : public QWidget {
    Q_OBJECT
public:
    MenuBarNotifications(NotificationStore& inbox, std::function<void()> openWindow, QWidget* parent = nullptr);

private:
    void refresh();
    NotificationStore& inbox_;
    std::function<void()> openWindow_;
    QVBoxLayout* layout_;
};

// The tray icon with a red dot while a critical notice is unread; the icon's
// own pixels drawn white on a dark panel, black on a light one.
QIcon badgedIcon(const QIcon& icon, bool hasCritical, bool dark);
// "Dark": the palette's window colour is darker than mid grey.
bool paletteIsDark();

QColor categoryTint(NotificationCategory category, const QWidget* widget);
// The category's symbol drawn in the category's tint, `size` pixels square.
QPixmap notificationSymbol(NotificationCategory category, int size, const QWidget* widget);
// The icon's own pixels in `ink`, its alpha kept.
QPixmap inkedPixmap(const QIcon& icon, const QSize& size, qreal ratio, const QColor& ink);

}  // namespace tr::app
