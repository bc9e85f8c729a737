// The right-hand pane: a header naming the selected item, then a placeholder
// or the timeline of the live item and its versions. Places are left for what
// the restore and preview features add: the job card above the rows, the open
// and restore lines of each version and its drag handle.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/versions/VersionTimelineModel.hpp"

class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace tr::app {

class FileIconView;
class Task;
class VersionOpenActions;
class VersionRestoreActions;
struct VersionControlServices;

class VersionTimelinePane : public QWidget {
    Q_OBJECT
public:
    VersionTimelinePane(VersionTimelineModel& model, const VersionControlServices& services, QWidget* parent = nullptr);

    // What a test or a screenshot reads back.
    QString headerTitle() const;
    QString headerPath() const;
    QString placeholderTitle() const;
    QWidget* timelineContent() const { return rows_; }
    // Where the restore job card and the outcome lines go: under the rows.
    QWidget* jobCardSlot() const { return jobCard_; }
    // What the rows' open and compare controls do; leases go under the
    // browser's holder.
    VersionOpenActions& openActions() const { return *open_; }
    void setMountHolder(std::function<std::string()> holder) { mountHolder_ = std::move(holder); }
    // The restore menu, drag handle, job card and outcome lines; rows are
    // built again with them.
    void setRestoreActions(VersionRestoreActions* actions);
    VersionRestoreActions* restoreActions() const { return restore_; }

private:
    void sync();
    void rebuildTimeline();
    QWidget* currentItemRow(bool exists, bool showsLine);
    QWidget* versionRow(size_t index, bool showsLine);
    // The rows' ages and dates again from the clock: "7 sec. ago" moves on.
    void refreshDates();
    void armDateRefresh();

    VersionTimelineModel& model_;
    const VersionControlServices& services_;
    FileIconView* icon_;
    QLabel* clock_;
    QLabel* title_;
    QLabel* path_;
    QLabel* summary_;
    QStackedWidget* content_;
    QLabel* placeholderTitle_;
    QLabel* placeholderText_;
    QPushButton* retry_;
    QVBoxLayout* timelineColumn_;
    QScrollArea* scroll_;
    QWidget* rows_ = nullptr;
    QWidget* jobCard_ = nullptr;
    VersionOpenActions* open_ = nullptr;
    std::function<std::string()> mountHolder_;
    VersionRestoreActions* restore_ = nullptr;
    // What the rows were built from: the same again keeps them, so an open
    // menu stays open and the list keeps its scroll position.
    struct RowInputs {
        std::optional<std::string> path;
        bool currentExists = false;
        std::vector<FileVersion> versions;
        VersionRestoreActions* restore = nullptr;
        bool operator==(const RowInputs&) const = default;
    };
    std::optional<RowInputs> builtFrom_;
    // The labels of the built rows that read the clock, by version.
    struct DatedRow {
        size_t version;
        QPointer<QLabel> age;
        QPointer<QLabel> dates;
    };
    std::vector<DatedRow> datedRows_;
    std::shared_ptr<Task> dateRefresh_;
};

}  // namespace tr::app
