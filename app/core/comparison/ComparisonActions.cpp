/*
 * Carries out what a user does with a comparison's rows and folders: inspect, preview, reveal and
 * restore. Each action leases a mount of the snapshot concerned, probes the item on a worker, and
 * comes back to check that the window, the selection or the running copy still allows it. Whoever
 * receives a lease must release it on each way out or hand it on. Tasks cancel delayed steps,
 * copy_ admits one restore at a time, and closed_ stops late answers. close() and closeForQuit()
 * cancel what runs and give back the remaining mounts.
 */
#include "app/core/comparison/ComparisonActions.hpp"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "app/core/comparison/ComparisonClosed.hpp"
#include "app/core/comparison/ComparisonReveal.hpp"
#include "shared/core/Cancellation.hpp"

namespace tr::app {

namespace {

// The kind is part of the key, so two rows with the same path but different changes stay apart,
// and a row differs from a folder node, whose key is the bare path.
std::string rowKeyOf(const DiffResult::Row& row) { return std::string(rawValue(row.kind)) + ":" + row.path; }

QString lastNameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return QString::fromStdString(slash == std::string::npos ? path : path.substr(slash + 1));
}

// The preview reads through the item's open folder, so nothing on the way
// is looked up by name again.
QString previewPathOf(const SnapshotItem& item) {
    // The path names a descriptor of this process, so it works just as long as the item is kept
    // open; previewItem_ is held for that reason.
    return QStringLiteral("/proc/self/fd/%1/%2").arg(item.folder.fd()).arg(QString::fromStdString(item.name));
}

}  // namespace

// Shared by the worker, its answer and the window, so it survives whichever of them goes first.
// The worker sets `ended` while the closing window reads it, hence the atomic.
struct ComparisonActions::Copy {
    std::shared_ptr<CopyProgress> progress;
    std::atomic<bool> ended{false};
    // Set when the window closed meanwhile: its mounts go once the copy has
    // removed what it left.
    std::function<void()> afterEnd;
};

ComparisonActions::ComparisonActions(DiffWindowState& state, ComparisonActionServices& services,
                                     runtime::Clock& clock, Panels panels, QObject* parent)
    : QObject(parent), state_(state), services_(services), clock_(clock), panels_(std::move(panels)) {
    const auto& c = state_.coordinator();
    mounts_ = std::make_unique<ComparisonMounts>(services_.mounts, services_.releaser, clock_,
                                                 c.request().volumeName, c.request().volumeID, c.snapA(), c.snapB());
    // The mounts follow the comparison, whatever its outcome.
    connect(&state_.coordinator(), &DiffCoordinator::phaseChanged, this, [this] {
        const auto phase = state_.coordinator().phase();
        // Prepares the mounts once, at the first ready or failed phase; a later phase change finds
        // prepared_ set and does nothing.
        if (prepared_ || closed_ || (phase != DiffCoordinator::Phase::ready && phase != DiffCoordinator::Phase::failed))
            return;
        prepared_ = true;
        mounts_->prepare([this](QString alert) { setAlert(std::move(alert)); });
    });
    connect(&state_, &DiffWindowState::selectionChanged, this, &ComparisonActions::selectionChanged);
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &ComparisonActions::closeForQuit);
}

// Does nothing after closeForQuit(), which has already set closed_.
ComparisonActions::~ComparisonActions() { close(); }

const protocol::SnapshotRecord& ComparisonActions::sideOf(const DiffResult::Row& row) const {
    // The side that reveal and restore work from: snapB for added and moved rows, snapA for the
    // other kinds. Restoring a changed file therefore brings back its older content.
    const bool after = row.kind == DiffResult::ChangeKind::added || row.kind == DiffResult::ChangeKind::moved;
    return after ? state_.coordinator().snapB() : state_.coordinator().snapA();
}

const protocol::SnapshotRecord& ComparisonActions::shownSideOf(const DiffResult::Row& row) const {
    // The side that the inspector and the preview show: snapB unless the row was deleted. For a
    // row that is neither added, moved nor deleted this differs from sideOf(), so the two must not
    // be swapped.
    return row.kind == DiffResult::ChangeKind::deleted ? state_.coordinator().snapA() : state_.coordinator().snapB();
}

std::optional<std::string> ComparisonActions::selectionKey() const {
    // A selected row wins over a selected folder node. Without a tree a node has no path and
    // counts as no selection.
    if (auto row = state_.selectedRowValue()) return rowKeyOf(*row);
    if (const auto& node = state_.selectedNode(); node && state_.tree())
        return std::string(state_.tree()->node(*node).path());
    return std::nullopt;
}

