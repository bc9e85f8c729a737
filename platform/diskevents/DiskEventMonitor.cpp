/*
 * Turns mount table changes and udev block events into handler calls. start() opens the
 * descriptors, records the mounts already there and only then launches the thread, which waits in
 * one poll for a stop signal, a table change or a block event. After a table change the whole
 * table is read again and compared by mount ID with the record. Once the thread runs, it alone
 * uses that record, so no lock is needed.
 */
#include "platform/diskevents/DiskEventMonitor.hpp"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <set>

namespace tr::diskevents {
namespace {

class UdevBlockSource final : public BlockEventSource {
public:
    UdevBlockSource(struct ::udev* u, udev_monitor* m) : udev_(u), monitor_(m) {}
    ~UdevBlockSource() override {
        udev_monitor_unref(monitor_);
        udev_unref(udev_);
    }
    int fd() const override { return udev_monitor_get_fd(monitor_); }
    // The reverse of the base class, where drainEvents() calls drainActions(): this works only
    // because drainEvents() is overridden too, otherwise the two would call each other forever.
    std::vector<std::string> drainActions() override {
        std::vector<std::string> out;
        for (auto& e : drainEvents()) out.push_back(std::move(e.action));
        return out;
    }
    std::vector<BlockEvent> drainEvents() override {
        std::vector<BlockEvent> out;
        while (udev_device* d = udev_monitor_receive_device(monitor_)) {
            if (const char* a = udev_device_get_action(d)) {
                const char* name = udev_device_get_sysname(d);
                // The strings belong to the device, so they are copied before it is unreferenced.
                out.push_back({a, name ? name : ""});
            }
            udev_device_unref(d);
        }
        return out;
    }

private:
    struct ::udev* udev_;
    udev_monitor* monitor_;
};

}  // namespace

std::vector<BlockEvent> BlockEventSource::drainEvents() {
    std::vector<BlockEvent> out;
    for (auto& a : drainActions()) out.push_back({std::move(a), {}});
    return out;
}

std::unique_ptr<BlockEventSource> BlockEventSource::udev(bool kernelWithoutUdevd) {
    struct ::udev* u = udev_new();
    if (!u) return nullptr;
    // Without udevd nothing is relayed on the "udev" group: listen to the
    // kernel's own messages then.
    const bool udevd = !kernelWithoutUdevd || ::access("/run/udev/control", F_OK) == 0;
    udev_monitor* m = udev_monitor_new_from_netlink(u, udevd ? "udev" : "kernel");
    if (!m || udev_monitor_filter_add_match_subsystem_devtype(m, "block", nullptr) < 0 ||
        udev_monitor_enable_receiving(m) < 0) {
        if (m) udev_monitor_unref(m);
        udev_unref(u);
        return nullptr;
    }
    // Non-blocking, so a drain never waits.
    int fd = udev_monitor_get_fd(m);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return std::make_unique<UdevBlockSource>(u, m);
}

std::unique_ptr<DiskEventMonitor> DiskEventMonitor::start(Options options, Handler handler) {
    std::unique_ptr<DiskEventMonitor> m(new DiskEventMonitor);
    if (options.mountInfoPath.empty()) options.mountInfoPath = "/proc/self/mountinfo";
    m->mountInfo_.reset(::open(options.mountInfoPath.c_str(), O_RDONLY | O_CLOEXEC));
    m->wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // One source is enough, but the eventfd is required: without it the destructor could not end a
    // poll that has no timeout.
    if (!m->wake_ || (!m->mountInfo_ && !options.blocks)) return nullptr;
    m->options_ = std::move(options);
    m->handler_ = std::move(handler);
    // The table as it is now, before start() returns: a mount made right
    // after it is an event.
    for (auto& e : m->readTable()) {
        bool snapshot = m->options_.isSnapshotMount && m->options_.isSnapshotMount(e);
        m->known_.emplace(e.mountID, std::make_pair(e, snapshot));
    }
    // Comes last, so the thread finds options_, handler_ and known_ complete; the raw pointer
    // stays valid because the destructor joins before the members go.
    m->thread_ = std::thread([p = m.get()] { p->run(); });
    return m;
}

// Must not run on the monitor's own thread, so a handler must not destroy the monitor: a thread
// cannot join itself.
DiskEventMonitor::~DiskEventMonitor() {
    // The eventfd stays readable until it is read, so the signal is not lost when the thread is in
    // a handler or has not reached poll yet.
    uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
}

std::vector<MountEntry> DiskEventMonitor::readTable() {
    if (!mountInfo_) return {};
    // The descriptor stays open for poll, so each reading rewinds it; the text is gathered whole
    // before parsing because a line may span two reads.
    std::string text;
    char buf[16384];
    ::lseek(mountInfo_.get(), 0, SEEK_SET);
    ssize_t n;
    while ((n = ::read(mountInfo_.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    auto entries = MountTable::parse(text);
    if (options_.acceptMount) std::erase_if(entries, [this](const MountEntry& e) { return !options_.acceptMount(e); });
    return entries;
}

void DiskEventMonitor::run() {
    pthread_setname_np(pthread_self(), "tr.diskevents");
    auto& known = known_;
    auto classify = [this](const MountEntry& e) {
        return options_.isSnapshotMount ? options_.isSnapshotMount(e) : false;
    };

    for (;;) {
        // poll ignores a negative descriptor, so a missing source keeps its slot and the indexes
        // below stay fixed.
        pollfd fds[3] = {{wake_.get(), POLLIN, 0}, {mountInfo_ ? mountInfo_.get() : -1, POLLPRI, 0}, {-1, POLLIN, 0}};
        if (options_.blocks) fds[2].fd = options_.blocks->fd();
        int n = ::poll(fds, 3, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) return;
        if (fds[1].revents & (POLLPRI | POLLERR)) {
            // With mounts 20 and 31 known and 20 and 45 in the table, the first loop reports 45 as
            // appeared and adds it, then the second finds 31 not in `seen`, reports it as
            // disappeared and erases it.
            std::set<uint64_t> seen;
            std::vector<DiskEvent> events;
            for (auto& e : readTable()) {
                seen.insert(e.mountID);
                if (auto it = known.find(e.mountID); it != known.end()) {
                    auto& old = it->second.first;
                    if (options_.reportMountChanges &&
                        (old.mountOptions != e.mountOptions || old.superOptions != e.superOptions ||
                         old.source != e.source || old.root != e.root)) {
                        bool snapshot = classify(e);
                        events.push_back({DiskEventKind::changed, e.mountPoint, e.fsType, snapshot, e, {}});
                        // Replaces the stored entry, so the next reading compares with the new
                        // state and does not report the same change again.
                        it->second = std::make_pair(e, snapshot);
                    }
                    continue;
                }
                bool snapshot = classify(e);
                events.push_back({DiskEventKind::appeared, e.mountPoint, e.fsType, snapshot, e, {}});
                known.emplace(e.mountID, std::make_pair(e, snapshot));
            }
            for (auto it = known.begin(); it != known.end();) {
                if (seen.count(it->first)) {
                    ++it;
                    continue;
                }
                events.push_back({DiskEventKind::disappeared, it->second.first.mountPoint, it->second.first.fsType,
                                  it->second.second, it->second.first, {}});
                it = known.erase(it);
            }
            // Handlers run only once known_ matches the table just read; disappeared mounts come
            // last.
            for (auto& ev : events) handler_(ev);
        }
        if (options_.blocks && (fds[2].revents & POLLIN)) {
            for (auto& block : options_.blocks->drainEvents()) {
                // A change is reported whatever the options say; actions other than these three
                // are dropped.
                if (block.action == "change") {
                    handler_({DiskEventKind::changed, {}, {}, false, std::nullopt, block.device});
                } else if (options_.reportDeviceAddRemove && block.action == "add") {
                    handler_({DiskEventKind::appeared, {}, {}, false, std::nullopt, block.device});
                } else if (options_.reportDeviceAddRemove && block.action == "remove") {
                    handler_({DiskEventKind::disappeared, {}, {}, false, std::nullopt, block.device});
                }
            }
        }
    }
}

}  // namespace tr::diskevents
