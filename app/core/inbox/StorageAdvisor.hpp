// The daily check of how much the snapshots of each volume hold. A pass asks
// the helper for each volume's listing and usage total, one volume after the
// other, and posts one advisory per volume that needs one. It only reads from
// the helper and only writes to the inbox. Lives on the GUI thread.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/helper/HelperCalls.hpp"
#include "app/core/inbox/NotificationInbox.hpp"
#include "app/core/common/Task.hpp"
#include "shared/core/Date.hpp"
#include "shared/core/Result.hpp"
#include "shared/protocol/HistoryRecords.hpp"
#include "shared/protocol/SnapshotRecords.hpp"
#include "shared/volumes/APFSVolume.hpp"

namespace tr::app {

class AppController;

// The two helper queries of a pass, answered on the GUI thread.
class StorageAdvisorEndpoint {
public:
    virtual ~StorageAdvisorEndpoint() = default;
    virtual void listSnapshots(const std::string& volumeUUID,
                               std::function<void(Result<std::vector<protocol::SnapshotRecord>>)> done) = 0;
    virtual void snapshotUsageTotal(const std::string& volumeUUID,
                                    std::function<void(Result<protocol::VolumeSnapshotUsage>)> done) = 0;
};

// Through the process's HelperClient: cached sizes only, never a fresh measurement.
class ClientStorageAdvisorEndpoint final : public StorageAdvisorEndpoint {
public:
    ClientStorageAdvisorEndpoint(QObject* context, client::HelperClient& client,
                                 Offloader& offloader = HelperCalls::shared());
    void listSnapshots(const std::string& volumeUUID,
                       std::function<void(Result<std::vector<protocol::SnapshotRecord>>)> done) override;
    void snapshotUsageTotal(const std::string& volumeUUID,
                            std::function<void(Result<protocol::VolumeSnapshotUsage>)> done) override;

private:
    QPointer<QObject> context_;
    client::HelperClient& client_;
    Offloader& offloader_;
};

// The advisory for one volume, or nothing when its snapshots hold too little.
// `volumeBytes` and `snapshotBytes` are at least 1 here.
std::optional<InboxPost> storageAdvisory(const volumes::APFSVolume& volume,
                                         const std::vector<protocol::SnapshotRecord>& snapshots,
                                         int64_t snapshotBytes, Date passDate);

class StorageAdvisor final : public QObject {
    Q_OBJECT
public:
    static constexpr double kNoVolumeWait = 60;
    static constexpr double kPassInterval = 86400;
    static constexpr double kOlderAge = 1209600;  // 14 days
    static constexpr const char* kOwnPrefix = "com.brambleoak.Tessarune.";
    static constexpr uint64_t kFlaggedBytesLimit = 4999999999;
    static constexpr double kShareLimit = 0.1;
    static constexpr double kCooldown = 72000;

    StorageAdvisor(StorageAdvisorEndpoint& endpoint, NotificationInbox& inbox, runtime::Clock& clock,
                   QObject* parent = nullptr);

    // Once per process: later calls change nothing.
    void start(AppController& controller);
    // The same loop on any owner of a volume list; it ends once `owner` is gone.
    void start(QObject* owner, std::function<std::vector<volumes::APFSVolume>()> volumes);
    bool isStarted() const { return task_ != nullptr; }
    const std::shared_ptr<Task>& task() const { return task_; }

    // One pass over `list`; `done` runs when the last volume is through.
    void runPass(std::vector<volumes::APFSVolume> list, std::function<void()> done);

private:
    struct Pass;
    void loop();
    void next(std::shared_ptr<Pass> pass);

    StorageAdvisorEndpoint& endpoint_;
    NotificationInbox& inbox_;
    runtime::Clock& clock_;
    QPointer<QObject> owner_;
    std::function<std::vector<volumes::APFSVolume>()> volumes_;
    std::shared_ptr<Task> task_;
};

}  // namespace tr::app
