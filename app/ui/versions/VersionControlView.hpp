// The version browser as widgets: the tree (or the search results) beside
// the timeline of the selected item, in its own window or in the volume
// detail pane's tab. Everything it shows comes from VersionBrowserModel and
// VersionTimelineModel; the widgets only draw and forward clicks.
#pragma once

#include <QMainWindow>
#include <QStyledItemDelegate>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/versions/VersionBrowserModel.hpp"
#include "app/core/versions/VersionOpenActions.hpp"
#include "app/core/versions/VersionTimelineModel.hpp"
#include "app/ui/versions/VersionControlServices.hpp"
#include "app/ui/widgets/SharedViews.hpp"

class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QProgressBar;
class QSplitter;
class QStackedWidget;
class QToolButton;
class QTreeView;

namespace tr::app {

class VersionTimelinePane;
// Rows of the tree: indentation, disclosure, icon, name, badges, size.
class VersionRowDelegate : public QStyledItemDelegate {
public:
    explicit VersionRowDelegate(VersionBrowserModel& model, QObject* parent = nullptr)
        : QStyledItemDelegate(parent), model_(model) {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    // The disclosure control of a row drawn in `rect` at `depth`.
    static QRect disclosureRect(const QRect& rect, int depth);

private:
    VersionBrowserModel& model_;
};

class VersionControlView : public QWidget {
    Q_OBJECT
public:
    VersionControlView(const VersionControlServices& services, bool embedded, QWidget* parent = nullptr);
    ~VersionControlView() override;

    VersionBrowserModel& browser() { return *browser_; }
    VersionTimelineModel& timeline() { return *timeline_; }
    QTreeView* tree() const { return tree_; }
    QListView* results() const { return results_; }
    VersionTimelinePane* timelinePane() const { return pane_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void buildBrowserColumn(QWidget* column);
    void syncAvailability();
    void syncError();
    void syncSearch();
    void syncSelectionToViews();
    void scrollToTarget();

    VersionControlServices services_;
    const bool embedded_;
    std::unique_ptr<VersionBrowserModel> browser_;
    std::unique_ptr<VersionTimelineModel> timeline_;
    QAbstractListModel* resultsModel_ = nullptr;

    QStackedWidget* pages_ = nullptr;  // split view, unavailable
    QLabel* unavailableTitle_ = nullptr;
    QLabel* unavailableText_ = nullptr;
    QLineEdit* search_ = nullptr;      // embedded only
    QProgressBar* searchSpinner_ = nullptr;
    QToolButton* clearSearch_ = nullptr;
    QToolButton* refresh_ = nullptr;
    QWidget* errorRow_ = nullptr;
    QLabel* errorText_ = nullptr;
    QStackedWidget* lists_ = nullptr;  // tree, results
    QTreeView* tree_ = nullptr;
    QListView* results_ = nullptr;
    QLabel* noMatches_ = nullptr;
    QLabel* moreMatches_ = nullptr;
    QProgressBar* footerSpinner_ = nullptr;
    VersionTimelinePane* pane_ = nullptr;
    bool syncing_ = false;
    bool rowsChanging_ = false;  // a folder's rows are being replaced
    // A minimised window is not hidden for the browser.
    bool appeared_ = false;

    friend class VersionControlWindow;
};

// "No Volume" without a request; the browser with its search in the toolbar.
class VersionControlWindow : public QMainWindow {
    Q_OBJECT
public:
    VersionControlWindow(const VersionControlServices& services, const std::optional<VersionControlRequest>& request,
                         QWidget* parent = nullptr);
    VersionControlView* view() const { return view_; }
    QLineEdit* searchField() const { return search_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QString title_;
    VersionControlView* view_ = nullptr;
    QLineEdit* search_ = nullptr;
};

// The detail pane's tab.
class VersionControlTab final : public VersionControlSeam {
    Q_OBJECT
public:
    VersionControlTab(const VersionControlServices& services, QWidget* parent = nullptr);
    void present(const VersionControlRequest& request, const QStringList& snapshotSignal) override;
    VersionControlView* view() const { return view_; }

private:
    VersionControlView* view_;
};

}  // namespace tr::app
