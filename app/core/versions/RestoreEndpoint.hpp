// The helper's restore calls, answered on the GUI thread. The application
// reaches the helper through HelperClient; tests script it.
#pragma once

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/helper/HelperCalls.hpp"
#include "shared/core/Result.hpp"
#include "shared/protocol/HistoryRecords.hpp"

namespace tr::app {

using protocol::RestoreJobStatus;

// One restore as the helper is asked for it. No destination: the helper
// places a copy next to the original.
struct RestoreStart {
    std::string volumeUUID;
    std::string path;  // the live volume-relative path
    uint64_t snapshotXID = 0;
    bool replaceOriginal = false;
    bool takeSafetySnapshot = false;
    std::optional<std::string> snapshotSourcePath;  // the item inside the snapshot
    bool operator==(const RestoreStart&) const = default;
};

class RestoreEndpoint {
public:
    virtual ~RestoreEndpoint() = default;
    virtual void startFileRestore(const RestoreStart& start, std::function<void(Result<std::string>)> done) = 0;
    virtual void restoreJobStatus(const std::string& jobID, std::function<void(Result<RestoreJobStatus>)> done) = 0;
    virtual void activeRestoreJobs(std::function<void(Result<std::vector<RestoreJobStatus>>)> done) = 0;
    virtual void cancelRestoreJob(const std::string& jobID, std::function<void(Status)> done) = 0;
};

// Through the process's HelperClient, every call on HelperCalls.
class ClientRestoreEndpoint final : public RestoreEndpoint {
public:
    ClientRestoreEndpoint(QObject* context, client::HelperClient& client, Offloader& offloader = HelperCalls::shared());
    void startFileRestore(const RestoreStart& start, std::function<void(Result<std::string>)> done) override;
    void restoreJobStatus(const std::string& jobID, std::function<void(Result<RestoreJobStatus>)> done) override;
    void activeRestoreJobs(std::function<void(Result<std::vector<RestoreJobStatus>>)> done) override;
    void cancelRestoreJob(const std::string& jobID, std::function<void(Status)> done) override;

private:
    QPointer<QObject> context_;
    client::HelperClient& client_;
    Offloader& offloader_;
};

}  // namespace tr::app