void ComparisonActions::selectionChanged() {
    // The signal may come without a change of item; comparing keys keeps the shown attributes from
    // being cleared and read again.
    if (selectionKey() != shownKey_) refreshInspector();
}

void ComparisonActions::refreshInspector() {
    // The running read is cancelled and the old values are cleared before inspectorChanged goes
    // out, so the inspector does not show one item's attributes under another's name.
    if (attributeTask_) attributeTask_->cancel();
    attributeTask_.reset();
    attributes_.reset();
    access_ = PreviewAccess::unavailable;
    shownKey_ = selectionKey();
    loading_ = shownKey_.has_value() && !closed_;
    emit inspectorChanged();
    if (!loading_) return;
    const auto key = *shownKey_;
    const auto row = state_.selectedRowValue();
    std::string nodePath;
    // A key without a row can come only from selectionKey()'s node branch, so both the node and
    // the tree are set here.
    if (!row) nodePath = std::string(state_.tree()->node(*state_.selectedNode()).path());
    auto task = Task::make();
    attributeTask_ = task;
    // Fast keyboard travel through the rows mounts and reads nothing.
    task->pause(clock_, kInspectorPause, this, [this, task, key, row, nodePath] {
        // The selection is checked here after the pause and again in publish after the read, since
        // it can move during either.
        if (task->isCancelled() || selectionKey() != key) return;
        auto publish = [this, task, key](std::optional<FileAttributes> attributes, PreviewAccess access) {
            task->finish();
            if (task->isCancelled() || selectionKey() != key) return;
            attributes_ = std::move(attributes);
            access_ = access;
            loading_ = false;
            emit inspectorChanged();
        };
        auto read = [this, publish](Result<Lease> lease, Probe probe) {
            if (!lease) return publish(std::nullopt, PreviewAccess::unavailable);
            // The probe has already read what the inspector needs, so the mount is given back
            // first, even if the answer turns out to be stale.
            mounts_->release(lease->xid);
            publish(probe.inspection.attributes, probe.inspection.access);
        };
        if (row) {
            if (!isActionableRowPath(row->path)) return publish(std::nullopt, PreviewAccess::unavailable);
            leaseShown(*row, read);
        } else if (isActionableRowPath(nodePath)) {
            // A folder may exist in just one of the snapshots, so the newer one is tried first and
            // the older one after it.
            leaseExisting({state_.coordinator().snapB(), state_.coordinator().snapA()}, nodePath, read);
        } else {
            publish(std::nullopt, PreviewAccess::unavailable);
        }
    });
}

// Tries the candidates in order until one holds the item; the list must not be empty, as the first
// entry is read unchecked. With {B, A} and a file that is only in A, B is leased, probed and
// released, then A is leased and handed to done. The last candidate's lease reaches done even when
// the item is missing there, so the receiver must look at the attributes and release.
void ComparisonActions::leaseExisting(std::vector<protocol::SnapshotRecord> candidates, std::string relativePath,
                                      std::function<void(Result<Lease>, Probe)> done) {
    struct Job {
        std::vector<protocol::SnapshotRecord> candidates;
        std::string relativePath;
        std::function<void(Result<Lease>, Probe)> done;
    };
    auto job = std::make_shared<Job>(Job{std::move(candidates), std::move(relativePath), std::move(done)});
    // A lambda cannot name itself, so it is passed along as self. The shared job keeps the
    // candidates and the callback alive between the asynchronous steps.
    auto step = [this](auto self, std::shared_ptr<Job> job, size_t at) -> void {
        mounts_->lease(job->candidates[at], job->relativePath,
                       [this, self, job, at](Result<ComparisonMounts::Lease> leased) {
                           const bool last = at + 1 == job->candidates.size();
                           if (!leased) {
                               // A snapshot that cannot be leased is skipped like one without the
                               // item; done gets the error of the last candidate alone.
                               if (!last) return self(self, job, at + 1);
                               return job->done(leased.takeError(), {});
                           }
                           const auto& rel = job->relativePath;
                           // The mount's root is the leased path without the relative path at its
                           // end: "/mnt/s/a/b" (10 characters) less "a/b" (3) leaves "/mnt/s/".
                           Lease lease{leased->path, leased->path.substr(0, leased->path.size() - rel.size()),
                                       leased->xid};
                           services_.reads.call<Probe>(
                               this,
                               [root = lease.mountRoot, rel] {
                                   Probe probe;
                                   probe.inspection = inspectSnapshotItem(root, rel);
                                   // An item can have attributes and still fail to open, which
                                   // leaves probe.item null. Callers that need the contents test
                                   // both.
                                   if (auto item = openSnapshotItem(root, rel))
                                       probe.item = std::make_shared<SnapshotItem>(std::move(item).value());
                                   return probe;
                               },
                               [this, self, job, at, last, lease](Probe probe) {
                                   // Not there: the next snapshot may have it.
                                   if (!probe.inspection.attributes && !last) {
                                       mounts_->release(lease.xid);
                                       return self(self, job, at + 1);
                                   }
                                   job->done(lease, std::move(probe));
                               });
                       });
    };
    step(step, std::move(job), 0);
}

