// What the Disk Health window is opened with, and its model: the whole
// disk under the volume, the helper's SMART report of it, judged.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/common/Task.hpp"
#include "app/core/health/DiskHealth.hpp"
#include "app/core/health/SmartReportEndpoint.hpp"
#include "shared/runtime/Clock.hpp"

namespace tr::app {

struct DiskHealthRequest {
    std::string volumeID;
    std::string volumeName;
    std::string bsdName;  // the volume's own name ("loop0s256")
    std::optional<std::string> mountPath;
    std::optional<std::string> deviceName;
    std::optional<std::string> connectionBus;
    bool isInternal = false;
    bool operator==(const DiskHealthRequest&) const = default;

    // The window registry's value: JSON with the field names as keys.
    std::string encode() const;
    static std::optional<DiskHealthRequest> decode(const std::string& text);
};

// The snapshot of a drive that could not be read.
DiskHealthSnapshot unreadableSnapshot(const DiskHealthRequest& request, const QString& disk, const QDateTime& at);

class DiskHealthWindowModel : public QObject {
    Q_OBJECT
public:
    // The whole disks under a volume's name, first one examined.
    using DiskResolver = std::function<std::vector<std::string>(const std::string& bsdName)>;

    DiskHealthWindowModel(DiskHealthRequest request, SmartReportEndpoint& endpoint, runtime::Clock& clock,
                          DiskResolver resolve, QObject* parent = nullptr);

    const DiskHealthRequest& request() const { return request_; }
    const std::optional<DiskHealthSnapshot>& snapshot() const { return snapshot_; }
    bool isLoading() const { return isLoading_; }

    // Drops the call while a load runs. A `caller` cancelled before the
    // answer arrives leaves the snapshot as it was.
    void load(std::shared_ptr<Task> caller = nullptr);

signals:
    void changed();

private:
    DiskHealthRequest request_;
    SmartReportEndpoint& endpoint_;
    runtime::Clock& clock_;
    DiskResolver resolve_;
    std::optional<DiskHealthSnapshot> snapshot_;
    bool isLoading_ = false;
};

}  // namespace tr::app
