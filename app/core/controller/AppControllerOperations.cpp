// The snapshot operations the windows start: each asks the helper, then
// reports through the status line, an alert or a notice, relists the
// selected volume when it was the one operated on, and has the activity
// history catch up.
#include <fmt/format.h>

#include <algorithm>

#include "app/core/controller/AppController.hpp"
#include "app/core/controller/HelperTrackers.hpp"
#include "shared/client/HelperClient.hpp"
#include "shared/mounts/MountTable.hpp"
#include "shared/protocol/TessaruneXPC.hpp"
#include "shared/volumes/APFSVolume.hpp"

namespace tr::app {
namespace {

using protocol::SnapshotDeleteSpec;
using protocol::SnapshotMountOutcome;
using protocol::SnapshotMountSpec;
using protocol::SnapshotNameOutcome;
using protocol::SnapshotPathOutcome;

// Only the exact count 1 is singular, so 0 gives "0 snapshots".
std::string plural(size_t n) { return n == 1 ? "" : "s"; }

// The counts of a batch answer: T outcomes, F of them failed.
struct Tally {
    size_t total = 0, failed = 0;
    size_t done() const { return total - failed; }
};

// Works for any outcome type with an error member that tests true on failure. The total is the
// number of outcomes the helper answered with, not the number requested: five outcomes with two
// errors give total 5, failed 2, done() 3.
template <class Outcome>
Tally tally(const std::vector<Outcome>& outcomes) {
    Tally t{outcomes.size(), 0};
    for (const auto& o : outcomes)
        if (o.error) ++t.failed;
    return t;
}

}  // namespace

// Builds the alert body with one "label: error" line for each of the first three failures, so a
// large batch cannot produce an endless alert. Five failures give three lines and then "…and 2
// more"; exactly three give no trailer, and an empty list gives an empty string.
std::string AppController::failureSummary(const std::vector<FailureItem>& items) {
    std::string out;
    for (size_t i = 0; i < items.size() && i < 3; ++i) {
        if (i) out += "\n";
        out += items[i].label + ": " + items[i].error.value_or("unknown error");
    }
    if (items.size() > 3) out += fmt::format("\n\u2026and {} more", items.size() - 3);
    return out;
}

// The path is derived from the volume's name and id and the snapshot's XID, not remembered from
// the mount. Unmounting and revealing both rely on this, so a change to the scheme would make them
// look for earlier mounts in the wrong place.
std::string AppController::snapshotMountPath(const SnapshotRecord& snapshot, const APFSVolume& volume) const {
    return TessaruneXPC::mountPath(volume.name, volume.id, snapshot.xid);
}

// Runs done exactly once from here or hands it to the refresh. It is called without a null check,
// so callers pass a wrapper of their own rather than the optional callback they were given. The
// comparison is by volume id against the selection at the time of the answer, which may have
// changed since the operation began.
void AppController::relistIfSelected(const APFSVolume& volume, Done done) {
    if (selected_ && selected_->id == volume.id) return refreshSnapshots(volume, false, std::move(done));
    done();
}

// ---- Create ----

void AppController::createSnapshot(const APFSVolume& volume, const std::string& label,
                                   ManualSnapshotDisposition disposition, Done done) {
    // The common end of every path below. It must run once for the one beginBusy(), or the busy
    // state would not balance. Busy ends before done is called, so the caller's continuation no
    // longer runs under this operation's mark.
    auto finish = [this, done] {
        later([this] { ingestActivity(false); });
        endBusy();
        if (done) done();
    };
    // Nothing was created on this path, so there is no relisting and the operation ends at once.
    auto failed = [this, finish](const Error& e) {
        setStatusMessage("Create failed: " + e.localizedDescription());
        setActionError(ActionError::make("Couldn't create snapshot", e.localizedDescription()));
        finish();
    };
    // Success finishes only after the relisting, so done finds the new snapshot's volume already
    // refreshed if it is the selected one.
    auto created = [this, volume, finish](const std::string& name) {
        setStatusMessage("Created " + name);
        relistIfSelected(volume, finish);
    };
    beginBusy();
    auto& client = services_.client;
    std::string id = volume.id;
    // An expiring snapshot is made as a safety snapshot and needs one helper call. Any other
    // disposition takes two: create, then protect.
    if (disposition == ManualSnapshotDisposition::expiring) {
        call<Result<std::string>>([&client, id, label] { return client.createSafetySnapshot(id, label); },
                                  [created, failed](Result<std::string> name) {
                                      if (name) return created(name.value());
                                      failed(name.error());
                                  });
        return;
    }
    // The second request starts only from the first one's answer, because protection needs the
    // name the helper gave the new snapshot.
    call<Result<std::string>>(
        [&client, id, label] { return client.createSnapshot(id, label); },
        [this, &client, id, volume, created, failed, finish](Result<std::string> name) {
            if (!name) return failed(name.error());
            std::string made = name.value();
            call<Status>([&client, id, made] { return client.setProtected(made, id, true); },
                         [this, volume, made, created, finish](Status protectedOK) {
                             // Failing to protect does not undo the creation. The snapshot exists,
                             // so the message says both things and the volume is still relisted,
                             // unlike after a failed create.
                             if (protectedOK) return created(made);
                             const auto& e = protectedOK.error();
                             setStatusMessage("Created " + made + " but couldn't protect: " + e.localizedDescription());
                             setActionError(
                                 ActionError::make("Snapshot created, but couldn't protect it", e.localizedDescription()));
                             relistIfSelected(volume, finish);
                         });
        });
}

// ---- Bulk delete, mount, unmount ----

void AppController::deleteSnapshots(std::vector<SnapshotRecord> snapshots, const APFSVolume& volume, Done done) {
    // An empty selection counts as finished: done runs at once, without a helper call, a message
    // or a busy mark that would need ending.
    if (snapshots.empty()) {
        if (done) done();
        return;
    }
    // The list is taken by value so it can be reordered here; the helper receives the specs with
    // the highest XID first.
    sortByXIDDescending(snapshots);
    std::vector<SnapshotDeleteSpec> specs;
    // Each spec carries the protection state as the caller's records had it, which may be older
    // than the helper's own.
    for (const auto& s : snapshots) specs.push_back({s.name, s.isProtected});
    beginBusy();
    // Deletion is the one batch here that also raises a blocking operation, tied to this volume's
    // id. It stays up through the relisting and is cleared in the final callback, so every path
    // has to reach that callback.
    setBlockingOperation(BlockingOperation{
        specs.size() == 1 ? std::string("Deleting snapshot\u2026") : fmt::format("Deleting {} snapshots\u2026", specs.size()),
        "Reclaiming storage can take several minutes for large snapshots. Tessarune finishes this even if it looks "
        "slow, so leave it running.",
        volume.id});
    auto& client = services_.client;
    std::string id = volume.id;
    call<Result<std::vector<SnapshotNameOutcome>>>(
        [&client, specs, id] { return client.deleteSnapshots(specs, id); },
        [this, volume, done](Result<std::vector<SnapshotNameOutcome>> outcomes) {
            // Two levels of failure are told apart: the call itself failing, where no outcomes
            // exist, and single snapshots failing inside a call that was answered. Both continue
            // to the same relisting below.
            if (!outcomes) {
                setStatusMessage("Delete failed: " + outcomes.error().localizedDescription());
                setActionError(ActionError::make("Couldn't delete snapshots", outcomes.error().localizedDescription()));
            } else {
                auto t = tally(outcomes.value());
                if (t.failed == 0) {
                    setStatusMessage(fmt::format("Deleted {} snapshot{} from {}", t.done(), plural(t.done()), volume.name));
                } else {
                    // Reached only with at least one failure, so items has a first element for the
                    // status line. With five outcomes and two errors on volume "Data" the status
                    // reads "Deleted 3 from Data; 2 failed: " plus the first reason, and the alert
                    // title "Deleted 3 of 5 snapshots".
                    std::vector<FailureItem> items;
                    for (const auto& o : outcomes.value())
                        if (o.error) items.push_back({o.name, o.error});
                    setStatusMessage(fmt::format("Deleted {} from {}; {} failed: {}", t.done(), volume.name, t.failed,
                                                 items.front().error.value_or("unknown error")));
                    // When nothing was deleted the title drops the counts: one failure out of one
                    // gives "Couldn't delete snapshot", two out of two "Couldn't delete
                    // snapshots".
                    std::string title = t.failed == t.total
                                            ? "Couldn't delete snapshot" + plural(t.total)
                                            : fmt::format("Deleted {} of {} snapshots", t.done(), t.total);
                    setActionError(ActionError::make(title, failureSummary(items)));
                }
            }
            // Relisting happens after a failed call too, so the list is read again instead of
            // being assumed unchanged.
            relistIfSelected(volume, [this, done] {
                later([this] { ingestActivity(false); });
                endBusy();
                setBlockingOperation(std::nullopt);
                if (done) done();
            });
        });
}

// Follows the same course as deletion but without the blocking operation: one helper call for the
// whole batch, a tally of the outcomes, then a relisting that ends the busy state. Partial success
// is reported as such and snapshots that did mount stay mounted.
void AppController::mountSnapshots(const std::vector<SnapshotRecord>& snapshots, const APFSVolume& volume, Done done) {
    if (snapshots.empty()) {
        if (done) done();
        return;
    }
    std::vector<SnapshotMountSpec> specs;
    // The volume id is repeated in every spec because the mount request takes no separate volume
    // argument.
    for (const auto& s : snapshots) specs.push_back({s.name, volume.id, s.xid});
    beginBusy();
    auto& client = services_.client;
    call<Result<std::vector<SnapshotMountOutcome>>>(
        [&client, specs] { return client.mountSnapshots(specs); },
        [this, volume, done](Result<std::vector<SnapshotMountOutcome>> outcomes) {
            if (!outcomes) {
                setStatusMessage("Mount failed: " + outcomes.error().localizedDescription());
                setActionError(ActionError::make("Couldn't mount snapshots", outcomes.error().localizedDescription()));
            } else {
                auto t = tally(outcomes.value());
                if (t.failed == 0) {
                    setStatusMessage(fmt::format("Mounted {} snapshot{}", t.total, plural(t.total)));
                } else {
                    std::vector<FailureItem> items;
                    // Failures are labelled by XID here, for example "XID 42: " and the reason,
                    // whereas deletion labels them by name and unmounting by path.
                    for (const auto& o : outcomes.value())
                        if (o.error) items.push_back({fmt::format("XID {}", o.xid), o.error});
                    setStatusMessage(fmt::format("Mounted {} of {}; {} failed", t.done(), t.total, t.failed));
                    std::string title = t.failed == t.total
                                            ? "Couldn't mount snapshot" + plural(t.failed)
                                            : fmt::format("Mounted {} of {} snapshots", t.done(), t.total);
                    setActionError(ActionError::make(title, failureSummary(items)));
                }
            }
            relistIfSelected(volume, [this, done] {
                later([this] { ingestActivity(false); });
                endBusy();
                if (done) done();
            });
        });
}

// The request holds only paths, so it depends on snapshotMountPath() giving the same result as
// when the snapshots were mounted. A snapshot in the list that is not mounted is still sent; the
// helper's outcome for its path decides how it is reported.
void AppController::unmountSnapshots(const std::vector<SnapshotRecord>& snapshots, const APFSVolume& volume,
                                     Done done) {
    if (snapshots.empty()) {
        if (done) done();
        return;
    }
    std::vector<std::string> paths;
    for (const auto& s : snapshots) paths.push_back(snapshotMountPath(s, volume));
    beginBusy();
    auto& client = services_.client;
    call<Result<std::vector<SnapshotPathOutcome>>>(
        [&client, paths] { return client.unmountSnapshots(paths); },
        [this, volume, done](Result<std::vector<SnapshotPathOutcome>> outcomes) {
            if (!outcomes) {
                setStatusMessage("Unmount failed: " + outcomes.error().localizedDescription());
                setActionError(ActionError::make("Couldn't unmount snapshots", outcomes.error().localizedDescription()));
            } else {
                // An error on one path does not hide the others: four outcomes with one error read
                // "Unmounted 3 of 4; 1 failed", and the alert lists the path that failed.
                auto t = tally(outcomes.value());
                if (t.failed == 0) {
                    setStatusMessage(fmt::format("Unmounted {} snapshot{}", t.total, plural(t.total)));
                } else {
                    std::vector<FailureItem> items;
                    for (const auto& o : outcomes.value())
                        if (o.error) items.push_back({o.path, o.error});
                    setStatusMessage(fmt::format("Unmounted {} of {}; {} failed", t.done(), t.total, t.failed));
                    std::string title = t.failed == t.total
                                            ? "Couldn't unmount snapshot" + plural(t.failed)
                                            : fmt::format("Unmounted {} of {} snapshots", t.done(), t.total);
                    setActionError(ActionError::make(title, failureSummary(items)));
                }
            }
            relistIfSelected(volume, [this, done] {
                later([this] { ingestActivity(false); });
                endBusy();
                if (done) done();
            });
        });
}

// ---- Safety snapshots of all volumes ----

void AppController::snapshotAllVolumes(Done done) {
    if (!volumes_.empty()) return snapshotAllWith(volumes_, std::move(done));
    auto list = services_.listVolumes;
    services_.volumeScans.call<std::vector<APFSVolume>>(
        this, [list] { return list ? list(false, false) : std::vector<APFSVolume>{}; },
        [this, done](std::vector<APFSVolume> scanned) { snapshotAllWith(std::move(scanned), done); });
}

// Filters the volumes and starts the chain. The list is passed by value because eligible entries
// are moved out of it. What remains sits behind a shared pointer, since the chain's callbacks
// outlive this call and each of them needs the same list.
void AppController::snapshotAllWith(std::vector<APFSVolume> list, Done done) {
    auto eligible = std::make_shared<std::vector<APFSVolume>>();
    // Volumes that cannot hold snapshots would fail on every such machine.
    for (auto& v : list)
        if (!volumes::isBackupRole(v.role) && v.supportsSnapshots()) eligible->push_back(std::move(v));
    // With nothing to do the outcome is a failure, not an empty success. The chain is not entered,
    // as its final branch would read an empty failed list as "created on 0 volumes".
    if (eligible->empty()) {
        InboxPost notice;
        notice.title = "Snapshot failed";
        notice.message = "No btrfs volumes found.";
        notice.category = NotificationCategory::failure;
        notice.importance = NotificationImportance::critical;
        services_.inbox.post(notice);
        // The system notification is optional, so the hook is tested before use. Hook and notice
        // are copied into the deferred closure, which then depends on neither this frame nor the
        // services object.
        if (services_.postSystemNotification) {
            auto post = services_.postSystemNotification;
            later([post, notice] { post(notice.title, notice.message); });
        }
        if (done) done();
        return;
    }
    createSafetySnapshotsIn(eligible, 0, std::make_shared<std::vector<std::string>>(),
                            std::make_shared<std::vector<std::string>>(), std::make_shared<std::vector<std::string>>(),
                            std::move(done));
}

// Handles one volume per call and calls itself with index + 1 from the answer, so the requests run
// strictly one after another. The shared vectors collect results along the way. A failure is
// recorded and the chain goes on; once index reaches the list's size, the summary is posted.
void AppController::createSafetySnapshotsIn(std::shared_ptr<std::vector<APFSVolume>> list, size_t index,
                                            std::shared_ptr<std::vector<std::string>> created,
                                            std::shared_ptr<std::vector<std::string>> failed,
                                            std::shared_ptr<std::vector<std::string>> reasons, Done done) {
    auto join = [](const std::vector<std::string>& names) {
        std::string out;
        for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
        return out;
    };
    if (index < list->size()) {
        auto& client = services_.client;
        const auto& volume = (*list)[index];
        // Copied out of the list so the closures hold plain strings, not references into a vector
        // element.
        std::string id = volume.id, name = volume.name;
        call<Result<std::string>>([&client, id] { return client.createSafetySnapshot(id, "Quick"); },
                                  [this, list, index, created, failed, reasons, done, name](Result<std::string> made) {
                                      (made ? created : failed)->push_back(name);
                                      if (!made) {
                                          // One line per distinct reason: a refusal repeats per volume.
                                          const auto why = made.error().localizedDescription();
                                          if (std::find(reasons->begin(), reasons->end(), why) == reasons->end())
                                              reasons->push_back(why);
                                      }
                                      createSafetySnapshotsIn(list, index + 1, created, failed, reasons, done);
                                  });
        return;
    }
    InboxPost notice;
    // Reached once, after the last volume. In the example above the message is "Snapshots on A, C;
    // failed on B" under the title "Snapshots partially created". If all three had failed it would
    // be "Snapshots failed on A, B, C" under "Snapshot failed".
    if (failed->empty()) {
        notice.message = fmt::format("Safety snapshots created on {} volume{}: {}", created->size(),
                                     plural(created->size()), join(*created));
        notice.title = "Snapshots created";
        notice.category = NotificationCategory::success;
        notice.importance = NotificationImportance::normal;
    } else {
        notice.message = created->empty() ? "Snapshots failed on " + join(*failed)
                                          : "Snapshots on " + join(*created) + "; failed on " + join(*failed);
        // A run that made nothing did not partly succeed.
        notice.title = created->empty() ? "Snapshot failed" : "Snapshots partially created";
        notice.category = NotificationCategory::failure;
        notice.importance = NotificationImportance::critical;
    }
    setStatusMessage(notice.message);
    services_.inbox.post(notice);
    if (services_.postSystemNotification) {
        auto post = services_.postSystemNotification;
        later([post, notice] { post(notice.title, notice.message); });
    }
    // A notice alone may reach nobody (notifications off, no tray): the
    // helper's own words, such as its refusal of a non-administrator, go
    // to an alert as every other failed action's do.
    if (!failed->empty()) {
        // The alert starts with the notice's sentence and adds each distinct reason as its own
        // paragraph, so three volumes refused for the same cause show that cause once.
        std::string text = notice.message + ".";
        for (const auto& why : *reasons) text += "\n\n" + why;
        setActionError(ActionError::make(notice.title, text));
    }
    // Without a selection there is no list to bring up to date, so the run ends here. Otherwise
    // the selected volume is refreshed whether or not it was among those snapshotted.
    if (!selected_) {
        if (done) done();
        return;
    }
    refreshSnapshots(*selected_, false, [done] {
        if (done) done();
    });
}

// ---- Tag, protection, single mount, reveal ----

void AppController::setTag(const std::string& tag, const SnapshotRecord& snapshot, const APFSVolume& volume,
                           Done done) {
    tagSnapshot(tag, snapshot, volume, [done](std::optional<std::string>) {
        if (done) done();
    });
}

// Reports to the caller instead of raising an alert: answered receives the error text on failure
// and nullopt on success, so the caller decides how to show it. An empty tag clears the existing
// one. On success answered waits for the relisting; on failure it is called at once.
void AppController::tagSnapshot(const std::string& tag, const SnapshotRecord& snapshot, const APFSVolume& volume,
                                std::function<void(std::optional<std::string>)> answered) {
    auto& client = services_.client;
    std::string name = snapshot.name, id = volume.id;
    call<Status>([&client, name, id, tag] { return client.setSnapshotTag(name, id, tag); },
                 [this, name, tag, volume, answered](Status result) {
                     auto finish = [this, answered](std::optional<std::string> error) {
                         later([this] { ingestActivity(false); });
                         if (answered) answered(std::move(error));
                     };
                     if (!result) {
                         const auto text = result.error().localizedDescription();
                         setStatusMessage("Tag update failed: " + text);
                         return finish(text);
                     }
                     setStatusMessage(tag.empty() ? "Cleared tag on " + name : "Tagged " + name);
                     relistIfSelected(volume, [finish] { finish(std::nullopt); });
                 });
}

// Unlike tagging, a failure here raises an alert as well as the status line, because done carries
// no result the caller could show. The snapshot's current state is not checked first, so
// protecting an already protected one still sends the request.
void AppController::setProtected(bool isProtected, const SnapshotRecord& snapshot, const APFSVolume& volume,
                                 Done done) {
    auto& client = services_.client;
    std::string name = snapshot.name, id = volume.id;
    call<Status>([&client, name, id, isProtected] { return client.setProtected(name, id, isProtected); },
                 [this, name, isProtected, volume, done](Status result) {
                     auto finish = [this, done] {
                         later([this] { ingestActivity(false); });
                         if (done) done();
                     };
                     if (!result) {
                         const auto& text = result.error().localizedDescription();
                         setStatusMessage("Protection update failed: " + text);
                         setActionError(ActionError::make(
                             isProtected ? "Couldn't protect the snapshot" : "Couldn't unprotect the snapshot", text));
                         return finish();
                     }
                     setStatusMessage((isProtected ? "Protected " : "Unprotected ") + name);
                     relistIfSelected(volume, finish);
                 });
}

// The single mount gets a path back rather than a list of outcomes, so there is no tally. Since
// done runs after failure as well and is told nothing, a caller that needs to know must check the
// mount table, as revealInFileManager() does.
void AppController::mountSnapshot(const SnapshotRecord& snapshot, const APFSVolume& volume, Done done) {
    beginBusy();
    auto& client = services_.client;
    std::string name = snapshot.name, id = volume.id;
    uint64_t xid = snapshot.xid;
    call<Result<std::string>>([&client, name, id, xid] { return client.mountSnapshot(name, id, xid); },
                              [this, volume, done](Result<std::string> path) {
                                  auto finish = [this, done] {
                                      later([this] { ingestActivity(false); });
                                      endBusy();
                                      if (done) done();
                                  };
                                  if (!path) {
                                      const auto& text = path.error().localizedDescription();
                                      setStatusMessage("Mount failed: " + text);
                                      setActionError(ActionError::make("Couldn't mount the snapshot", text));
                                      return finish();
                                  }
                                  setStatusMessage("Mounted at " + path.value());
                                  relistIfSelected(volume, finish);
                              });
}

// Shows the folder directly if the snapshot is mounted, otherwise mounts it first and passes
// reveal as the continuation.
void AppController::revealInFileManager(const SnapshotRecord& snapshot, const APFSVolume& volume, Done done) {
    // A configured check takes precedence over the real mount table, so the lookup can be replaced
    // through the services.
    auto isMountPoint = [this](const std::string& path) {
        return services_.isMountPoint ? services_.isMountPoint(path) : MountTable::isMountPoint(path);
    };
    // Checks the mount point again even after a mount, because mountSnapshot() calls back on
    // failure too. The closure owns copies of the snapshot and volume, as it may run long after
    // the caller's references are gone.
    auto reveal = [this, snapshot, volume, isMountPoint, done] {
        std::string path = snapshotMountPath(snapshot, volume);
        if (isMountPoint(path)) {
            services_.fileManager.showFolder(path);
            setStatusMessage("Revealed " + path);
        } else {
            setStatusMessage("Reveal aborted: " + path + " is not mounted");
            // An alert the user has not seen yet (a failed mount) stays.
            if (!actionError_) setActionError(ActionError::make("Couldn't reveal the snapshot", path + " is not mounted."));
        }
        if (done) done();
    };
    if (isMountPoint(snapshotMountPath(snapshot, volume))) return reveal();
    mountSnapshot(snapshot, volume, reveal);
}

}  // namespace tr::app