void ComparisonActions::leaseRow(const DiffResult::Row& row, std::function<void(Result<Lease>, Probe)> done) {
    // A single candidate, with no fallback: the other snapshot could hold different content under
    // the same path.
    leaseExisting({sideOf(row)}, row.path, std::move(done));
}

void ComparisonActions::leaseShown(const DiffResult::Row& row, std::function<void(Result<Lease>, Probe)> done) {
    leaseExisting({shownSideOf(row)}, row.path, std::move(done));
}

void ComparisonActions::setAlert(QString text) {
    actionError_ = std::move(text);
    emit actionErrorChanged();
}

void ComparisonActions::dismissActionError() {
    if (actionError_.isEmpty()) return;
    actionError_.clear();
    emit actionErrorChanged();
}

void ComparisonActions::setNotice(QString text, bool clearLater) {
    // Cancelling resumes the old pause at once, and its step then ends without touching the new
    // notice.
    if (noticeTask_) noticeTask_->cancel();
    noticeTask_.reset();
    notice_ = std::move(text);
    emit noticeChanged();
    if (!clearLater) return;
    auto task = Task::make();
    noticeTask_ = task;
    // A newer notice is never cleared by an older one's pause.
    task->pause(clock_, kNoticeClear, this, [this, task, shown = notice_] {
        task->finish();
        if (task->isCancelled() || notice_ != shown) return;
        notice_.clear();
        emit noticeChanged();
    });
}

// --- Preview -----------------------------------------------------------------

bool ComparisonActions::spacePressed() {
    // The result tells whether the key was used. With a row selected it is, even when the row
    // cannot be previewed.
    if (!state_.selectedRow()) return false;
    if (access_ != PreviewAccess::allowed) return true;
    if (!previewPath_.isEmpty())
        previewDismissed();
    else
        openPreview();
    return true;
}

void ComparisonActions::openPreview() {
    const auto row = state_.selectedRowValue();
    if (!row || access_ != PreviewAccess::allowed || closed_) return;
    if (!isActionableRowPath(row->path)) return setAlert(cannotOpenFromSnapshotText(row->path));
    // The source is fixed at the moment of the request, so previewTitle() and revealPreview() keep
    // naming the previewed item after the selection moves on.
    leaseShown(*row, [this, source = std::pair(shownSideOf(*row), row->path)](Result<Lease> lease, Probe probe) {
        if (!lease) return setAlert(QString::fromStdString(lease.error().description));
        if (!probe.inspection.attributes || !probe.item) {
            mounts_->release(lease->xid);
            return setAlert(QStringLiteral("File not found at %1. The snapshot may have been unmounted.")
                                .arg(QString::fromStdString(lease->path)));
        }
        // The probe's access is newer than what the inspector showed, so it is checked again and
        // the inspector is corrected when it differs.
        if (probe.inspection.access != PreviewAccess::allowed) {
            mounts_->release(lease->xid);
            access_ = PreviewAccess::denied;
            emit inspectorChanged();
            return setAlert(QStringLiteral("You do not have permission to preview this item."));
        }
        if (previewLease_) mounts_->release(*previewLease_);
        previewLease_ = lease->xid;
        // Opened in the preview: the mount stays until the window closes.
        mounts_->retainForWindow(lease->xid);
        // The item is stored before its path is built, because the path names the descriptor this
        // item holds.
        previewItem_ = probe.item;
        previewPath_ = previewPathOf(*previewItem_);
        previewSource_ = source;
        emit previewChanged();
    });
}

