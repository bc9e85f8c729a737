/*
 * Drives a comparison through its phases: a run enters diffing and calls the runner, whose reply
 * ends in failed or ready. Fields are written before the signal announcing them, so slots can read
 * them at once.
 */
#include "app/core/comparison/DiffCoordinator.hpp"

#include <QPointer>

#include "app/core/comparison/ComparisonClosed.hpp"

namespace tr::app {

// startedAt_ is declared after now_, so the clock is set before the initializer calls it.
DiffCoordinator::DiffCoordinator(const DiffRequest& request, DiffRunner runner, std::function<Date()> now,
                                 QObject* parent)
    : QObject(parent), request_(request), runner_(std::move(runner)), now_(std::move(now)), startedAt_(now_()) {
    if (request_.snapB.createdAt < request_.snapA.createdAt) std::swap(request_.snapA, request_.snapB);
}

void DiffCoordinator::run() {
    startedAt_ = now_();
    phase_ = Phase::diffing;
    emit phaseChanged();
    DiffCall call{request_.volumeID, request_.snapA.xid, request_.snapA.name,
                  request_.snapB.xid, request_.snapB.name, request_.fullScan};
    // Becomes null if this object is destroyed before the reply, which is then dropped.
    QPointer<DiffCoordinator> self(this);
    runner_(call, [self](PreparedDiffResult outcome) {
        if (!self) return;
        if (!outcome.ok()) {
            self->failure_ = outcome.error().localizedDescription();
            self->phase_ = Phase::failed;
            emit self->phaseChanged();
            return;
        }
        // Slots on resultChanged still see the diffing phase; by the time ready is announced, the
        // result is in place.
        self->result_ = std::move(outcome).value();
        emit self->resultChanged();
        self->phase_ = Phase::ready;
        emit self->phaseChanged();
        // A comparison that is not a full scan indexed both snapshots.
        if (!self->request_.fullScan) ComparisonClosed::shared().post();
    });
}

}  // namespace tr::app
