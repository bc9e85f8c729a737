// The sheet of the space that one snapshot, or all snapshots of a volume,
// keep alive. It only reads: its one control closes it.
#pragma once

#include <QDialog>

#include <functional>
#include <optional>
#include <string>

#include "app/core/health/SpaceHeld.hpp"
#include "shared/core/Result.hpp"
#include "shared/volumes/APFSVolume.hpp"

class QVBoxLayout;

namespace tr::app {

class SpaceHeldSheet final : public QDialog {
    Q_OBJECT
public:
    // Asks the helper for the report; the answer comes on the GUI thread.
    using Fetch = std::function<void(const std::string& volumeUUID, uint64_t xid,
                                     std::function<void(Result<protocol::HostageReport>)> done)>;
    SpaceHeldSheet(const volumes::APFSVolume& volume, uint64_t snapshotXID,
                   const std::optional<std::string>& snapshotName, Fetch fetch, QWidget* parent);
    bool isLoading() const { return loading_; }

private:
    void show(const Result<protocol::HostageReport>& answer);
    void clear();

    SpaceHeldContext context_;
    QVBoxLayout* content_;
    bool loading_ = true;
};

}  // namespace tr::app
