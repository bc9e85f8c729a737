/*
 * Runs the palette's searches and hit actions as chains of callbacks. A changed query or scope
 * cancels the current Run, waits out the debounce, asks the volumes a few at a time and merges
 * their answers into hits_, after which the first hits get their versions one by one. generation_
 * rises with each new search and when the palette disappears, so late callbacks can tell that they
 * are stale; a QPointer tells them that the model is gone. Previews from snapshots hold their
 * mounts under holder_ until disappeared() releases it.
 */
#include "app/core/search/TemporalSearchModel.hpp"

#include <QDateTime>
#include <QPointer>
#include <QStringList>
#include <QTextBoundaryFinder>
#include <QUuid>

#include <algorithm>

#include "app/core/common/Task.hpp"
#include "app/core/search/SpotlightIndexer.hpp"
#include "app/core/versions/SnapshotMountLeases.hpp"
#include "shared/client/CancellationToken.hpp"
#include "shared/core/ByteCount.hpp"

namespace tr::app {

namespace {

QString paletteText(const std::string& bytes) { return QString::fromUtf8(bytes.data(), qsizetype(bytes.size())); }

// The finder starts at 0, so each further boundary closes one character: a letter with its
// combining mark counts once, and an empty text gives 0.
qsizetype graphemeCount(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype n = 0;
    while (finder.toNextBoundary() != -1) ++n;
    return n;
}

// The day is the one in the user's time zone; unixTime is in seconds, hence the factor 1000.
QString abbreviatedDate(Date date, const QLocale& locale) {
    const QDate day = QDateTime::fromMSecsSinceEpoch(qint64(date.unixTime() * 1000.0)).date();
    return locale.toString(day, "d MMM yyyy");
}

}  // namespace

QString temporalHitSubtitle(const TemporalHit& hit, const QLocale& locale) {
    QStringList parts{paletteText(parentFolder(hit.item.path))};
    if (hit.versions) {
        // The list is read as newest first: the back holds the oldest sighting, the front the
        // latest. A known but empty list adds nothing, not even the size.
        const auto& list = hit.versions->versions;
        if (!list.empty()) {
            parts << QString::number(list.size()) + (list.size() == 1 ? " version" : " versions");
            const auto& first = list.back().firstSeenAt;
            const auto& last = list.front().lastSeenAt;
            if (first && last) {
                if (*first == *last)
                    parts << abbreviatedDate(*first, locale);
                else
                    parts << abbreviatedDate(*first, locale) + " \u2013 " + abbreviatedDate(*last, locale);
            }
        }
    } else if (hit.item.type == DiffResult::EntryType::file && hit.item.size >= 1) {
        // Reached only while the versions are unknown; folders and empty files show no size.
        parts << QString::fromStdString(byteCountText(hit.item.size));
    }
    return parts.join(" \u00b7 ");
}

// One search: its volumes, the calls in flight and the answers so far.
struct TemporalSearchModel::Run {
    // The model's generation_ when the run was made; a difference means a newer search or a closed
    // palette.
    uint64_t generation = 0;
    std::string query;
    // Covers the debounce and the whole run: once it is cancelled, answers still to come are
    // dropped.
    std::shared_ptr<Task> task = Task::make();
    std::vector<volumes::APFSVolume> volumes;
    // Index of the first volume not yet asked; the run is complete when it reaches the end and
    // inFlight is 0.
    size_t next = 0;
    size_t inFlight = 0;
    // One per call started, finished ones included, so cancelSearch can simply cancel them all.
    std::vector<std::shared_ptr<client::CancellationToken>> tokens;
    std::vector<VolumeSearchResponse> responses;
};

TemporalSearchModel::TemporalSearchModel(TemporalSearchServices services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {
    holder_ = makeHolder();
}

TemporalSearchModel::~TemporalSearchModel() { cancelSearch(); }

std::string TemporalSearchModel::makeHolder() const {
    if (services_.newHolder) return services_.newHolder();
    return "palette-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

// Strips line breaks too, unlike the blank test in middle().
std::string TemporalSearchModel::trimmedQuery() const { return query_.trimmed().toStdString(); }

void TemporalSearchModel::setQuery(const QString& query) {
    if (query == query_) return;
    query_ = query;
    emit queryChanged();
    scheduleSearch();
}

void TemporalSearchModel::setSelectedID(std::optional<std::string> id) {
    if (id == selectedID_) return;
    selectedID_ = std::move(id);
    emit selectionChanged();
}

// The pointer goes into hits_ and dies when the list is replaced or cleared; copy the hit before
// running anything that may do so. An ID no longer in the list gives null.
const TemporalHit* TemporalSearchModel::selectedHit() const {
    if (!selectedID_) return nullptr;
    for (const auto& h : hits_)
        if (h.id() == *selectedID_) return &h;
    return nullptr;
}

TemporalSearchModel::Middle TemporalSearchModel::middle() const {
    // Hits of the previous query stay in view while the next search runs, until merge replaces
    // them.
    if (!hits_.empty() || (isSearching_ && !query_.isEmpty())) return Middle::results;
    // Spaces and tabs only: line breaks do not count as blank here.
    QString t = query_;
    while (!t.isEmpty() && (t.front() == ' ' || t.front() == '\t')) t.remove(0, 1);
    while (!t.isEmpty() && (t.back() == ' ' || t.back() == '\t')) t.chop(1);
    return !t.isEmpty() && !isSearching_ ? Middle::empty : Middle::nothing;
}

std::vector<volumes::APFSVolume> TemporalSearchModel::searchableVolumes() const {
    std::vector<volumes::APFSVolume> out;
    // The service returns its list by value, so moving volumes out leaves the controller's own
    // untouched.
    for (auto& v : services_.volumes())
        if (v.mountPath && !v.mountPath->empty() && v.supportsSnapshots()) out.push_back(std::move(v));
    return out;
}

bool TemporalSearchModel::showsScopeRow() const {
    const auto all = services_.volumes();
    // Unmounted volumes count here, although searchableVolumes leaves them out.
    return std::count_if(all.begin(), all.end(), [](const auto& v) { return v.supportsSnapshots(); }) >= 2;
}

bool TemporalSearchModel::showsVolumeName() const { return showsScopeRow(); }

void TemporalSearchModel::toggleVolume(const std::string& volumeID) {
    // An empty set means every volume. From there, toggling one narrows the search to it, and
    // toggling it again widens the search back to all.
    if (!selectedVolumeIDs_.erase(volumeID)) selectedVolumeIDs_.insert(volumeID);
    emit scopeChanged();
    scheduleSearch();
}

void TemporalSearchModel::selectAllVolumes() {
    if (selectedVolumeIDs_.empty()) return;
    selectedVolumeIDs_.clear();
    emit scopeChanged();
    scheduleSearch();
}

void TemporalSearchModel::setSearching(bool on) {
    if (on == isSearching_) return;
    isSearching_ = on;
    emit searchingChanged();
}

void TemporalSearchModel::setStatus(std::optional<PaletteStatus> status) {
    if (status == status_) return;
    status_ = std::move(status);
    emit statusChanged();
}

// Leaves isSearching_ alone: scheduleSearch keeps it on across the debounce while the user types,
// and the other callers settle it themselves.
void TemporalSearchModel::cancelSearch() {
    if (!run_) return;
    // Must precede the tokens: a callback set off by a token then returns at its isCancelled
    // check, instead of starting another volume and growing the token list during the loop.
    run_->task->cancel();
    // The helper is told to stop each search still running.
    for (const auto& token : run_->tokens) token->cancel();
    run_.reset();
}

void TemporalSearchModel::scheduleSearch() {
    cancelSearch();
    // Also makes a preview still waiting for its version or mount stale, as quickLook compares
    // this number.
    ++generation_;
    status_.reset();
    searchHasMore_ = false;
    emit statusChanged();
    const std::string t = trimmedQuery();
    // Counted in characters as the user sees them, so one accented letter is still too short. The
    // old hits go at once, without the debounce.
    if (graphemeCount(QString::fromStdString(t)) < 2) {
        if (!hits_.empty()) {
            hits_.clear();
            emit hitsChanged();
        }
        setSearching(false);
        return;
    }
    auto run = std::make_shared<Run>();
    run->generation = generation_;
    run->query = t;
    run_ = run;
    // Volumes and scope are read when the pause ends, not when the key was pressed, so a volume
    // mounted meanwhile is included.
    run->task->pause(services_.clock, kDebounce, this, [this, run] {
        if (run->task->isCancelled() || run->generation != generation_) return;
        setSearching(true);
        // The scope may name volumes that went away: those are skipped.
        for (auto& v : searchableVolumes())
            if (selectedVolumeIDs_.empty() || selectedVolumeIDs_.count(v.id)) run->volumes.push_back(std::move(v));
        // With nothing to ask, merge still has to run: it empties the old hits and ends the
        // searching state.
        if (run->volumes.empty()) return merge(run);
        startNext(run);
    });
}

// Fills the free slots; called once at the start and again after each answer. With six volumes
// four calls start, the first two answers start the fifth and sixth, and the last one to finish
// merges.
void TemporalSearchModel::startNext(const std::shared_ptr<Run>& run) {
    while (run->inFlight < kConcurrentSearches && run->next < run->volumes.size()) {
        const auto volume = run->volumes[run->next++];
        auto token = client::CancellationToken::make();
        run->tokens.push_back(token);
        ++run->inFlight;
        QPointer<TemporalSearchModel> self(this);
        services_.versions.searchNames(
            volume.id, run->query, token, [self, run, volume, token](Result<SortedSearchResult> found) {
                --run->inFlight;
                // A cancelled run neither starts its remaining volumes nor merges.
                if (!self || run->task->isCancelled()) return;
                // A cancelled call is no failure and adds nothing.
                if (!token->isCancelled()) {
                    if (found)
                        run->responses.push_back(
                            {volume, protocol::VersionControlSearchResult{std::move(found->items), found->hasMore},
                             std::nullopt});
                    else
                        run->responses.push_back({volume, std::nullopt, found.error().localizedDescription()});
                }
                self->startNext(run);
                // Tested after the refill: no call in flight and no volume left means that all
                // have answered or were cancelled.
                if (run->inFlight == 0 && run->next == run->volumes.size()) self->merge(run);
            });
    }
}

// Publishes a finished run: failures become the status, the collected items the ranked hits. One
// failing volume does not hold back the hits of the others.
void TemporalSearchModel::merge(const std::shared_ptr<Run>& run) {
    run->task->finish();
    if (run->task->isCancelled() || run->generation != generation_) {
        // With a newer generation the flag belongs to the newer search and must stay as that one
        // set it.
        if (run->generation == generation_) setSearching(false);
        return;
    }
    // The calling lambda still holds the run; with run_ empty a later cancelSearch has nothing to
    // stop.
    run_.reset();
    std::vector<std::string> failures;
    std::vector<TemporalHit> collected;
    bool hasMore = false;
    for (auto& response : run->responses) {
        if (!response.result) {
            // The volume's name goes in front, so the status reads like "Search failed. Data: "
            // and the error.
            if (response.error) failures.push_back(response.volume.name + ": " + *response.error);
            continue;
        }
        // One volume with more matches is enough for the footer's notice.
        hasMore = hasMore || response.result->hasMore;
        auto& items = response.result->items;
        // Caps each volume before ranking: three volumes give at most 600 candidates, of which
        // rankHits keeps 50.
        for (size_t i = 0; i < items.size() && i < kPerVolumeLimit; ++i)
            collected.push_back({response.volume, std::move(items[i]), std::nullopt});
    }
    if (trimmedQuery() != run->query) {
        setSearching(false);
        return;
    }
    searchHasMore_ = hasMore;
    if (auto status = PaletteStatus::searchFailures(failures, !collected.empty())) setStatus(std::move(status));
    hits_ = rankHits(collected, run->query);
    emit hitsChanged();
    // Set after hitsChanged, so listeners know the new rows before they look for the selected one.
    // The signal is sent even if the ID is the same, since its row may have moved.
    selectedID_ = hits_.empty() ? std::nullopt : std::optional(hits_.front().id());
    emit selectionChanged();
    // searchHasMore_ has no signal of its own; the footer depends on it as well as on the status.
    emit statusChanged();
    std::vector<std::string> ids;
    for (size_t i = 0; i < hits_.size() && i < kPrefetchCount; ++i) ids.push_back(hits_[i].id());
    prefetch(std::move(ids), 0, run->query);
    setSearching(false);
}

// Skips hits that are gone or already have versions, starts one lookup and returns; its callback
// goes on at index + 1, after a failure too.
void TemporalSearchModel::prefetch(std::vector<std::string> ids, size_t index, std::string query) {
    // One lookup at a time; a changed query ends the run.
    for (; index < ids.size(); ++index) {
        if (trimmedQuery() != query) return;
        auto it = std::find_if(hits_.begin(), hits_.end(), [&](const auto& h) { return h.id() == ids[index]; });
        if (it == hits_.end() || it->versions) continue;
        QPointer<TemporalSearchModel> self(this);
        // Copied before ids moves into the callback, which needs it to find the hit again.
        const std::string id = ids[index];
        services_.versions.fileVersions(
            it->volume.id, it->item.path,
            [self, ids = std::move(ids), index, query, id](Result<FileVersionsPayload> payload) mutable {
                if (!self) return;
                auto& hits = self->hits_;
                // Looked up by ID because the list may have been replaced during the call, leaving
                // the earlier iterator invalid.
                auto at = std::find_if(hits.begin(), hits.end(), [&](const auto& h) { return h.id() == id; });
                if (at != hits.end()) {
                    // A failed lookup leaves the versions unknown, so the subtitle keeps showing
                    // the size.
                    at->versions = payload ? std::optional(std::move(*payload)) : std::nullopt;
                    emit self->hitChanged(int(at - hits.begin()));
                }
                self->prefetch(std::move(ids), index + 1, std::move(query));
            });
        return;
    }
}

void TemporalSearchModel::moveSelection(int step) {
    if (hits_.empty()) return;
    // Without a selection the count starts before the first row: a step of 1 gives row 0, and a
    // step of -1 is clamped to it. At the last of five rows, 4 + 1 is clamped back to 4.
    int i = -1;
    if (selectedID_)
        for (size_t k = 0; k < hits_.size(); ++k)
            if (hits_[k].id() == *selectedID_) {
                i = int(k);
                break;
            }
    const int to = std::clamp(i + step, 0, int(hits_.size()) - 1);
    setSelectedID(hits_[size_t(to)].id());
}

bool TemporalSearchModel::openSelected() {
    const TemporalHit* hit = selectedHit();
    if (!hit && !hits_.empty()) hit = &hits_.front();
    if (!hit) return false;
    // Passes a copy, because a handler of dismissRequested may lead to disappeared(), which clears
    // hits_.
    openTimeline(TemporalHit(*hit));
    return true;
}

void TemporalSearchModel::openTimeline(const TemporalHit& hit) {
    if (services_.openTimeline)
        services_.openTimeline({hit.volume.id, hit.volume.name, hit.volume.mountPath, hit.item.path});
    emit dismissRequested();
}

// Calls `then` with the newest version, at once if the hit has its versions, else after a lookup.
// It is not called when the lookup fails, the list is empty or the newest version has no serving
// snapshot, so `then` may dereference servingSnapshotXID unchecked.
void TemporalSearchModel::withNewestVersion(const TemporalHit& hit,
                                            std::function<void(const protocol::FileVersion&)> then) {
    auto pick = [then = std::move(then)](const std::vector<protocol::FileVersion>& list) {
        if (list.empty() || !list.front().servingSnapshotXID) return;
        then(list.front());
    };
    if (hit.versions) return pick(hit.versions->versions);
    // Fetched for this action only: the hit keeps what the prefetch gave it.
    QPointer<TemporalSearchModel> self(this);
    services_.versions.fileVersions(hit.volume.id, hit.item.path,
                                    [self, pick](Result<FileVersionsPayload> payload) {
                                        if (self && payload) pick(payload->versions);
                                    });
}

void TemporalSearchModel::quickLook(const TemporalHit& hit) {
    // A file that still exists is previewed from the mounted volume itself, with no snapshot and
    // no lease.
    if (!hit.item.isDeleted && hit.volume.mountPath && !hit.volume.mountPath->empty()) {
        emit previewRequested(
            QString::fromStdString(SpotlightIndexer::fullPath(*hit.volume.mountPath, hit.item.path)));
        return;
    }
    QPointer<TemporalSearchModel> self(this);
    // The palette of the click: once it closed, its holder is released and
    // a lease taken now would stay pinned with nobody to let it go.
    const std::string holder = holder_;
    const uint64_t generation = generation_;
    // False once the query or scope changed or the palette closed; checked before the lease is
    // requested and again before the preview.
    auto current = [self, generation] { return self && self->generation_ == generation; };
    withNewestVersion(hit, [self, hit, holder, current](const protocol::FileVersion& newest) {
        if (!current() || !newest.servingSnapshotName) return;
        SnapshotMountLeases::Request request{hit.volume.id, hit.volume.name, *newest.servingSnapshotXID,
                                             *newest.servingSnapshotName};
        // Overlapping requests of one snapshot share its one mount.
        self->services_.leases.acquire(request, holder, [self, current, path = hit.item.path](Result<std::string> mount) {
            // Going stale here only drops the preview; the lease stays with its holder until
            // disappeared() releases it.
            if (!current() || !mount) return;
            emit self->previewRequested(QString::fromStdString(SpotlightIndexer::fullPath(*mount, path)));
        });
    });
}

// Compares no generation: a restore once asked for goes on while the user types, and its outcome
// still reaches the status line.
void TemporalSearchModel::restoreCopy(const TemporalHit& hit) {
    QPointer<TemporalSearchModel> self(this);
    withNewestVersion(hit, [self, hit](const protocol::FileVersion& newest) {
        if (!self) return;
        RestoreStart start{hit.volume.id, hit.item.path, *newest.servingSnapshotXID, false, false, std::nullopt};
        self->services_.restores.startFileRestore(start, [self, path = hit.item.path](Result<std::string> job) {
            if (!self) return;
            if (!job) return self->setStatus(PaletteStatus::failed(job.error().localizedDescription()));
            // A task of its own, not the run's, so that cancelSearch does not end the polling.
            self->pollRestore(*job, path, Task::make());
        });
    });
}

// Asks once, then either reports the outcome or waits kRestorePoll and calls itself again. A
// failed status call ends the polling and shows as a failure, whatever the job itself does.
void TemporalSearchModel::pollRestore(std::string jobID, std::string hitPath, std::shared_ptr<Task> task) {
    QPointer<TemporalSearchModel> self(this);
    services_.restores.restoreJobStatus(jobID, [self, jobID, hitPath, task](Result<RestoreJobStatus> status) {
        if (!self) return;
        if (!status) return self->setStatus(PaletteStatus::failed(status.error().localizedDescription()));
        using Phase = RestoreJobStatus::Phase;
        switch (status->phase) {
        case Phase::done:
            self->setStatus(PaletteStatus::restored(hitPath));
            // The status is set even if no path came back or no reveal service was given.
            if (status->restoredPath && self->services_.reveal) self->services_.reveal(*status->restoredPath);
            return;
        case Phase::failed:
        case Phase::cancelled:
            self->setStatus(PaletteStatus::failed(status->error.value_or("Restore failed")));
            return;
        // Every other phase counts as still running.
        default:
            task->pause(self->services_.clock, kRestorePoll, self, [self, jobID, hitPath, task] {
                if (self) self->pollRestore(jobID, hitPath, task);
            });
        }
    });
}

void TemporalSearchModel::disappeared() {
    cancelSearch();
    // No new search follows to raise it, and without this a preview under way would still open
    // after the palette closed.
    ++generation_;
    // Released before the name is replaced; afterwards nothing here would know the old holder.
    services_.leases.release(holder_);
    holder_ = makeHolder();
    // Shown again, the palette starts as a new one does.
    query_.clear();
    hits_.clear();
    selectedID_.reset();
    status_.reset();
    searchHasMore_ = false;
    selectedVolumeIDs_.clear();
    isSearching_ = false;
    // Sent only after all fields are reset, so no handler sees old hits beside an empty query.
    emit queryChanged();
    emit scopeChanged();
    emit hitsChanged();
    emit selectionChanged();
    emit searchingChanged();
    emit statusChanged();
}

}  // namespace tr::app
