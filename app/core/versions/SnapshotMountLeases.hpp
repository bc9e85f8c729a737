// Snapshot mounts that windows use to show, reveal or compare earlier
// versions. Each mount is leased by named holders (one per window), kept
// pinned in the helper while any holder uses it, and unpinned and unmounted
// (when this registry made it) once the last holder lets go.
//
// Every helper call of one snapshot runs after the previous one answered:
// a release unpins before it unmounts (the helper refuses to unmount a
// pinned mount), a pin still in flight at release is unpinned once it
// answers, and a new mount of a snapshot waits for the unmount of its last
// lease. Each lease has a pin of its own (the helper takes at most 16 paths
// a pin), all renewed in one pass every 30 seconds of boot time.
#pragma once

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/core/helper/HelperCalls.hpp"
#include "shared/core/Result.hpp"
#include "shared/runtime/Clock.hpp"

namespace tr::client {
class HelperClient;
}

namespace tr::app {

// What a mount request found: the mount path, and whether this request made
// the mount (false when the mount point was mounted before).
struct LeaseMount {
    std::string path;
    bool owned = false;
};

// The helper calls of the registry, answered on the GUI thread.
class MountLeaseEndpoint {
public:
    virtual ~MountLeaseEndpoint() = default;
    // Notes whether the snapshot's mount point is mounted already, then mounts.
    virtual void mount(const std::string& volumeName, const std::string& volumeUUID, uint64_t xid,
                       const std::string& snapshotName, std::function<void(Result<LeaseMount>)> done) = 0;
    // The token to renew with; `token` absent asks for a new pin.
    virtual void pin(const std::string& path, const std::string& reason, const std::optional<std::string>& token,
                     std::function<void(Result<std::string>)> done) = 0;
    virtual void unpin(const std::string& token, std::function<void(Status)> done) = 0;
    virtual void unmount(const std::string& path, std::function<void(Status)> done) = 0;
};

// Through HelperClient, every call on HelperCalls.
class ClientMountLeaseEndpoint final : public MountLeaseEndpoint {
public:
    ClientMountLeaseEndpoint(QObject* context, client::HelperClient& client,
                             Offloader& offloader = HelperCalls::shared());
    void mount(const std::string& volumeName, const std::string& volumeUUID, uint64_t xid,
               const std::string& snapshotName, std::function<void(Result<LeaseMount>)> done) override;
    void pin(const std::string& path, const std::string& reason, const std::optional<std::string>& token,
             std::function<void(Result<std::string>)> done) override;
    void unpin(const std::string& token, std::function<void(Status)> done) override;
    void unmount(const std::string& path, std::function<void(Status)> done) override;

private:
    QPointer<QObject> context_;
    client::HelperClient& client_;
    Offloader& offloader_;
};

class SnapshotMountLeases : public QObject {
    Q_OBJECT
public:
    struct Key {
        std::string volumeUUID;  // compared exactly, as the caller gives it
        uint64_t xid = 0;
        auto operator<=>(const Key&) const = default;
    };
    struct Request {
        std::string volumeUUID;
        std::string volumeName;
        uint64_t xid = 0;
        std::string snapshotName;
        Key key() const { return {volumeUUID, xid}; }
    };
    using Log = std::function<void(const std::string&)>;
    using Answer = std::function<void(Result<std::string>)>;

    static constexpr const char* kPinReason = "a Version Control window is using it";
    static constexpr const char* kPinFailedPrefix = "Version Control mount pin failed (retrying): ";

    // `log` receives the pin failure lines; absent: the journal.
    SnapshotMountLeases(MountLeaseEndpoint& endpoint, runtime::Clock& clock, Log log = {},
                        QObject* parent = nullptr);
    ~SnapshotMountLeases() override;

    // The application's registry, made on first use.
    static SnapshotMountLeases& shared();

    // Answers the mount path on the GUI thread. Acquisitions of a snapshot
    // whose mount is under way join it and get its one answer; a holder
    // released before then gets a cancellation (`cancelledOperationError`).
    void acquire(const Request& request, const std::string& holder, Answer done);
    // The holder gives up every lease it holds.
    void release(const std::string& holder);

    // For views and tests: the mounted path of a lease, and its holders.
    std::optional<std::string> leasedPath(const Key& key) const;
    std::set<std::string> holders(const Key& key) const;
    // True once the helper answered a pin of the lease.
    bool isPinned(const Key& key) const;
    size_t leaseCount() const { return leases_.size(); }

signals:
    void leasesChanged();

private:
    struct Lease {
        std::set<std::string> holders;
        bool mounted = false;  // false while its mount call runs
        std::string path;
        bool owned = false;
        std::vector<std::pair<std::string, Answer>> waiters;
    };
    // The helper calls of one snapshot, one at a time. The token outlives
    // the lease, so a pin answer after release is still unpinned.
    struct Calls {
        std::deque<std::function<void(std::function<void()>)>> queued;
        bool busy = false;
        bool pinQueued = false;
        std::optional<std::string> token;
    };

    void enqueue(const Key& key, std::function<void(std::function<void()>)> op);
    void runNext(const Key& key);
    void mounted(const Key& key, Result<LeaseMount> answer);
    void enqueuePin(const Key& key);
    void pinned(const Key& key, const std::shared_ptr<Calls>& calls, Result<std::string> answer);
    void enqueueUnpin(const Key& key);
    void enqueueUnmount(const Key& key, const std::string& path);
    void scheduleRenewal();
    void renew();

    MountLeaseEndpoint& endpoint_;
    runtime::Clock& clock_;
    Log log_;
    std::map<Key, Lease> leases_;
    std::map<Key, std::shared_ptr<Calls>> calls_;
    std::shared_ptr<runtime::Alarm> renewal_;
    uint64_t renewalGeneration_ = 0;
};

}  // namespace tr::app
