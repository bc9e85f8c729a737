// A version dragged out of the timeline. The drag carries the item inside
// the mounted snapshot, so the file manager copies it as the user: it reads
// only what the user could read there, the user owns the copy, and nothing is
// replaced that the user could not replace. No drop target on this platform
// names its folder before the drop, so the helper places nothing itself.
#pragma once

#include <QPoint>
#include <QWidget>

#include <chrono>
#include <functional>
#include <string>

#include "app/core/versions/SnapshotMountLeases.hpp"
#include "shared/protocol/HistoryRecords.hpp"

class QMimeData;

namespace tr::app {

class FileIconView;

struct DragOutServices {
    SnapshotMountLeases& leases;
    runtime::Clock& clock;
    // Runs the drag of `data` (taking it over) and answers the drop's
    // action; empty: a drag that offers a copy only.
    std::function<Qt::DropAction(QMimeData* data, const QPixmap& image)> drag = {};
};

// After a drop the file manager may still be copying, so the snapshot stays
// mounted this long under a holder of its own, whatever window closes.
inline constexpr auto kDragOutLeaseKeep = std::chrono::minutes(10);
// Takes that lease and gives it up once the time has passed.
void keepLeaseAfterDrop(SnapshotMountLeases& leases, runtime::Clock& clock, const SnapshotMountLeases::Request& request);

// The URI of the item and its path as text.
QMimeData* dragOutData(const std::string& itemPath);

class VersionDragHandle : public QWidget {
    Q_OBJECT
public:
    struct Version {
        SnapshotMountLeases::Request snapshot;  // xid 0: no snapshot serves it
        std::string path;                       // inside the snapshot
        DiffResult::EntryType type = DiffResult::EntryType::file;
    };
    // `holder` names the window's leases at the time of the drag.
    VersionDragHandle(const DragOutServices& services, Version version, std::function<std::string()> holder,
                      QWidget* parent = nullptr);

    const Version& version() const { return version_; }

signals:
    void mountFailed(const QString& text);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void leased(const std::string& mountPath);

    const DragOutServices& services_;
    Version version_;
    std::function<std::string()> holder_;
    FileIconView* icon_;
    QPoint pressAt_;
    bool pressed_ = false;
    bool asked_ = false;  // this press has asked for the lease
};

}  // namespace tr::app
