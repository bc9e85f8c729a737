// The detail column: the selected volume's header with its cards and usage
// bar, the notices, the tab switcher, the snapshot table or the version
// browser, and the status bar with the reclaimable-space estimate.
#pragma once

#include <QWidget>

#include <optional>
#include <set>
#include <string>

#include "app/core/volumes/VolumeDetailModel.hpp"

class QButtonGroup;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QStackedWidget;

namespace tr::app {

struct VolumeViewsContext;
class AutomaticSnapshotCard;
class ReclaimEstimate;
class SteadyBanner;
class SnapshotTableSeam;
class VersionControlSeam;
class VolumeTrackingCard;
class UsageBar;

class VolumeDetailView : public QWidget {
    Q_OBJECT
public:
    explicit VolumeDetailView(VolumeViewsContext& context, QWidget* parent = nullptr);
    ~VolumeDetailView() override;

    const std::set<std::string>& snapshotSelection() const { return selection_; }
    void setSnapshotSelection(const std::set<std::string>& names);
    DetailTab selectedTab() const { return selectedTab_; }
    DetailTab shownTab() const;
    void chooseTab(DetailTab tab);
    std::optional<uint64_t> selectionReclaimBytes() const;

    bool showsPlaceholder() const;
    QLabel* summary() const { return summary_; }
    QLabel* helperStatusLabel() const { return helperStatus_; }
    QLabel* indexText() const { return indexText_; }
    QWidget* lowSpaceNotice() const { return lowSpace_; }
    QLabel* lowSpaceDetail() const { return lowSpaceDetail_; }
    QWidget* fdaNotice() const { return fda_; }
    QGroupBox* backupNotice() const { return backup_; }
    VolumeTrackingCard* trackingCard() const { return tracking_; }
    AutomaticSnapshotCard* automaticCard() const { return automatic_; }
    VersionControlSeam* versionControl() const { return versionControl_; }
    SnapshotTableSeam* snapshotTable() const { return table_; }
    QList<QString> tabTitles() const;

private:
    void selectedChanged();
    void snapshotsChanged();
    void redraw();
    void redrawHeader();
    void redrawNotices();
    void redrawTabs();
    void redrawStatus();
    void restartEstimate();
    void watchIndexProgress();

    VolumeViewsContext& context_;
    std::optional<std::string> volumeID_;
    std::set<std::string> selection_;
    DetailTab selectedTab_ = DetailTab::versionControl;
    std::vector<DetailTab> shownTabs_;  // the tab buttons there are
    std::vector<Badge> shownBadges_;
    ReclaimEstimate* estimate_;
    QMetaObject::Connection indexWatch_;

    QStackedWidget* pages_;
    QLabel* icon_;
    QLabel* name_;
    QLabel* role_;
    QLabel* type_;
    QHBoxLayout* badges_;
    VolumeTrackingCard* tracking_;
    AutomaticSnapshotCard* automatic_;
    QGroupBox* backup_;
    UsageBar* usage_;
    QWidget* lowSpace_;
    SteadyBanner* lowSpaceShown_;
    // The volume the low-space notice is up for: it stays until free space
    // is clearly back, not at the first figure above the threshold.
    std::optional<std::string> lowSpaceFor_;
    QLabel* lowSpaceTitle_;
    QLabel* lowSpaceDetail_;
    QWidget* fda_;
    QHBoxLayout* tabs_;
    QButtonGroup* tabButtons_;
    QStackedWidget* content_;
    SnapshotTableSeam* table_;
    VersionControlSeam* versionControl_;
    QLabel* summary_;
    QWidget* indexBadge_;
    QLabel* indexText_;
    QLabel* helperStatus_;
};

}  // namespace tr::app
