/*
 * Turns a snapshot selection into an XID range and measures what that range would free. The settle
 * pause and the offloaded call share one Task, so cancelling it keeps either stage from writing a
 * result.
 */
#include "app/core/volumes/ReclaimEstimate.hpp"

#include "app/core/volumes/VolumeDetailModel.hpp"

namespace tr::app {

ReclaimEstimate::ReclaimEstimate(ReclaimableSpace& space, runtime::Clock& clock, Offloader& offloader, QObject* parent)
    : QObject(parent), space_(space), clock_(clock), offloader_(offloader) {}

ReclaimEstimate::~ReclaimEstimate() { cancel(); }

void ReclaimEstimate::cancel() {
    if (task_) task_->cancel();
    task_.reset();
}

void ReclaimEstimate::set(std::optional<uint64_t> bytes) {
    bytes_ = bytes;
    emit changed();
}

void ReclaimEstimate::start(const volumes::APFSVolume& volume, const std::set<std::string>& selection,
                            const std::vector<protocol::SnapshotRecord>& snapshots) {
    cancel();
    set(std::nullopt);
    auto range = selectionXIDRange(selection, snapshots);
    // Without a range the estimate stays cleared and nothing is asked.
    if (!range) return;
    auto task = Task::make();
    task_ = task;
    const auto mountPath = volume.mountPath;
    task->pause(clock_, kSettle, this, [this, task, mountPath, range] {
        if (task->isCancelled()) return;
        // Counts only starts that outlast the settle time; replaced ones never get here.
        ++requests_;
        // The offloaded work gets its own pointer and does not use this object's members.
        auto* space = &space_;
        offloader_.call<std::optional<uint64_t>>(
            this, [space, mountPath, range] { return space->rangeReclaimableBytes(mountPath, range->first, range->second); },
            [this, task](std::optional<uint64_t> bytes) {
                // A newer start owns the estimate now.
                if (task->isCancelled()) return;
                task->finish();
                set(bytes);
            });
    });
}

}  // namespace tr::app
