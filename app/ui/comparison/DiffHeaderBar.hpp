// The top of a comparison window: the row that names the volume and the two
// snapshots with the mode picker and the inspector button, and, once a
// result is there, the filter bar (kind chips, Ignore menu, the count of
// hidden changes, the shown count, the path filter) over the banner of a
// cut-off result. Also the empty state that stands in for the list. Every
// control writes the window's state or the shared Ignore settings; nothing
// here filters.
#pragma once

#include <QWidget>

#include <array>

#include "app/core/comparison/DiffWindowState.hpp"

class QAction;
class QLabel;
class QPushButton;
class QToolButton;

namespace tr::app {

class DiffFilterSettings;
class DiffPathFilterField;

// The Ignore menu's categories, in its order.
enum class IgnoreCategory { trashes, fsevents, dsstore, docRevisions, spotlight };
inline constexpr std::array kIgnoreCategories = {IgnoreCategory::trashes, IgnoreCategory::fsevents,
                                                 IgnoreCategory::dsstore, IgnoreCategory::docRevisions,
                                                 IgnoreCategory::spotlight};
QString ignoreCategoryText(IgnoreCategory category);
bool ignoreCategoryOn(const DiffFilterSettings& settings, IgnoreCategory category);
void setIgnoreCategory(DiffFilterSettings& settings, IgnoreCategory category, bool on);
// Turns every category off, each through its own setter.
void showIgnoredChanges(DiffFilterSettings& settings);

// Rows a result may hold: the helper stops there.
constexpr int64_t kDiffRowCap = 250000;

class DiffHeaderBar final : public QWidget {
    Q_OBJECT
public:
    DiffHeaderBar(DiffWindowState& state, DiffFilterSettings& ignore, QWidget* parent = nullptr);

    QLabel* volumeIcon() const { return volumeIcon_; }
    QLabel* volumeName() const { return volumeName_; }
    QLabel* snapshotName(bool after) const { return names_[after ? 1 : 0]; }
    QLabel* snapshotDate(bool after) const { return dates_[after ? 1 : 0]; }
    QLabel* fullScanBadge() const { return fullScan_; }
    QToolButton* modeButton(DiffWindowState::Mode mode) const;
    QToolButton* inspectorButton() const { return inspector_; }

    QWidget* filterBar() const { return filterBar_; }
    QPushButton* chip(ChangeKind kind) const { return chips_[static_cast<size_t>(kind)]; }
    QToolButton* ignoreButton() const { return ignoreButton_; }
    QAction* ignoreAction(IgnoreCategory c) const { return ignoreActions_[static_cast<size_t>(c)]; }
    QToolButton* hiddenNotice() const { return hidden_; }
    QLabel* countText() const { return count_; }
    DiffPathFilterField* searchField() const { return search_; }
    QWidget* truncationBanner() const { return banner_; }
    QLabel* truncationText() const { return bannerText_; }

private:
    QWidget* makeHeaderRow();
    QWidget* makeFilterBar();
    QWidget* makeBanner();
    void showResult();
    void showCounts();
    void showKinds();
    void showIgnore();
    void showMode();

    DiffWindowState& state_;
    DiffFilterSettings& ignore_;
    QLabel* volumeIcon_ = nullptr;
    QLabel* volumeName_ = nullptr;
    std::array<QLabel*, 2> names_{};
    std::array<QLabel*, 2> dates_{};
    QLabel* fullScan_ = nullptr;
    std::array<QToolButton*, 2> modes_{};
    QToolButton* inspector_ = nullptr;
    QWidget* filterBar_ = nullptr;
    std::array<QPushButton*, 5> chips_{};
    QToolButton* ignoreButton_ = nullptr;
    std::array<QAction*, 5> ignoreActions_{};
    QToolButton* hidden_ = nullptr;
    QLabel* count_ = nullptr;
    DiffPathFilterField* search_ = nullptr;
    QWidget* banner_ = nullptr;
    QLabel* bannerText_ = nullptr;
};

// A centred icon, title and description, with an action button under them
// when one is set: a view with nothing to show.
class DiffUnavailableView : public QWidget {
    Q_OBJECT
public:
    explicit DiffUnavailableView(QWidget* parent = nullptr);
    DiffUnavailableView(const QString& title, const QString& symbol, const QString& description,
                        QWidget* parent = nullptr);
    void setContent(const QString& title, const QString& symbol, const QString& description);
    QLabel* title() const { return title_; }
    QLabel* description() const { return description_; }
    QPushButton* action() const { return action_; }

private:
    QLabel* icon_;
    QLabel* title_;
    QLabel* description_;
    QPushButton* action_;
};

// What stands in for the list or tree when it would show no row: no change
// at all, changes that only the Ignore settings hide, or none that the kind
// filter and the path filter let through.
class DiffEmptyState final : public DiffUnavailableView {
    Q_OBJECT
public:
    enum class Kind { noChanges, onlyIgnored, noMatches };

    DiffEmptyState(DiffWindowState& state, DiffFilterSettings& ignore, QWidget* parent = nullptr);
    Kind kind() const { return kind_; }

private:
    void follow();

    DiffWindowState& state_;
    Kind kind_ = Kind::noChanges;
};

}  // namespace tr::app
