// The mounts a comparison window reads its two snapshots through: records
// per XID, one pin renewed while the window is open, leases for single
// operations, and the release at close, which outlives the window.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "app/core/helper/HelperCalls.hpp"
#include "app/core/common/Task.hpp"
#include "shared/core/Result.hpp"
#include "shared/protocol/SnapshotRecords.hpp"
#include "shared/runtime/Clock.hpp"

namespace tr::app {

// The helper's mount calls, each answered on the GUI thread, and the mount
// table's test of a path.
class MountCalls {
public:
    virtual ~MountCalls() = default;
    virtual void mountSnapshots(std::vector<protocol::SnapshotMountSpec> specs,
                                std::function<void(Result<std::vector<protocol::SnapshotMountOutcome>>)> done) = 0;
    virtual void mountSnapshot(protocol::SnapshotMountSpec spec, std::function<void(Result<std::string>)> done) = 0;
    virtual void pin(std::vector<std::string> paths, std::string reason, std::optional<std::string> token,
                     std::function<void(Result<std::string>)> done) = 0;
    virtual void unpin(std::string token, std::function<void()> done) = 0;
    virtual void unmount(std::string path, std::function<void(Status)> done) = 0;
    virtual void unmountAll(std::vector<std::string> paths,
                            std::function<void(Result<std::vector<protocol::SnapshotPathOutcome>>)> done) = 0;
    virtual bool isMountPoint(const std::string& path) = 0;
    // At quit, when no answer can come back through the event loop: the
    // unpin, then one unmount, waited for.
    virtual void releaseBeforeQuit(std::optional<std::string> token, std::vector<std::string> paths) {
        if (token) unpin(*token, [] {});
        if (!paths.empty()) unmountAll(std::move(paths), [](auto) {});
    }
};

// The process's HelperClient on an offloader, answers on the GUI thread
// (dropped with `context`), and the mount table.
class ClientMountCalls final : public MountCalls {
public:
    ClientMountCalls(QObject* context, client::HelperClient& client, Offloader& offloader = HelperCalls::shared())
        : context_(context), client_(client), offloader_(offloader) {}
    void mountSnapshots(std::vector<protocol::SnapshotMountSpec> specs,
                        std::function<void(Result<std::vector<protocol::SnapshotMountOutcome>>)> done) override;
    void mountSnapshot(protocol::SnapshotMountSpec spec, std::function<void(Result<std::string>)> done) override;
    void pin(std::vector<std::string> paths, std::string reason, std::optional<std::string> token,
             std::function<void(Result<std::string>)> done) override;
    void unpin(std::string token, std::function<void()> done) override;
    void unmount(std::string path, std::function<void(Status)> done) override;
    void unmountAll(std::vector<std::string> paths,
                    std::function<void(Result<std::vector<protocol::SnapshotPathOutcome>>)> done) override;
    bool isMountPoint(const std::string& path) override;
    void releaseBeforeQuit(std::optional<std::string> token, std::vector<std::string> paths) override;

private:
    QObject* context_;
    client::HelperClient& client_;
    Offloader& offloader_;
};

struct MountRecord {
    std::string path;  // as the helper answered it
    bool ownedByWindow = false;
    int leaseCount = 0;
    bool retainedForWindow = false;
    bool retainedForFileManager = false;
    int revealsPending = 0;  // file-manager answers still to come
    bool operator==(const MountRecord&) const = default;
};

// Application-lifetime: unpins and unmounts what a closed window leaves,
// retrying busy mounts, whatever happened to the window meanwhile.
class MountReleaser final : public QObject {
public:
    MountReleaser(MountCalls& calls, runtime::Clock& clock, QObject* parent = nullptr);
    void release(std::optional<std::string> token, std::vector<std::string> paths);
    // The same at quit: the unpin and one unmount, before the loop ends.
    void releaseBeforeQuit(std::optional<std::string> token, std::vector<std::string> paths);
    // Mounts of a closed window that wait for the file manager's answer to
    // a reveal: at quit no answer comes any more, so what `unanswered` then
    // takes is released before the loop ends. The key drops it once the
    // last answer came, so a long-running application keeps none of them.
    uint64_t releaseAtQuit(std::function<std::vector<std::string>()> unanswered);
    void forgetAtQuit(uint64_t key);
    // Releases still running, and closed windows' reveals still waiting.
    int running() const { return running_; }
    size_t waitingAtQuit() const { return atQuit_.size(); }

private:
    void attempt(std::shared_ptr<Task> task, std::vector<std::string> paths, size_t attempt);
    void quitting();
    MountCalls& calls_;
    runtime::Clock& clock_;
    int running_ = 0;
    std::map<uint64_t, std::function<std::vector<std::string>()>> atQuit_;
    uint64_t nextAtQuit_ = 0;
};

class ComparisonMounts final : public QObject {
public:
    struct Lease {
        std::string path;  // the mount path with the relative path appended
        uint64_t xid = 0;
    };

