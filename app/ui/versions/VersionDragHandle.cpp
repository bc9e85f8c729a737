/*
 * Turns a mouse drag on a small icon into a file drag of one version out of its snapshot. A left
 * press arms the handle, the first move past the drag distance asks for a lease on the snapshot,
 * and the answer starts the drag from the mount path if the button is still down. Once a target
 * accepts the drop, a second lease under its own holder is taken for a limited time, independent
 * of the handle's.
 */
#include "app/ui/versions/VersionDragHandle.hpp"

#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QUrl>
#include <QUuid>
#include <QVBoxLayout>

#include <memory>

#include "app/core/common/Task.hpp"
#include "app/ui/widgets/FileIconView.hpp"
#include "shared/client/ClientError.hpp"

namespace tr::app {

namespace {

// The drag's source is the registry, which outlives any row: a timeline
// rebuilt while the drag runs deletes the handle, never the drag.
Qt::DropAction dragOffering(QObject* owner, QMimeData* data, const QPixmap& image) {
    auto* drag = new QDrag(owner);
    drag->setMimeData(data);
    drag->setPixmap(image);
    // Runs a nested event loop until the drop or a cancel, so widgets may be deleted before it
    // returns.
    const auto action = drag->exec(Qt::CopyAction, Qt::CopyAction);
    drag->deleteLater();
    return action;
}

}  // namespace

void keepLeaseAfterDrop(SnapshotMountLeases& leases, runtime::Clock& clock,
                        const SnapshotMountLeases::Request& request) {
    // A fresh id per drop keeps overlapping drops apart: releasing the first leaves the second
    // one's lease in place.
    const std::string holder = "drag-out-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    leases.acquire(request, holder, [](Result<std::string>) {});
    QPointer<SnapshotMountLeases> registry(&leases);
    Task::make()->pause(clock, kDragOutLeaseKeep, &leases, [registry, holder] {
        if (registry) registry->release(holder);
    });
}

QMimeData* dragOutData(const std::string& itemPath) {
    auto* data = new QMimeData;
    const QString path = QString::fromStdString(itemPath);
    data->setUrls({QUrl::fromLocalFile(path)});
    data->setText(path);
    return data;
}

VersionDragHandle::VersionDragHandle(const DragOutServices& services, Version version,
                                     std::function<std::string()> holder, QWidget* parent)
    : QWidget(parent), services_(services), version_(std::move(version)), holder_(std::move(holder)) {
    setObjectName(QStringLiteral("versionDragHandle"));
    setFixedWidth(48);
    setCursor(Qt::OpenHandCursor);
    setToolTip(QStringLiteral("Drag into a file manager window to restore a copy of this version there"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Every entry type other than a directory gets the file icon.
    const auto iconType = version_.type == DiffResult::EntryType::directory ? DiffResult::EntryType::directory
                                                                            : DiffResult::EntryType::file;
    icon_ = new FileIconView(QString::fromStdString(version_.path), iconType, false, 32, this);
    icon_->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(icon_, 0, Qt::AlignCenter);
}

void VersionDragHandle::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    pressed_ = true;
    asked_ = false;
    pressAt_ = event->position().toPoint();
    event->accept();
}

void VersionDragHandle::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) pressed_ = false;
    QWidget::mouseReleaseEvent(event);
}

void VersionDragHandle::mouseMoveEvent(QMouseEvent* event) {
    if (!pressed_ || asked_) return;
    // Manhattan length adds both axes: 6 right and 5 down counts as 11, which passes a distance of
    // 10.
    if ((event->position().toPoint() - pressAt_).manhattanLength() < QApplication::startDragDistance()) return;
    // Stays set until the next press, so one gesture asks for at most one mount, even if that
    // fails.
    asked_ = true;
    if (version_.snapshot.xid == 0) return;
    QPointer<VersionDragHandle> self(this);
    // Shared with the callback, which may run inside acquire or after this function has returned.
    auto answered = std::make_shared<bool>(false);
    services_.leases.acquire(version_.snapshot, holder_(), [self, answered](Result<std::string> mount) {
        *answered = true;
        if (!self) return;
        self->setCursor(Qt::OpenHandCursor);
        // Cancelled: the window let its leases go; there is nothing to say.
        if (!mount && client::isCancellationError(mount.error())) return;
        if (!mount) return emit self->mountFailed(QString::fromStdString(mount.error().localizedDescription()));
        // A press let go while the mount was made starts nothing.
        if (self->pressed_) self->leased(*mount);
    });
    // If the answer already came, the callback has restored the open hand, and a busy cursor set
    // now would stay.
    if (self && !*answered) setCursor(Qt::BusyCursor);
}

void VersionDragHandle::leased(const std::string& mountPath) {
    // Cleared first because the drag can swallow the release event.
    pressed_ = false;
    const QPixmap image = icon_->grab();
    // Joined without a separator, so the version's path must start with a slash: "/mnt/s" and
    // "/a.txt" give "/mnt/s/a.txt".
    auto* data = dragOutData(mountPath + version_.path);
    // Copies: a rebuild of the timeline while the drag runs may delete this
    // handle and the pane's services with it; the registry and clock stay.
    SnapshotMountLeases& leases = services_.leases;
    runtime::Clock& clock = services_.clock;
    const auto drag = services_.drag;
    const auto request = version_.snapshot;
    const auto action = drag ? drag(data, image) : dragOffering(&leases, data, image);
    // An ignored drop copied nothing, so it needs no further lease.
    if (action != Qt::IgnoreAction) keepLeaseAfterDrop(leases, clock, request);
}

}  // namespace tr::app
