// The helper calls of the volume views, answered on the GUI thread. The
// application reaches the helper through HelperClient; tests script it.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app/core/helper/HelperCalls.hpp"
#include "shared/core/Result.hpp"
#include "shared/rules/SchedulePolicy.hpp"

namespace tr::app {

// A plain value that the client endpoint copies whole, so it can be a temporary at the call.
// Nothing here checks the fields: an empty container or name reaches the client as it is.
struct CreateVolumeRequest {
    std::string container;
    std::string name;
    bool caseSensitive = false;
    std::optional<std::string> passphrase;  // never logged
    std::optional<std::string> passphraseHint;
    // Quota and reserve are text, not byte counts, and are forwarded without being parsed; unset
    // stays unset.
    std::optional<std::string> quota;
    std::optional<std::string> reserve;
    std::string mountpoint;  // empty: the default place
};

// The seam between the views and the helper. Methods return nothing and report through `done`, as
// a Result when there is a value to hand back and as a Status otherwise. Arguments come by
// reference, so an implementation that answers later must copy what it needs.
class VolumeEndpoint {
public:
    // Virtual so that an implementation can be deleted through this interface.
    virtual ~VolumeEndpoint() = default;
    virtual void getSchedule(const std::string& volumeUUID, std::function<void(Result<SchedulePolicy>)> done) = 0;
    // The answer carries a policy of its own; take that one as the outcome rather than the
    // argument passed in.
    virtual void setSchedule(const std::string& volumeUUID, const SchedulePolicy& policy,
                             std::function<void(Result<SchedulePolicy>)> done) = 0;
    // Every stored schedule, keyed by volume UUID.
    virtual void listSchedules(std::function<void(Result<std::map<std::string, SchedulePolicy>>)> done) = 0;
    virtual void reindexVolume(const std::string& volumeUUID, std::function<void(Status)> done) = 0;
    // Narrower than reindexVolume: one snapshot, named by its xid within the given volume.
    virtual void reindexSnapshot(const std::string& volumeUUID, uint64_t xid, std::function<void(Status)> done) = 0;
    virtual void createVolume(const CreateVolumeRequest& request, std::function<void(Result<std::string>)> done) = 0;
    // Here absence is an unset optional, not the empty string that CreateVolumeRequest uses, so a
    // caller moving a value from one to the other must convert it.
    virtual void setVolumeMountpoint(const std::string& bsdName, const std::string& volumeUUID,
                                     const std::optional<std::string>& role,
                                     const std::optional<std::string>& mountpoint,
                                     std::function<void(Result<std::string>)> done) = 0;
};

// Through the process's HelperClient, every call on HelperCalls.
class ClientVolumeEndpoint final : public VolumeEndpoint {
public:
    // The client and the offloader are borrowed and must outlive the endpoint. Passing another
    // Offloader replaces the shared one for this endpoint alone.
    ClientVolumeEndpoint(QObject* context, client::HelperClient& client, Offloader& offloader = HelperCalls::shared());
    void getSchedule(const std::string& volumeUUID, std::function<void(Result<SchedulePolicy>)> done) override;
    void setSchedule(const std::string& volumeUUID, const SchedulePolicy& policy,
                     std::function<void(Result<SchedulePolicy>)> done) override;
    void listSchedules(std::function<void(Result<std::map<std::string, SchedulePolicy>>)> done) override;
    void reindexVolume(const std::string& volumeUUID, std::function<void(Status)> done) override;
    void reindexSnapshot(const std::string& volumeUUID, uint64_t xid, std::function<void(Status)> done) override;
    void createVolume(const CreateVolumeRequest& request, std::function<void(Result<std::string>)> done) override;
    void setVolumeMountpoint(const std::string& bsdName, const std::string& volumeUUID,
                             const std::optional<std::string>& role, const std::optional<std::string>& mountpoint,
                             std::function<void(Result<std::string>)> done) override;

private:
    // Becomes null when the context is deleted, so a call made after that passes null on instead
    // of a dangling pointer.
    QPointer<QObject> context_;
    // Pending calls refer to the client directly, so it must outlive them as well, even once this
    // endpoint is gone.
    client::HelperClient& client_;
    Offloader& offloader_;
};

}  // namespace tr::app
