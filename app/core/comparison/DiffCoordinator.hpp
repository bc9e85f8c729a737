// Runs the comparison of one window: orders the two snapshots in time, asks
// the helper, and publishes the phase and the prepared result. GUI thread.
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <string>

#include "app/core/comparison/DiffPresentation.hpp"
#include "app/core/comparison/DiffRequest.hpp"
#include "shared/core/Date.hpp"
#include "shared/core/Result.hpp"

namespace tr::app {

// One comparison call: the helper's result, prepared off the GUI thread;
// `done` comes back on the GUI thread.
struct DiffCall {
    std::string volumeUUID;
    uint64_t xidA = 0;
    std::string nameA;
    uint64_t xidB = 0;
    std::string nameB;
    bool ignoreExclusions = false;
};
using PreparedDiffResult = Result<std::shared_ptr<const PreparedDiff>>;
using DiffRunner = std::function<void(const DiffCall&, std::function<void(PreparedDiffResult)> done)>;

class DiffCoordinator : public QObject {
    Q_OBJECT
public:
    enum class Phase { idle, diffing, ready, failed };

    DiffCoordinator(const DiffRequest& request, DiffRunner runner, std::function<Date()> now,
                    QObject* parent = nullptr);

    Phase phase() const { return phase_; }
    const std::string& failure() const { return failure_; }
    // The last result received; kept when a later run fails.
    const std::shared_ptr<const PreparedDiff>& result() const { return result_; }
    Date startedAt() const { return startedAt_; }
    const DiffRequest& request() const { return request_; }
    // The older snapshot (equal dates keep the request's order) and the other.
    const protocol::SnapshotRecord& snapA() const { return request_.snapA; }
    const protocol::SnapshotRecord& snapB() const { return request_.snapB; }

    // Every call asks the helper again; the run that ends last decides.
    void run();

signals:
    void phaseChanged();
    void resultChanged();

private:
    DiffRequest request_;
    DiffRunner runner_;
    std::function<Date()> now_;
    Phase phase_ = Phase::idle;
    std::string failure_;
    std::shared_ptr<const PreparedDiff> result_;
    Date startedAt_;
};

}  // namespace tr::app