void ComparisonActions::stepPreview(int offset) {
    const auto selected = state_.selectedRow();
    const auto& presentation = state_.presentation();
    if (!selected || !presentation->source || previewPath_.isEmpty()) return;
    const auto& rows = presentation->rows;
    const auto at = std::find(rows.begin(), rows.end(), *selected);
    if (at == rows.end()) return;
    // Steps in the order the list is shown, without wrapping. With rows {4, 7, 2} and 7 selected,
    // +1 gives position 2 and row 2, -1 gives position 0 and row 4, and +2 gives position 3, which
    // is past the end and ignored.
    const auto next = (at - rows.begin()) + offset;
    if (next < 0 || next >= static_cast<ptrdiff_t>(rows.size())) return;
    const DiffResult::Row row = presentation->row(rows[static_cast<size_t>(next)]);
    state_.selectRow(rows[static_cast<size_t>(next)]);
    // Loading stays on until the new file has been swapped in and has settled, or until this step
    // fails while it is still the current one.
    previewLoading_ = true;
    emit previewChanged();
    if (stepTask_) stepTask_->cancel();
    auto task = Task::make();
    stepTask_ = task;
    const std::string key = rowKeyOf(row);
    auto current = [this, key] { return selectionKey() == key; };
    // A row that cannot be opened becomes selected, but the preview keeps the file it had.
    if (!isActionableRowPath(row.path)) {
        previewLoading_ = false;
        emit previewChanged();
        return;
    }
    leaseShown(row, [this, task, current, source = std::pair(shownSideOf(row), row.path)](Result<Lease> lease,
                                                                                        Probe probe) {
        // A failed lease raises no alert while stepping; the earlier file stays in the preview.
        if (!lease) {
            if (!task->isCancelled() && current()) {
                previewLoading_ = false;
                emit previewChanged();
            }
            return;
        }
        // A newer step owns the preview.
        if (task->isCancelled() || !current() || previewPath_.isEmpty()) return mounts_->release(lease->xid);
        if (!probe.inspection.attributes || !probe.item) {
            mounts_->release(lease->xid);
            previewLoading_ = false;
            emit previewChanged();
            return;
        }
        // The preview closes instead of leaving the earlier file on show beside a row that may not
        // be read.
        if (probe.inspection.access != PreviewAccess::allowed) {
            mounts_->release(lease->xid);
            access_ = probe.inspection.access;
            emit inspectorChanged();
            return closePreview(false);
        }
        // The new lease is held and retained before the old one is released below, so the old file
        // stays mounted until previewPath_ no longer names it.
        const auto old = std::exchange(previewLease_, lease->xid);
        mounts_->retainForWindow(lease->xid);
        previewItem_ = probe.item;
        previewPath_ = previewPathOf(*previewItem_);
        previewSource_ = source;
        if (old) mounts_->release(*old);
        emit previewChanged();
        // The same task covers the lease and this pause, so a further step cancels whichever of
        // the two is under way.
        task->pause(clock_, kStepSettle, this, [this, task, current] {
            task->finish();
            if (task->isCancelled() || !current()) return;
            previewLoading_ = false;
            emit previewChanged();
        });
    });
}

void ComparisonActions::previewDismissed() {
    // Dismissing twice is harmless, as the second call finds neither a path nor a lease.
    if (previewPath_.isEmpty() && !previewLease_) return;
    closePreview(true);
}

void ComparisonActions::closePreview(bool releaseLater) {
    if (stepTask_) stepTask_->cancel();
    stepTask_.reset();
    previewLoading_ = false;
    previewPath_.clear();
    previewItem_.reset();
    previewSource_.reset();
    // Taking the id out of the member makes sure this lease is released once, even if
    // closePreview() runs again before the delayed release.
    if (auto xid = std::exchange(previewLease_, std::nullopt)) {
        if (releaseLater) {
            auto task = Task::make();
            // The viewer hears of the cleared path through previewChanged below, so the mount
            // stays a little longer than the path. The alarm keeps this task alive, which no
            // member holds.
            task->pause(clock_, kPreviewReleasePause, this, [this, task, x = *xid] {
                task->finish();
                mounts_->release(x);
            });
        } else {
            mounts_->release(*xid);
        }
    }
    emit previewChanged();
}

// --- Reveal ------------------------------------------------------------------

void ComparisonActions::revealSelection() {
    if (const auto& row = state_.selectedRow()) return revealRow(*row);
    if (const auto& node = state_.selectedNode()) revealNode(*node);
}

