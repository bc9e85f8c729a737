// Disks and volumes coming, going and changing: the mount table watched
// with poll(POLLPRI) (a mount that came is "appeared", one that went
// "disappeared") and udev block events ("change": a device's description
// changed). Events are delivered on the monitor's own thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shared/core/UniqueFd.hpp"
#include "shared/mounts/MountTable.hpp"

namespace tr::diskevents {

enum class DiskEventKind { appeared, disappeared, changed };

struct DiskEvent {
    DiskEventKind kind = DiskEventKind::changed;
    std::string mountPoint;  // empty for a device change
    std::string fsType;
    // The mount was a snapshot mount when it appeared (decided while it was
    // still mounted, so its disappearance is known as one too).
    bool snapshotMount = false;
};

// A source of block-device actions ("add", "remove", "change", ...).
class BlockEventSource {
public:
    virtual ~BlockEventSource() = default;
    virtual int fd() const = 0;
    // The actions that are ready; never blocks.
    virtual std::vector<std::string> drainActions() = 0;
    // udev's block subsystem; null where udev is not reachable.
    static std::unique_ptr<BlockEventSource> udev();
};

class DiskEventMonitor {
public:
    using Handler = std::function<void(const DiskEvent&)>;
    struct Options {
        std::string mountInfoPath;  // empty: /proc/self/mountinfo
        std::unique_ptr<BlockEventSource> blocks;  // null: none
        // The mounts to watch (null: all), so a test sees only its own.
        std::function<bool(const MountEntry&)> acceptMount;
        // Whether a mount that just appeared is a snapshot mount.
        std::function<bool(const MountEntry&)> isSnapshotMount;
    };

    // Null when the mount table cannot be opened.
    static std::unique_ptr<DiskEventMonitor> start(Options options, Handler handler);
    ~DiskEventMonitor();
    DiskEventMonitor(const DiskEventMonitor&) = delete;
    DiskEventMonitor& operator=(const DiskEventMonitor&) = delete;

private:
    DiskEventMonitor() = default;
    void run();
    std::vector<MountEntry> readTable();

    Options options_;
    Handler handler_;
    // Mount ID -> (entry, snapshot mount) of the mounts known; the watcher's.
    std::map<uint64_t, std::pair<MountEntry, bool>> known_;
    UniqueFd mountInfo_;
    UniqueFd wake_;
    std::thread thread_;
};

}  // namespace tr::diskevents
