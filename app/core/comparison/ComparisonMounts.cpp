/*
 * Mounts two snapshots through asynchronous helper calls, keeps them pinned while a window is
 * open, and afterwards takes down what the window itself mounted. ClientMountCalls runs the
 * blocking calls on an offloader; ComparisonMounts turns their answers into one record per XID.
 * Closing sorts those records into mounts to release, to keep, or to leave until a reveal is
 * answered, and MountReleaser then unpins and unmounts with retries. Answers can arrive after the
 * window has closed or gone, so callbacks check a guard and closing_ before they touch the
 * records. close() or closeHeld() has to run before destruction, because the destructor neither
 * unpins nor unmounts.
 */
#include "app/core/comparison/ComparisonMounts.hpp"

#include <chrono>
#include <future>
#include <set>
#include <utility>

#include <QCoreApplication>
#include <QPointer>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "shared/client/HelperClient.hpp"
#include "shared/core/OSLog.hpp"
#include "shared/mounts/MountTable.hpp"
#include "shared/protocol/TessaruneXPC.hpp"

namespace tr::app {

namespace {

using namespace std::chrono_literals;

const oslog::Logger kLog("com.brambleoak.tessarune", "comparison");

// Counted from the answer of one pin call to the start of the next, so a slow call stretches the
// period.
constexpr runtime::Duration kPinInterval = 30s;
// Applied before the first unmount even when there was no token to unpin.
constexpr runtime::Duration kPauseBeforeUnmount = 500ms;
// Seven pauses: at most eight unmount calls for a mount someone else pins.
const std::vector<runtime::Duration> kUnmountPauses = {350ms, 500ms, 750ms, 1000ms, 1500ms, 2250ms, 3000ms};

}  // namespace

void ClientMountCalls::mountSnapshots(std::vector<protocol::SnapshotMountSpec> specs,
                                      std::function<void(Result<std::vector<protocol::SnapshotMountOutcome>>)> done) {
    // The work captures the client, not this object, so a queued call does not depend on
    // ClientMountCalls still existing. The client itself must outlive the offloaded work.
    auto& c = client_;
    offloader_.call<Result<std::vector<protocol::SnapshotMountOutcome>>>(
        context_, [&c, specs] { return c.mountSnapshots(specs); }, std::move(done));
}

void ClientMountCalls::mountSnapshot(protocol::SnapshotMountSpec spec, std::function<void(Result<std::string>)> done) {
    auto& c = client_;
    offloader_.call<Result<std::string>>(
        context_, [&c, spec] { return c.mountSnapshot(spec.name, spec.volumeUUID, spec.xid); }, std::move(done));
}

void ClientMountCalls::pin(std::vector<std::string> paths, std::string reason, std::optional<std::string> token,
                           std::function<void(Result<std::string>)> done) {
    auto& c = client_;
    offloader_.call<Result<std::string>>(
        context_, [&c, paths, reason, token] { return c.pinSnapshotMounts(paths, reason, token); }, std::move(done));
}

void ClientMountCalls::unpin(std::string token, std::function<void()> done) {
    auto& c = client_;
    // The outcome of the unpin is dropped: `done` runs on failure too, so a release goes on to its
    // unmounts either way.
    offloader_.call<bool>(
        context_, [&c, token] { return c.unpinSnapshotMounts(token).ok(); }, [done = std::move(done)](bool) { done(); });
}

void ClientMountCalls::unmount(std::string path, std::function<void(Status)> done) {
    auto& c = client_;
    offloader_.call<Status>(context_, [&c, path] { return c.unmountSnapshot(path); }, std::move(done));
}

void ClientMountCalls::unmountAll(std::vector<std::string> paths,
                                  std::function<void(Result<std::vector<protocol::SnapshotPathOutcome>>)> done) {
    auto& c = client_;
    offloader_.call<Result<std::vector<protocol::SnapshotPathOutcome>>>(
        context_, [&c, paths] { return c.unmountSnapshots(paths); }, std::move(done));
}

bool ClientMountCalls::isMountPoint(const std::string& path) { return MountTable::isMountPoint(path); }

void ClientMountCalls::releaseBeforeQuit(std::optional<std::string> token, std::vector<std::string> paths) {
    if (!token && paths.empty()) return;
    // Still off the GUI thread, but waited for: the loop that would carry
    // the answers has ended.
    auto ended = std::make_shared<std::promise<void>>();
    // The promise is shared with the worker because the wait below can time out; the worker then
    // still sets a promise that exists.
    auto future = ended->get_future();
    auto& c = client_;
    // Unpinning comes first so that the window's own pin does not hold the mounts during the
    // single unmount. Both results are ignored, as there is no time for a retry.
    offloader_.run([&c, ended, token = std::move(token), paths = std::move(paths)] {
        if (token) (void)c.unpinSnapshotMounts(*token);
        if (!paths.empty()) (void)c.unmountSnapshots(paths);
        ended->set_value();
    });
    // Bounds the delay of the quit to ten seconds. After that the quit goes on while the worker
    // may still be busy.
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        kLog.error("Diff-window release at quit still waiting for the helper");
}

MountReleaser::MountReleaser(MountCalls& calls, runtime::Clock& clock, QObject* parent)
    : QObject(parent), calls_(calls), clock_(clock) {
    // Without an application object there is no quit signal, and the callbacks given to
    // releaseAtQuit would not be run by it.
    if (auto* application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, &MountReleaser::quitting);
}

uint64_t MountReleaser::releaseAtQuit(std::function<std::vector<std::string>()> unanswered) {
    // Keys start at 1 and are not reused, so forgetting a key that is already gone cannot drop
    // another window's entry.
    const uint64_t key = ++nextAtQuit_;
    atQuit_.emplace(key, std::move(unanswered));
    return key;
}

void MountReleaser::forgetAtQuit(uint64_t key) { atQuit_.erase(key); }

void MountReleaser::quitting() {
    std::vector<std::string> paths;
    // The map is emptied before the callbacks run, so a forgetAtQuit during the loop cannot
    // disturb the iteration and a second quit signal finds nothing.
    for (auto& [key, unanswered] : std::exchange(atQuit_, {})) {
        auto taken = unanswered();
        paths.insert(paths.end(), taken.begin(), taken.end());
    }
    // No token is passed: these paths come from windows that have closed, and closeHeld already
    // handed their token out.
    if (!paths.empty()) releaseBeforeQuit(std::nullopt, std::move(paths));
}

void MountReleaser::release(std::optional<std::string> token, std::vector<std::string> paths) {
    // Counts the whole release, not each attempt. Every branch that ends it (no paths, nothing
    // mounted, nothing busy, retries used up) must decrement once, or running() stays too high.
    ++running_;
    auto task = Task::make();
    auto afterUnpin = [this, task, paths = std::move(paths)]() mutable {
        if (paths.empty()) {
            --running_;
            task->finish();
            return;
        }
        task->pause(clock_, kPauseBeforeUnmount, this, [this, task, paths] { attempt(task, paths, 0); });
    };
    // With a token the rest waits for the unpin's answer; without one it starts at once, in this
    // call.
    if (token)
        calls_.unpin(*token, std::move(afterUnpin));
    else
        afterUnpin();
}

void MountReleaser::releaseBeforeQuit(std::optional<std::string> token, std::vector<std::string> paths) {
    // Paths that are no longer mounted are dropped first. If that leaves no path and there is no
    // token, ClientMountCalls returns without waiting.
    std::erase_if(paths, [this](const std::string& p) { return !calls_.isMountPoint(p); });
    calls_.releaseBeforeQuit(std::move(token), std::move(paths));
}

// Each attempt goes by the mount table rather than by the helper's answer: it unmounts what is
// mounted now, then looks again. A path that someone else unmounted meanwhile counts as done.
void MountReleaser::attempt(std::shared_ptr<Task> task, std::vector<std::string> paths, size_t attempt) {
    std::vector<std::string> remaining;
    for (const auto& p : paths)
        if (calls_.isMountPoint(p)) remaining.push_back(p);
    if (remaining.empty()) {
        --running_;
        task->finish();
        return;
    }
    calls_.unmountAll(remaining, [this, task, paths = std::move(paths), remaining, attempt](auto) {
        std::vector<std::string> busy;
        for (const auto& p : remaining)
            if (calls_.isMountPoint(p)) busy.push_back(p);
        if (busy.empty()) {
            --running_;
            task->finish();
            return;
        }
        // Attempts count from 0. Attempt 0 waits 350 ms before attempt 1, attempt 6 waits 3000 ms
        // before attempt 7, and attempt 7 finds no pause left and gives up. The pauses add up to
        // 9.35 s, after the initial 500 ms.
        if (attempt < kUnmountPauses.size()) {
            // The full list goes to the next attempt, which filters it again. With A gone and B
            // busy, only B is unmounted next time unless A has been mounted again.
            task->pause(clock_, kUnmountPauses[attempt], this,
                        [this, task, paths, attempt] { this->attempt(task, paths, attempt + 1); });
            return;
        }
        kLog.error(fmt::format("Diff-window auto-unmount still busy: {}", fmt::join(busy, ", ")));
        --running_;
        task->finish();
    });
}

ComparisonMounts::ComparisonMounts(MountCalls& calls, MountReleaser& releaser, runtime::Clock& clock,
                                   std::string volumeName, std::string volumeID, protocol::SnapshotRecord before,
                                   protocol::SnapshotRecord after, QObject* parent)
    : QObject(parent),
      calls_(calls),
      releaser_(releaser),
      clock_(clock),
      volumeName_(std::move(volumeName)),
      volumeID_(std::move(volumeID)),
      before_(std::move(before)),
      after_(std::move(after)) {}

ComparisonMounts::~ComparisonMounts() {
    // Stops the renewal loop only; the token and the mounts are left to an earlier close.
    if (pinTask_) pinTask_->cancel();
}

// The expected path, used to test for a mount before the helper has answered. Records hold the
// path from the answer instead.
std::string ComparisonMounts::mountPathOf(uint64_t xid) const {
    return TessaruneXPC::mountPath(volumeName_, volumeID_, xid);
}

// `done` means only that the answer was handled: it also runs after a failure or a close. It may
// be empty, while `alert` must be callable.
void ComparisonMounts::prepare(std::function<void(QString)> alert, std::function<void()> done) {
    std::vector<protocol::SnapshotMountSpec> specs;
    auto wasMounted = std::make_shared<std::map<uint64_t, bool>>();
    for (const auto* snap : {&before_, &after_}) {
        // The state is read before the mount call, because afterwards a mount made by this call
        // looks like one that was already there.
        if (wasMounted->count(snap->xid)) continue;  // one XID on both sides: one mount
        (*wasMounted)[snap->xid] = calls_.isMountPoint(mountPathOf(snap->xid));
        specs.push_back({snap->name, volumeID_, snap->xid});
    }
    QPointer<QObject> guard(this);
    calls_.mountSnapshots(specs, [this, guard, wasMounted, alert = std::move(alert), done = std::move(done)](
                                     Result<std::vector<protocol::SnapshotMountOutcome>> outcomes) {
        if (!guard || closing_) {
            // Closed meanwhile: only the mounts this call made go again.
            std::vector<std::string> made;
            if (outcomes)
                for (const auto& o : *outcomes)
                    if (o.path && !o.error) {
                        auto was = wasMounted->find(o.xid);
                        if (was == wasMounted->end() || !was->second) made.push_back(*o.path);
                    }
            if (!made.empty()) calls_.unmountAll(made, [](auto) {});
            if (done) done();
            return;
        }
        if (!outcomes) {
            alert(QStringLiteral("Could not mount snapshot for browsing: %1")
                      .arg(QString::fromStdString(outcomes.error().description)));
            if (done) done();
            return;
        }
        std::vector<std::string> pinned;
        for (const auto& o : *outcomes) {
            // One failed snapshot does not stop the other: it is reported, and the one that
            // mounted is still recorded and pinned.
            if (o.error) {
                alert(QStringLiteral("Could not mount snapshot for browsing: %1").arg(QString::fromStdString(*o.error)));
                continue;
            }
            if (!o.path) continue;
            pinned.push_back(*o.path);
            auto& r = records_[o.xid];
            r.path = *o.path;
            auto was = wasMounted->find(o.xid);
            // Ownership is never taken back here. If an earlier lease made the mount, it is found
            // mounted now, yet true || false stays true and the window still has to unmount it.
            r.ownedByWindow = r.ownedByWindow || was == wasMounted->end() || !was->second;
            r.retainedForWindow = true;
        }
        renewPin(pinned);
        if (done) done();
    });
}

void ComparisonMounts::renewPin(std::vector<std::string> paths) {
    if (paths.empty() || closing_) return;
    // The earlier loop is cancelled so that one loop does the renewing. token_ stays and goes into
    // the next pin call.
    if (pinTask_) pinTask_->cancel();
    pinTask_ = Task::make();
    pinPass(pinTask_, std::move(paths));
}

void ComparisonMounts::pinPass(std::shared_ptr<Task> task, std::vector<std::string> paths) {
    if (task->isCancelled() || closing_) {
        task->finish();
        return;
    }
    QPointer<QObject> guard(this);
    // The first pass sends no token; later ones send the last one answered. A failure leaves
    // token_ as it was and the loop goes on, until the task is cancelled or the window closes.
    calls_.pin(paths, kPinReason, token_, [this, guard, task, paths](Result<std::string> token) {
        if (!guard) return;
        if (token)
            token_ = *token;
        else
            kLog.error("Diff-window mount pin failed (retrying): " + token.error().description);
        task->pause(clock_, kPinInterval, this, [this, task, paths] { pinPass(task, paths); });
    });
}

// Success adds one lease, to be balanced by one release(xid). A failed mount leaves the records
// untouched, and if the window closes while the mount runs, `done` is not called.
void ComparisonMounts::lease(const protocol::SnapshotRecord& snapshot, const std::string& relativePath,
                             std::function<void(Result<Lease>)> done) {
    const uint64_t xid = snapshot.xid;
    const bool wasMounted = calls_.isMountPoint(mountPathOf(xid));
    QPointer<QObject> guard(this);
    // The releaser is captured by its own reference because the answer may come after this object
    // is gone, when its members can no longer be read.
    calls_.mountSnapshot({snapshot.name, volumeID_, xid},
                         [this, guard, &releaser = releaser_, xid, wasMounted, relativePath,
                          done = std::move(done)](Result<std::string> path) {
                             if (!guard || closing_) {
                                 // Closed meanwhile: a mount this call made goes
                                 // again; one that was there stays.
                                 if (path && !wasMounted) releaser.release(std::nullopt, {*path});
                                 return;
                             }
                             if (!path) {
                                 done(path.takeError());
                                 return;
                             }
                             auto& r = records_[xid];
                             r.path = *path;
                             r.ownedByWindow = r.ownedByWindow || !wasMounted;
                             r.leaseCount += 1;
                             // The strings are joined with no separator added: "/m/s1" and
                             // "/a/b.txt" give "/m/s1/a/b.txt", so the relative path brings its
                             // own leading slash.
                             done(Lease{*path + relativePath, xid});
                         });
}

void ComparisonMounts::release(uint64_t xid) {
    auto it = records_.find(xid);
    if (it == records_.end()) return;
    auto& r = it->second;
    // Clamped at zero, so a surplus release cannot cancel out a later lease.
    r.leaseCount = std::max(r.leaseCount - 1, 0);
    // Queued rather than done here, so a lease taken right after this release can still keep the
    // mount. With two leases the first release leaves 1 and queues nothing; the second reaches 0
    // and queues the unmount.
    if (r.leaseCount == 0 && r.ownedByWindow && !r.retainedForWindow && !r.retainedForFileManager)
        QMetaObject::invokeMethod(this, [this, xid] { scopedUnmount(xid); }, Qt::QueuedConnection);
}

void ComparisonMounts::scopedUnmount(uint64_t xid) {
    auto it = records_.find(xid);
    // A lease or a reveal since the release wins.
    if (it == records_.end() || !it->second.ownedByWindow || it->second.leaseCount != 0 ||
        it->second.retainedForWindow || it->second.retainedForFileManager)
        return;
    const std::string path = it->second.path;
    // Looks the record up again because the unmount is asynchronous: a lease counted meanwhile
    // must not lose its record.
    auto forget = [this, xid] {
        auto again = records_.find(xid);
        if (again != records_.end() && again->second.leaseCount == 0) records_.erase(again);
    };
    if (!calls_.isMountPoint(path)) {
        forget();
        return;
    }
    QPointer<QObject> guard(this);
    // A failed unmount keeps the record, so closeHeld can still hand the mount to the releaser.
    calls_.unmount(path, [guard, path, forget](Status s) {
        if (!guard) return;
        if (s)
            forget();
        else
            kLog.error("Diff-window scoped unmount of " + path + " failed: " + s.error().description);
    });
}

void ComparisonMounts::keepForFileManager(uint64_t xid) {
    // Guards the mount against scoped unmounts and makes closeHeld report it as kept, if the
    // window owns it. An unknown XID is ignored.
    if (auto it = records_.find(xid); it != records_.end()) it->second.retainedForFileManager = true;
}

ComparisonMounts::RevealAnswer ComparisonMounts::beginReveal(uint64_t xid) {
    auto it = records_.find(xid);
    // With no record, or after the close, the caller still gets a callable answer; it does nothing
    // and returns no path.
    if (it == records_.end() || closing_) return [](bool) { return std::optional<std::string>(); };
    it->second.revealsPending += 1;
    QPointer<ComparisonMounts> guard(this);
    // The answer shares ownership of the after-close map, so it works once the window is
    // destroyed. The releaser is held by reference and must outlive every answer.
    return [guard, xid, &releaser = releaser_,
            afterClose = revealedAfterClose_](bool shown) -> std::optional<std::string> {
        // While the window is open the answer updates the record; after the close the records are
        // gone and the after-close map is counted down instead.
        if (guard && !guard->closing_) {
            auto r = guard->records_.find(xid);
            if (r == guard->records_.end()) return std::nullopt;
            r->second.revealsPending = std::max(r->second.revealsPending - 1, 0);
            // Marked before the reveal's lease goes, so its release keeps it.
            if (shown) r->second.retainedForFileManager = true;
            return std::nullopt;
        }
        auto left = afterClose->left.find(xid);
        // No entry means nothing is left to decide, for instance because the mount was not the
        // window's, was already kept, or was taken at quit.
        if (left == afterClose->left.end()) return std::nullopt;
        left->second.shown = left->second.shown || shown;
        // Only the last answer decides, and one "shown" is enough. With two pending, true then
        // false: the first leaves 1 and returns nothing, the second reaches 0 and returns the
        // path.
        if (--left->second.pending > 0) return std::nullopt;
        auto ended = std::move(left->second);
        afterClose->left.erase(left);
        // The last answer came: the quit has nothing left to release.
        if (afterClose->left.empty() && afterClose->atQuit)
            releaser.forgetAtQuit(*std::exchange(afterClose->atQuit, std::nullopt));
        if (ended.shown) return ended.path;
        releaser.release(std::nullopt, {ended.path});
        return std::nullopt;
    };
}

void ComparisonMounts::retainForWindow(uint64_t xid) {
    // Holds the mount against scoped unmounts while the window is open. closeHeld does not look at
    // this flag, so the mount is still released at close.
    if (auto it = records_.find(xid); it != records_.end()) it->second.retainedForWindow = true;
}

ComparisonMounts::Closing ComparisonMounts::closeHeld() {
    // Set before anything else, so mount answers that arrive later undo their own mounts instead
    // of adding records.
    closing_ = true;
    if (pinTask_) pinTask_->cancel();
    pinTask_.reset();
    Closing closing;
    // Taken out rather than copied, so a second close does not hand the same token over again.
    closing.token = std::exchange(token_, std::nullopt);
    for (const auto& [xid, r] : records_) {
        // Mounts that were there before the window, or are gone already, appear in none of the
        // lists.
        if (!r.ownedByWindow || !calls_.isMountPoint(r.path)) continue;
        // An owned mount already kept goes to `kept` even with answers pending. One with 2 pending
        // and not kept waits with that count. The rest goes to `release`, whatever its lease
        // count.
        if (!r.retainedForFileManager && r.revealsPending > 0) {
            // The file manager may be about to show it: its answer decides.
            revealedAfterClose_->left[xid] = AfterClose{r.path, r.revealsPending, false};
            closing.revealing.push_back(r.path);
            continue;
        }
        (r.retainedForFileManager ? closing.kept : closing.release).push_back(r.path);
    }
    // With the records gone, a late release(xid) or an already queued scoped unmount finds nothing
    // and cannot compete with the releaser.
    records_.clear();
    if (!closing.revealing.empty()) {
        // The map lives while an answer may still come.
        std::weak_ptr<RevealsAfterClose> waiting = revealedAfterClose_;
        // The key is stored next to the map so that the last answer can remove this entry. At quit
        // the callback takes what is still unshown.
        revealedAfterClose_->atQuit = releaser_.releaseAtQuit([waiting] {
            auto left = waiting.lock();
            return left ? takeUnanswered(left->left) : std::vector<std::string>();
        });
    }
    return closing;
}

std::vector<std::string> ComparisonMounts::takeUnansweredReveals() { return takeUnanswered(revealedAfterClose_->left); }

std::vector<std::string> ComparisonMounts::takeUnanswered(std::map<uint64_t, AfterClose>& left) {
    std::vector<std::string> paths;
    for (auto it = left.begin(); it != left.end();) {
        // One that an answer showed already stays the file manager's.
        if (it->second.shown) {
            ++it;
            continue;
        }
        paths.push_back(it->second.path);
        // Erasing makes this a handover: a later answer finds no entry and cannot release the same
        // path twice.
        it = left.erase(it);
    }
    return paths;
}

std::vector<std::string> ComparisonMounts::close() {
    auto closing = closeHeld();
    // A token alone is enough to start a release, since the pin must end even when no mount is
    // left to take down.
    if (!closing.release.empty() || closing.token)
        releaser_.release(std::move(closing.token), std::move(closing.release));
    // Mounts still waiting for a reveal are not in this list; their answers return the path later
    // if it was shown.
    return closing.kept;
}

}  // namespace tr::app