void ComparisonActions::revealRow(uint32_t index) {
    const auto& prepared = state_.coordinator().result();
    // The index counts rows of the prepared result, not positions in the shown list. It may come
    // from an earlier result, hence the range test.
    if (!prepared || index >= prepared->size() || closed_) return;
    const auto& row = prepared->row(index);
    if (!isActionableRowPath(row.path)) return setAlert(cannotOpenFromSnapshotText(row.path));
    leaseRow(row, [this](Result<Lease> lease, Probe probe) { revealLeased(std::move(lease), probe); });
}

void ComparisonActions::revealPreview() {
    if (!previewSource_ || closed_) return;
    // Goes by the source kept with the preview and not by the selection, so it reveals the file
    // that is on show.
    leaseExisting({previewSource_->first}, previewSource_->second,
                  [this](Result<Lease> lease, Probe probe) { revealLeased(std::move(lease), probe); });
}

QString ComparisonActions::previewTitle() const {
    if (!previewSource_) return {};
    // The snapshot's id decides the wording: snapB is "newer" and snapA "older". A row
    // "docs/a.txt" from snapB titled by its last name reads "a.txt", then the newer snapshot's
    // name.
    const bool newer = previewSource_->first.xid == state_.coordinator().snapB().xid;
    return QStringLiteral("%1 \u2014 %2 snapshot \u201C%3\u201D")
        .arg(lastNameOf(previewSource_->second), newer ? QStringLiteral("newer") : QStringLiteral("older"),
             QString::fromStdString(previewSource_->first.name));
}

// Takes over the lease: a missing item releases it here, and a found one passes it on to reveal().
void ComparisonActions::revealLeased(Result<Lease> lease, const Probe& probe) {
    if (!lease) return setAlert(QString::fromStdString(lease.error().description));
    if (!probe.inspection.attributes) {
        mounts_->release(lease->xid);
        return setAlert(QStringLiteral("File not found at %1. The snapshot may have been unmounted.")
                            .arg(QString::fromStdString(lease->path)));
    }
    reveal(*lease);
}

void ComparisonActions::revealNode(uint32_t node) {
    const auto& tree = state_.tree();
    if (!tree || node >= tree->size() || closed_) return;
    const std::string path(tree->node(node).path());
    // The root has no path of its own, so an empty relative path is leased, which stands for the
    // mount's own folder. No probe runs in this case, so the folder is checked separately.
    if (node == DiffTree::kRoot) {
        // The volume itself: the mount's own folder.
        mounts_->lease(state_.coordinator().snapB(), "", [this](Result<ComparisonMounts::Lease> lease) {
            if (!lease) return setAlert(QString::fromStdString(lease.error().description));
            // The mount may have gone since the helper answered.
            services_.reads.call<bool>(
                this,
                [path = lease->path] {
                    struct ::stat st {};
                    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
                },
                [this, leased = *lease](bool present) {
                    // The leased path serves as both item and mount root, because the root folder
                    // is the item.
                    if (present) return reveal({leased.path, leased.path, leased.xid});
                    mounts_->release(leased.xid);
                    setAlert(QStringLiteral("Folder is no longer available in the mounted snapshot."));
                });
        });
        return;
    }
    if (!isActionableRowPath(path)) return setAlert(cannotOpenFromSnapshotText(path));
    leaseExisting({state_.coordinator().snapB(), state_.coordinator().snapA()}, path,
                  [this](Result<Lease> lease, Probe probe) {
                      if (!lease) return setAlert(QString::fromStdString(lease.error().description));
                      if (!probe.inspection.attributes) {
                          mounts_->release(lease->xid);
                          return setAlert(QStringLiteral("Folder is unavailable in both snapshots."));
                      }
                      reveal(*lease);
                  });
}

void ComparisonActions::reveal(Lease lease) {
    const uint64_t xid = lease.xid;
    // The file manager may answer after the window closed: the answer comes
    // back through the releaser, which outlives it, and still decides
    // whether the mount stays.
    QPointer<ComparisonActions> self(this);
    // Set by one step and read by another, and shared so that it outlives this call.
    auto shown = std::make_shared<bool>(false);
    auto& services = services_;
    RevealSteps steps{services_.showItem, services_.openFolder, [shown] { *shown = true; },
                      [self, xid, shown, &services, answer = mounts_->beginReveal(xid)] {
                          // The answer is passed to the mounts first and without regard to the
                          // window. It returns a path when the mount is kept beyond a close, and
                          // that path is then reported as remaining mounted.
                          const auto keptPastClose = answer(*shown);
                          if (keptPastClose && services.remainsMounted) services.remainsMounted({*keptPastClose});
                          // With the window still open, the lease of this reveal ends here; after
                          // a close, the mounts have already been settled by close().
                          if (self && !self->closed_) self->mounts_->release(xid);
                      }};
    revealItem(services_.reads, &services_.releaser, lease.path, std::move(steps), [self](RevealOutcome outcome) {
        if (!self || self->closed_) return;
        if (!outcome.alert.isEmpty()) return self->setAlert(outcome.alert);
        self->setNotice(outcome.notice, false);
    });
}