    ComparisonMounts(MountCalls& calls, MountReleaser& releaser, runtime::Clock& clock, std::string volumeName,
                     std::string volumeID, protocol::SnapshotRecord before, protocol::SnapshotRecord after,
                     QObject* parent = nullptr);
    ~ComparisonMounts() override;

    // Mounts both snapshots once the comparison is loaded and starts the pin.
    // `alert` gets "Could not mount snapshot for browsing: …".
    void prepare(std::function<void(QString alert)> alert, std::function<void()> done = {});
    void lease(const protocol::SnapshotRecord& snapshot, const std::string& relativePath,
               std::function<void(Result<Lease>)> done);
    void release(uint64_t xid);
    void keepForFileManager(uint64_t xid);
    // A reveal of the mount starts. The returned call takes its answer, also
    // after the window closed: shown, the mount stays and its path comes
    // back once the window has closed (for the remains-mounted notice);
    // unshown after the close, the releaser unmounts what the window made.
    using RevealAnswer = std::function<std::optional<std::string>(bool shown)>;
    RevealAnswer beginReveal(uint64_t xid);
    void retainForWindow(uint64_t xid);
    // Ends the pin, hands the owned mounts nobody keeps to the releaser and
    // returns those kept for the file manager (for the remains-mounted notice).
    std::vector<std::string> close();
    // The same without the release, for a caller that must finish something
    // on the mounts first and then hands `release` to the releaser itself.
    struct Closing {
        std::optional<std::string> token;
        std::vector<std::string> release;
        std::vector<std::string> kept;
        // Left for the reveals still waiting for the file manager.
        std::vector<std::string> revealing;
    };
    // The mounts left for reveals no answer showed yet, taken: the quit
    // releases them, as no answer comes after it.
    std::vector<std::string> takeUnansweredReveals();
    Closing closeHeld();
    bool isClosed() const { return closing_; }

    const std::map<uint64_t, MountRecord>& records() const { return records_; }
    const std::optional<std::string>& pinToken() const { return token_; }

    static constexpr const char* kPinReason = "an open comparison window is browsing it";

private:
    std::string mountPathOf(uint64_t xid) const;
    void renewPin(std::vector<std::string> paths);
    void pinPass(std::shared_ptr<Task> task, std::vector<std::string> paths);
    void scopedUnmount(uint64_t xid);

    MountCalls& calls_;
    MountReleaser& releaser_;
    runtime::Clock& clock_;
    std::string volumeName_, volumeID_;
    protocol::SnapshotRecord before_, after_;
    std::map<uint64_t, MountRecord> records_;
    std::optional<std::string> token_;
    std::shared_ptr<Task> pinTask_;
    bool closing_ = false;
    // Owned mounts whose reveals outlive the window: path, answers to come,
    // whether any showed it.
    struct AfterClose {
        std::string path;
        int pending = 0;
        bool shown = false;
    };
    // Those mounts, and the releaser's key for releasing them at quit until
    // the last answer came.
    struct RevealsAfterClose {
        std::map<uint64_t, AfterClose> left;
        std::optional<uint64_t> atQuit;
    };
    std::shared_ptr<RevealsAfterClose> revealedAfterClose_ = std::make_shared<RevealsAfterClose>();
    static std::vector<std::string> takeUnanswered(std::map<uint64_t, AfterClose>& left);
};

}  // namespace tr::app
