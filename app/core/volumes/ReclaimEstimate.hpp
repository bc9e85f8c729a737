// The estimate of the space that deleting the selected snapshots together
// would free. Each start replaces the previous one; after a 0.25-second
// settle time it asks the file system off the GUI thread and hands the
// answer over only when no newer start came meanwhile.
#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/core/helper/HelperCalls.hpp"
#include "app/core/common/Task.hpp"
#include "app/platform/ReclaimableSpace.hpp"
#include "shared/protocol/SnapshotRecords.hpp"
#include "shared/volumes/APFSVolume.hpp"

namespace tr::app {

class ReclaimEstimate : public QObject {
    Q_OBJECT
public:
    static constexpr auto kSettle = std::chrono::milliseconds(250);

    ReclaimEstimate(ReclaimableSpace& space, runtime::Clock& clock, Offloader& offloader, QObject* parent = nullptr);
    ~ReclaimEstimate() override;

    // Clears the estimate at once (through `changed`), then measures.
    void start(const volumes::APFSVolume& volume, const std::set<std::string>& selection,
               const std::vector<protocol::SnapshotRecord>& snapshots);
    void cancel();
    const std::optional<uint64_t>& bytes() const { return bytes_; }
    int requests() const { return requests_; }

signals:
    void changed();

private:
    void set(std::optional<uint64_t> bytes);

    ReclaimableSpace& space_;
    runtime::Clock& clock_;
    Offloader& offloader_;
    std::shared_ptr<Task> task_;
    std::optional<uint64_t> bytes_;
    int requests_ = 0;
};

}  // namespace tr::app