// --- Restore -----------------------------------------------------------------

template <class R>
void ComparisonActions::runCopy(const QString& what, std::function<R(CopyProgress&)> work,
                                std::function<void(R)> report) {
    // Expects that no copy is running, which the callers check through copy_. The same object goes
    // to the worker, to its answer and to the member.
    auto copy = std::make_shared<Copy>();
    copy_ = copy;
    QPointer<ComparisonActions> self(this);
    // Answered through the releaser, which outlives the window: a copy that
    // ends after the close still hands its mounts back.
    copy->progress = app::startCopy<R>(
        services_.copies, &services_.releaser,
        [copy, work = std::move(work)](CopyProgress& progress) {
            R value = work(progress);
            // Set once the work has returned, whatever its result, so it also means that the copy
            // no longer uses its mounts.
            copy->ended = true;
            return value;
        },
        [self, copy, report = std::move(report)](R value) {
            // Comes before the test for the window, because a closed window is the very case in
            // which the mounts wait for this call.
            if (copy->afterEnd) copy->afterEnd();
            if (!self || self->closed_) return;
            // Cleared before the report, so that a restore started from there is not turned away
            // by the copy_ test.
            if (self->copy_ == copy) self->copy_.reset();
            report(std::move(value));
        });
    setNotice(QStringLiteral("Restoring %1\u2026").arg(what), false);
}

void ComparisonActions::cancelCopy() {
    // Only asks the copy to stop. copy_ stays set until the worker answers, so no new restore
    // starts in between.
    if (copy_) copy_->progress->cancel();
}

void ComparisonActions::restoreSelection() {
    if (const auto& row = state_.selectedRow()) restoreRow(*row);
}

void ComparisonActions::restoreRow(uint32_t index) {
    const auto& prepared = state_.coordinator().result();
    if (!prepared || index >= prepared->size()) return;
    // Files go through the folder chooser, even a single one; other entries are restored as one
    // item under a destination the user names.
    if (prepared->row(index).type == DiffResult::EntryType::file) return restoreRows({index});
    restoreOne(prepared->row(index));
}

void ComparisonActions::restoreOne(const DiffResult::Row& row) {
    if (closed_ || copy_) return;
    if (!isActionableRowPath(row.path)) return setAlert(cannotOpenFromSnapshotText(row.path));
    // One lease spans the probe, the start folder, the panel and the copy. The branches that give
    // up each release it, and a finished copy releases it in its report.
    leaseRow(row, [this, name = lastNameOf(row.path), rowPath = row.path](Result<Lease> lease, Probe probe) {
        if (!lease) return setAlert(QString::fromStdString(lease.error().description));
        if (!probe.inspection.attributes || !probe.item) {
            mounts_->release(lease->xid);
            return setAlert(QStringLiteral("Source file not found at %1.").arg(QString::fromStdString(lease->path)));
        }
        const uint64_t xid = lease->xid;
        startFolderThen({rowPath}, [this, xid, name, item = probe.item](std::optional<QString> start) {
            if (!start) return mounts_->release(xid);
            panels_.chooseDestination(name, *start, [this, xid, name, item](QString destination) {
                // The panel may stay open for a long time, so an empty choice, a closed window and
                // a copy started meanwhile are all tested once it answers.
                if (destination.isEmpty() || closed_ || copy_) return mounts_->release(xid);
                runCopy<Result<PlacedItem>>(
                    name,
                    // The panel asked before replacing what is there.
                    [item, chosen = destination.toStdString()](CopyProgress& progress) {
                        // Works from the item opened by the probe and not from its path, so the
                        // source is not looked up again by name.
                        return restoreItem(*item, resolvedChoice(chosen, false), true, progress);
                    },
                    [this, xid](Result<PlacedItem> placed) {
                        mounts_->release(xid);
                        if (!placed) {
                            // Removes the "Restoring" notice after a failure. A cancellation ends
                            // there, as the user asked for it; other errors raise an alert as
                            // well.
                            setNotice({}, false);
                            if (placed.error().domain != kCancellationErrorDomain)
                                setAlert(QString::fromStdString(placed.error().description));
                            return;
                        }
                        setNotice(QStringLiteral("Restored to %1").arg(QString::fromStdString(placed->path)), true);
                        // A restore can succeed and still leave something behind, so this alert
                        // may come along with the success notice.
                        if (placed->leftover) setAlert(leftoverText(*placed->leftover));
                    });
            });
        });
    });
}

