// Disks and volumes coming, going and changing: the mount table watched
// with poll(POLLPRI) (a mount that came is "appeared", one that went
// "disappeared", one whose options, source or root changed "changed") and
// udev block events ("add", "remove", "change" of a device). Events are
// delivered on the monitor's own thread. When one of the two sources cannot
// be opened the other still runs.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared/core/UniqueFd.hpp"
#include "shared/mounts/MountTable.hpp"

namespace tr::diskevents {

enum class DiskEventKind { appeared, disappeared, changed };

struct DiskEvent {
    DiskEventKind kind = DiskEventKind::changed;
    std::string mountPoint;  // empty for a device event
    std::string fsType;
    // The mount was a snapshot mount when it appeared (decided while it was
    // still mounted, so its disappearance is known as one too).
    bool snapshotMount = false;
    // The mount table's line, for mount events.
    std::optional<MountEntry> mount;
    // The kernel name of the device, for device events ("loop6").
    std::string device;
};

struct BlockEvent {
    std::string action;  // "add", "remove", "change", ...
    std::string device;  // kernel name, "" when unknown
};

// A source of block-device actions.
class BlockEventSource {
public:
    virtual ~BlockEventSource() = default;
    virtual int fd() const = 0;
    // The actions that are ready; never blocks.
    virtual std::vector<std::string> drainActions() = 0;
    // The same with the device of each; by default without it.
    virtual std::vector<BlockEvent> drainEvents();
    // The block subsystem's events as udevd relays them; with
    // `kernelWithoutUdevd`, straight from the kernel where udevd does not
    // run (its control socket is missing). Null when it cannot be opened.
    static std::unique_ptr<BlockEventSource> udev(bool kernelWithoutUdevd = false);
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
        // Block actions reported, as appeared, disappeared and changed.
        bool reportDeviceAddRemove = false;
        // Report a mount whose options, source or root changed.
        bool reportMountChanges = false;
    };

    // Null when neither the mount table nor a block source is there.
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
