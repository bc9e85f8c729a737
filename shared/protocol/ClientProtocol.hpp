// TessaruneClientProtocol: one-way events the helper pushes to every client.
// A client that wants no events implements every method as doing nothing.
#pragma once

#include <cstdint>
#include <string>

#include "shared/protocol/ReplyTypes.hpp"

namespace tr::protocol {

class TessaruneClientProtocol {
public:
    virtual ~TessaruneClientProtocol() = default;

    virtual void freeSpaceUpdate(Data states) = 0;  // [VolumeFreeSpaceState]
    virtual void scheduleEvent(std::string volumeUUID, std::string cadenceRaw, std::string eventRaw,
                               std::string message) = 0;
    virtual void indexProgress(std::string volumeUUID, uint64_t snapshotXID, std::string phase,
                               int64_t filesScanned) = 0;
    virtual void snapshotSizesUpdate(std::string volumeUUID, Data sizes) = 0;  // [SnapshotSizeUpdate]
    virtual void monitorAlarm(std::string volumeUUID, std::string volumeName, std::string rootPath, int64_t eventCount,
                              int64_t windowSeconds, std::string snapshotName, std::string snapshotError) = 0;
    virtual void snapshotsChanged(std::string volumeUUID) = 0;
    virtual void notificationPosted(Data notification) = 0;  // HelperNotification, ISO 8601 dates
};

// The object a client exports when it wants no events.
class IgnoringClient final : public TessaruneClientProtocol {
public:
    void freeSpaceUpdate(Data) override {}
    void scheduleEvent(std::string, std::string, std::string, std::string) override {}
    void indexProgress(std::string, uint64_t, std::string, int64_t) override {}
    void snapshotSizesUpdate(std::string, Data) override {}
    void monitorAlarm(std::string, std::string, std::string, int64_t, int64_t, std::string, std::string) override {}
    void snapshotsChanged(std::string) override {}
    void notificationPosted(Data) override {}
};

}  // namespace tr::protocol