void ComparisonActions::startFolderThen(std::vector<std::string> rowPaths,
                                        std::function<void(std::optional<QString>)> open) {
    // Looking at the volume may hang on a slow or gone mount: the restore's
    // worker does it, with the volume and rows of this click.
    services_.copies.call<QString>(
        this,
        [mountPath = state_.coordinator().request().volumeMountPath, rowPaths = std::move(rowPaths)] {
            return restoreStartFolder(mountPath, rowPaths);
        },
        [this, open = std::move(open)](QString start) {
            // The callback still runs, with no folder, so that a caller holding a lease gets the
            // chance to release it.
            if (closed_ || copy_) return open(std::nullopt);
            open(std::move(start));
        });
}

void ComparisonActions::restoreRows(std::vector<uint32_t> rows) {
    const auto& prepared = state_.coordinator().result();
    if (!prepared || closed_ || copy_) return;
    // Sorting comes first because unique() drops only neighbouring duplicates. With 6 rows in the
    // result, {5, 2, 5, 9} becomes {2, 5, 9} and then {2, 5}, as 9 is out of range.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    std::erase_if(rows, [&](uint32_t r) { return r >= prepared->size(); });
    const auto files = filesInPathOrder(prepared->result(), rows);
    if (files.empty()) return;
    const bool one = files.size() == 1;
    // One file the window cannot name again: refused before any panel.
    if (one && !isActionableRowPath(prepared->row(files.front()).path))
        return setAlert(cannotOpenFromSnapshotText(prepared->row(files.front()).path));
    std::vector<std::string> rowPaths;
    for (uint32_t r : files) rowPaths.push_back(prepared->row(r).path);
    // The callbacks keep the prepared result alive along with the indices, so these still mean the
    // same rows if the window gets a new result while the panel is open.
    startFolderThen(std::move(rowPaths), [this, one, files, prepared](std::optional<QString> start) {
        if (start) chooseFolderFor(one, *start, files, prepared);
    });
}

void ComparisonActions::chooseFolderFor(bool one, const QString& start, std::vector<uint32_t> files,
                                        std::shared_ptr<const PreparedDiff> prepared) {
    panels_.chooseFolder(
        one ? QStringLiteral("Restore File") : QStringLiteral("Restore Selected Files"),
        one ? QStringLiteral("Choose the folder where Tessarune should copy this file.")
            : QStringLiteral("Choose the folder where Tessarune should copy the selected files."),
        start,
        [this, files, prepared](QString folder) {
            // No mount has been leased yet, so there is nothing to release on this way out.
            if (folder.isEmpty() || closed_ || copy_) return;
            // One lease per snapshot the files come from, taken one after
            // the other, then one copy of them all.
            std::vector<protocol::SnapshotRecord> sides;
            for (uint32_t r : files) {
                const auto& side = sideOf(prepared->row(r));
                // Snapshots are told apart by id. As sideOf() picks between two of them, the list
                // holds at most two however many files there are.
                if (std::none_of(sides.begin(), sides.end(), [&](const auto& s) { return s.xid == side.xid; }))
                    sides.push_back(side);
            }
            struct Job {
                std::vector<protocol::SnapshotRecord> sides;
                std::map<uint64_t, Result<std::string>> roots;  // per snapshot: its mount, or why not
                std::vector<uint32_t> files;
                std::shared_ptr<const PreparedDiff> prepared;
                std::string folder;
            };
            auto job = std::make_shared<Job>(Job{std::move(sides), {}, files, prepared, folder.toStdString()});
            // Leases the sides one by one by calling itself with the next position; past the last
            // side it goes on to the copy.
            auto step = [this](auto self, std::shared_ptr<Job> job, size_t at) -> void {
                if (at < job->sides.size()) {
                    const uint64_t xid = job->sides[at].xid;
                    mounts_->lease(job->sides[at], "",
                                   [self, job, at, xid](Result<ComparisonMounts::Lease> lease) {
                                       // A snapshot that cannot be mounted does not stop the
                                       // others: its error is stored in place of the root and
                                       // travels with each of its files.
                                       job->roots.emplace(xid, lease ? Result<std::string>(lease->path)
                                                                     : Result<std::string>(lease.error()));
                                       self(self, job, at + 1);
                                   });
                    return;
                }
                auto releaseAll = [this, job] {
                    // Only sides with a root were leased, so entries that hold an error are passed
                    // over.
                    for (const auto& [xid, root] : job->roots)
                        if (root) mounts_->release(xid);
                };
                // The window may have closed while the mounts were being leased; no copy is
                // started then.
                if (closed_) return releaseAll();
                std::vector<FileToRestore> list;
                for (uint32_t r : job->files) {
                    const auto& row = job->prepared->row(r);
                    // The lookup finds an entry for each file, because the sides were gathered
                    // with the same sideOf() over the same files.
                    list.push_back({row.path, job->roots.at(sideOf(row).xid)});
                }
                const auto& files = job->files;
                runCopy<SeveralFilesOutcome>(
                    files.size() == 1 ? lastNameOf(job->prepared->row(files.front()).path)
                                      : QStringLiteral("%1 files").arg(files.size()),
                    [list, chosen = job->folder](CopyProgress& progress) {
                        // The links of the chosen folder resolved here, off
                        // the GUI thread.
                        const std::string target = resolvedChoice(chosen, true);
                        auto outcome = restoreFiles(list, target, progress);
                        outcome.folder = target;
                        return outcome;
                    },
                    [this, job, releaseAll](SeveralFilesOutcome outcome) {
                        // The worker is done with the files by now, so the mounts go back before
                        // the outcome is shown.
                        releaseAll();
                        setNotice(severalFilesNotice(outcome, outcome.folder), false);
                        // Cancelled: what was placed stays and is counted; nothing else is said.
                        if (!outcome.cancelled) {
                            if (auto alert = severalFilesAlert(outcome); !alert.isEmpty()) setAlert(alert);
                        }
                    });
            };
            step(step, std::move(job), 0);
        });
}

