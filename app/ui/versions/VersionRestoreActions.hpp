// The restore side of the version timeline: the job card and the outcome
// lines above the rows, each version's Restore menu and drag handle, the
// replace confirmation, the disabling of the rows' actions while a job runs,
// and the take-over of a job the helper still runs for the item. The pane
// rebuilds its rows often; this object keeps the state and refills them.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/versions/RestoreMonitor.hpp"
#include "app/core/versions/VersionTimelineModel.hpp"
#include "app/ui/versions/VersionDragHandle.hpp"

class QLabel;
class QMessageBox;
class QMimeData;
class QWidget;

namespace tr::app {

class RestoreJobCard;
struct VersionControlServices;

struct VersionRestoreServices {
    RestoreEndpoint& endpoint;
    SnapshotMountLeases& leases;
    RestoreMonitor::RandomExtra randomExtra = {};
    // Runs a drag-out; empty: a drag that offers a copy only.
    std::function<Qt::DropAction(QMimeData* data, const QPixmap& image)> drag = {};
};

class VersionRestoreActions : public QObject {
    Q_OBJECT
public:
    // `holder` answers the window's current holder of snapshot leases.
    VersionRestoreActions(VersionTimelineModel& model, const VersionControlServices& services,
                          const VersionRestoreServices& restore, std::function<std::string()> holder,
                          QWidget* pane);
    ~VersionRestoreActions() override;

    RestoreMonitor& monitor() { return monitor_; }
    // The version whose replace confirmation is open.
    const std::optional<FileVersion>& confirmReplace() const { return confirmReplace_; }
    QMessageBox* confirmation() const;

    // What the pane calls while it builds its rows.
    void timelineBuilt(QWidget* rows, QWidget* statusSlot);
    void fillRestoreLine(QWidget* line, const FileVersion& version);
    QWidget* dragHandle(const FileVersion& version, QWidget* parent);

    // The version actions.
    void restoreCopy(const FileVersion& version);
    void askToReplace(const FileVersion& version);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void appear();
    void disappear();
    void adopt();
    void syncStatus();
    void syncEnabled();
    std::string adoptionKey() const;

    VersionTimelineModel& model_;
    const VersionControlServices& services_;
    DragOutServices dragOut_;
    std::function<std::string()> holder_;
    QWidget* pane_;
    RestoreMonitor monitor_;

    bool shown_ = false;
    std::optional<std::string> adoptedKey_;  // what the running take-over is for
    std::shared_ptr<Task> adoption_;
    std::optional<FileVersion> confirmReplace_;
    QPointer<QMessageBox> confirmation_;

    // The rows the pane built last; the widgets below live in its slot.
    QPointer<QWidget> rows_;
    QPointer<QWidget> slot_;
    QWidget* cardWrap_ = nullptr;
    RestoreJobCard* card_ = nullptr;
    QWidget* messageLine_ = nullptr;
    QLabel* message_ = nullptr;
    QWidget* errorLine_ = nullptr;
    QLabel* error_ = nullptr;
};

}  // namespace tr::app