// --- Close -------------------------------------------------------------------

void ComparisonActions::close() {
    if (closed_) return;
    // Set before anything else, so that callbacks running during or after the close see it and
    // leave the window alone.
    closed_ = true;
    for (auto* task : {&attributeTask_, &stepTask_, &noticeTask_})
        if (*task) (*task)->cancel();
    // An open preview's lease goes with the mounts.
    previewPath_.clear();
    previewItem_.reset();
    previewLease_.reset();
    auto closing = mounts_->closeHeld();
    if (services_.remainsMounted) services_.remainsMounted(closing.kept);
    auto& releaser = services_.releaser;
    // Captures the releaser and the values but not the window, since a running copy may call it
    // after the window is gone.
    auto release = [&releaser, token = closing.token, paths = closing.release] {
        // Without a token and without paths there is nothing to hand back, and the releaser is not
        // called.
        if (token || !paths.empty()) releaser.release(token, paths);
    };
    // A copy still running removes its temporary before its mounts go.
    if (copy_ && !copy_->ended) {
        copy_->progress->cancel();
        // The release waits for the copy's answer, because the worker may still be reading from
        // these mounts. A copy that has ended but not yet answered needs no such wait.
        copy_->afterEnd = std::move(release);
    } else {
        release();
    }
    ComparisonClosed::shared().post();
}

// The counterpart of close() for the end of the application: nothing may be left to a later
// callback, so it waits for the copy here and releases the mounts through releaseBeforeQuit().
void ComparisonActions::closeForQuit() {
    if (closed_) return;
    closed_ = true;
    for (auto* task : {&attributeTask_, &stepTask_, &noticeTask_})
        if (*task) (*task)->cancel();
    previewItem_.reset();
    auto closing = mounts_->closeHeld();
    if (services_.remainsMounted) services_.remainsMounted(closing.kept);
    if (copy_) {
        // The wait below lasts at most 500 rounds of 10 ms, about 5 seconds, and ends early once
        // the worker sets `ended`.
        copy_->progress->cancel();
        // Its temporary goes before the process does; bounded, as a copy
        // stuck in one large file cannot be stopped mid-file.
        for (int i = 0; i < 500 && !copy_->ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // No answer of the file manager can come after the loop ended.
    const auto unanswered = mounts_->takeUnansweredReveals();
    // Mounts still waiting for the file manager's answer join the others in one list, so that a
    // single call releases them all.
    closing.release.insert(closing.release.end(), unanswered.begin(), unanswered.end());
    services_.releaser.releaseBeforeQuit(std::move(closing.token), std::move(closing.release));
}

}  // namespace tr::app
