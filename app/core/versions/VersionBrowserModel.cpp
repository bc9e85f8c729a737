/*
 * Drives a volume browser as a flat Qt list: folder listings arrive by callback from the endpoint,
 * land in loaded_, and are flattened into rows_ through expanded_. Showing the model first asks
 * whether an indexed snapshot exists, then restores a saved tree or lists the root and reveals a
 * requested path. Multi-step work such as refresh and reveal runs as a chain of callbacks, one
 * listing at a time. A volume switch raises epoch_ and a new search raises searchSeq_, so that
 * answers belonging to an earlier state are dropped. Embedded models also write their tree to a
 * store shared between models.
 */
#include "app/core/versions/VersionBrowserModel.hpp"

#include "app/core/common/Task.hpp"
#include "app/core/snapshot-table/SnapshotRows.hpp"
#include "shared/client/CancellationToken.hpp"
#include "shared/core/Uuid.hpp"

namespace tr::app {

VersionBrowseStore& VersionBrowseStore::shared() {
    static VersionBrowseStore store;
    return store;
}

// Returns a copy, so the caller may change it freely. The listings inside are shared pointers to
// constant vectors, which keeps the copy small. A volume that was never saved gives nullopt.
std::optional<BrowseState> VersionBrowseStore::state(const std::string& volumeID) const {
    auto it = byVolume_.find(volumeID);
    return it == byVolume_.end() ? std::nullopt : std::optional(it->second);
}

// The map's order puts a parent before its descendants, as "/a" sorts before "/a/b", so a refresh
// updates outer folders first.
std::vector<std::string> foldersToRefresh(const std::map<std::string, FolderListing>& loadedChildren) {
    std::vector<std::string> out;
    for (const auto& [path, listing] : loadedChildren)
        if (path != "/") out.push_back(path);
    return out;
}

namespace {
// Each call gives a new name, so a release announced for an earlier holder can't be taken for the
// current one.
std::string newMountHolder() { return "versioncontrol-" + toUpper(makeUUIDString()); }
}  // namespace

VersionBrowserModel::VersionBrowserModel(VersionControlEndpoint& endpoint, runtime::Clock& clock, bool embedded,
                                         VersionBrowseStore& store, QObject* parent)
    : QAbstractListModel(parent),
      endpoint_(endpoint),
      clock_(clock),
      store_(store),
      embedded_(embedded),
      mountHolder_(newMountHolder()) {}

VersionBrowserModel::~VersionBrowserModel() {
    if (searchTask_) searchTask_->cancel();
    if (searchToken_) searchToken_->cancel();
}

void VersionBrowserModel::setRequest(const VersionControlRequest& request) {
    request_ = request;
    emit requestChanged();
}

// Three outcomes: nothing changed, another volume (or the first request), or the same volume with
// a different request or signal. Only the second throws the tree away.
void VersionBrowserModel::present(const VersionControlRequest& request, const QStringList& refreshSignal) {
    if (request_ && *request_ == request && refreshSignal_ == refreshSignal) return;
    if (!request_ || request_->volumeID != request.volumeID) {
        if (request_) {
            // Saving and releasing must come before the reset and before request_ is replaced: the
            // save reads the old volume's ID and tree, and the signal carries the old holder's
            // name.
            saveBrowseState();
            emit mountHolderReleased(mountHolder_);
            resetForVolume();
        }
        request_ = request;
        refreshSignal_ = refreshSignal;
        emit requestChanged();
        // While hidden, the request is only stored; appear() starts the loading later.
        if (shown_) startUp();
        return;
    }
    // Compared before refreshSignal_ is overwritten below, since afterwards the two would be
    // equal.
    const bool signalChanged = refreshSignal_ != refreshSignal;
    request_ = request;
    refreshSignal_ = refreshSignal;
    emit requestChanged();
    if (signalChanged) recheck();
}

void VersionBrowserModel::resetForVolume() {
    // Callbacks still under way captured the old number and return as soon as they see the new
    // one.
    ++epoch_;
    mountHolder_ = newMountHolder();
    if (searchTask_) searchTask_->cancel();
    if (searchToken_) searchToken_->cancel();
    searchTask_.reset();
    searchToken_.reset();
    ++searchSeq_;
    searchText_.clear();
    searchResults_.reset();
    searchHasMore_ = false;
    isSearching_ = false;
    // Has to be cleared here: the refresh callback returns early on a changed epoch, so the flag
    // would otherwise stay set and refreshFromButton() would refuse every later click.
    isRefreshing_ = false;
    browserError_.reset();
    // The root must be in the set, because appendVisibleRows() yields nothing for a folder that
    // isn't expanded.
    expanded_ = {"/"};
    loaded_.clear();
    // Dropped answers don't erase their own entries. A leftover "/" would make loadChildren("/")
    // return at once for the new volume.
    loadingPaths_.clear();
    selection_.reset();
    selectedItemDeleted_ = false;
    scrollTarget_.reset();
    availability_ = SnapshotAvailability::unknown;
    availabilityError_.reset();
    // Rows and signals come after all fields are reset, so a slot that reads the model finds no
    // mix of two volumes.
    rebuildAll();
    emit searchChanged();
    emit refreshingChanged();
    emit browserErrorChanged();
    emit selectionChanged();
    emit availabilityChanged();
}

void VersionBrowserModel::appear() {
    shown_ = true;
    if (request_) startUp();
}

// The holder keeps its name and the epoch stays, so listings still under way are taken in while
// hidden, and a later appear() continues with the same holder.
void VersionBrowserModel::disappear() {
    shown_ = false;
    saveBrowseState();
    emit mountHolderReleased(mountHolder_);
}

// Needs request_ to be set. Browsing begins only once the availability answer is in, and a failed
// check stops here too, as it counts as none.
void VersionBrowserModel::startUp() {
    checkAvailability([this, epoch = epoch_] {
        // The epoch is tested again because availabilityChanged is emitted just before this
        // callback, and a slot may have switched volumes in between.
        if (epoch != epoch_ || availability_ == SnapshotAvailability::none) return;
        loadInitialState([] {});
    });
}

void VersionBrowserModel::checkAvailability(Done done) {
    endpoint_.hasIndexedSnapshot(request_->volumeID, [this, epoch = epoch_, done](Result<bool> indexed) {
        if (epoch != epoch_) return;
        if (indexed) {
            availabilityError_.reset();
            availability_ = *indexed ? SnapshotAvailability::some : SnapshotAvailability::none;
        } else {
            availabilityError_ = indexed.error().localizedDescription();
            // A failure shares the state none with a volume that has no indexed snapshot;
            // availabilityError_ holds a value only after a failure and so tells the two apart.
            availability_ = SnapshotAvailability::none;
        }
        emit availabilityChanged();
        done();
    });
}

// A saved tree takes precedence: it is shown at once and then refreshed, and the request's
// focusPath is not consulted. Without one, the root is listed and focusPath, if given, is
// revealed.
void VersionBrowserModel::loadInitialState(Done done) {
    std::optional<BrowseState> saved = embedded_ ? store_.state(request_->volumeID) : std::nullopt;
    if (saved) {
        // An empty set would hide even the top level, as the rows are built starting from "/".
        expanded_ = saved->expanded.empty() ? std::set<std::string>{"/"} : saved->expanded;
        loaded_ = saved->loadedChildren;
        selection_ = saved->selection;
        selectedItemDeleted_ = saved->selectedItemDeleted;
        rebuildAll();
        emit selectionChanged();
        // The state can have been saved before the root's first listing arrived.
        if (!loaded_.contains("/")) loadChildren("/");
        if (selection_) {
            scrollTarget_ = selection_;
            emit scrollRequested();
        }
        // The saved listings may be out of date, so they serve only until the refresh replaces
        // them folder by folder.
        refresh(std::move(done));
        return;
    }
    // This answer is not waited for. If it hasn't arrived when reveal() starts, expandAndList()
    // asks for the root itself, because its next step depends on it.
    loadChildren("/");
    if (request_->focusPath)
        reveal(*request_->focusPath, std::move(done));
    else
        done();
}

void VersionBrowserModel::loadChildren(const std::string& path) {
    // One request per folder at a time from this method. The refresh and reveal chains call the
    // endpoint directly and don't enter their folders here.
    if (loadingPaths_.contains(path)) return;
    loadingPaths_.insert(path);
    rowChanged(path);
    endpoint_.unionChildEntries(request_->volumeID, path,
                                [this, epoch = epoch_, path](Result<FolderListing> listing) {
                                    if (epoch != epoch_) return;
                                    if (listing) {
                                        store(path, *listing);
                                        setBrowserError(std::nullopt);
                                    } else {
                                        // An earlier listing of the folder stays in loaded_, so
                                        // its rows remain on screen beside the error.
                                        setBrowserError("Could not load " + path + ": " +
                                                        listing.error().localizedDescription());
                                    }
                                    loadingPaths_.erase(path);
                                    rowChanged(path);
                                });
}

void VersionBrowserModel::store(const std::string& folder, FolderListing listing) {
    // Must precede folderChanged(), which builds the rows from loaded_. Rows still showing the old
    // listing stay valid meanwhile, since each Row shares ownership of its listing.
    loaded_[folder] = std::move(listing);
    folderChanged(folder);
    saveBrowseState();
}

void VersionBrowserModel::setBrowserError(std::optional<std::string> error) {
    browserError_ = std::move(error);
    emit browserErrorChanged();
}

void VersionBrowserModel::toggleFolder(const std::string& path) {
    const VersionControlItem* it = item(path);
    // Files are ignored, and so is a path whose parent folder hasn't been listed, because item()
    // can't find it.
    if (!it || it->type != protocol::EntryType::directory) return;
    // erase() returns 1 if the folder was open. Descendants keep their entries: with "/a" and
    // "/a/b" open, closing "/a" leaves "/a/b" in the set, so reopening "/a" shows "/a/b" open
    // again.
    if (expanded_.erase(path)) {
        folderChanged(path);
    } else {
        expanded_.insert(path);
        // Redraws the folder as open right away. If it was loaded before, its children appear now;
        // otherwise they follow when the listing arrives.
        folderChanged(path);
        if (!loaded_.contains(path)) loadChildren(path);
    }
    saveBrowseState();
}

void VersionBrowserModel::refreshFromButton() {
    if (isRefreshing_ || !request_) return;
    isRefreshing_ = true;
    emit refreshingChanged();
    refresh([this, epoch = epoch_] {
        if (epoch != epoch_) return;
        isRefreshing_ = false;
        emit refreshingChanged();
    });
}

void VersionBrowserModel::retry() {
    if (request_) refresh([] {});
}

void VersionBrowserModel::refresh(Done done) {
    // Every loaded folder, collapsed ones too: one opened again later is current.
    auto paths = std::make_shared<std::vector<std::string>>();
    // The paths live in a shared vector because each step of the chain runs in a later callback,
    // after this function has returned.
    paths->push_back("/");
    for (auto& p : foldersToRefresh(loaded_)) paths->push_back(std::move(p));
    refreshNext(std::move(paths), 0, std::make_shared<std::vector<std::string>>(), std::move(done));
}

// Handles the folder at index `at`, then calls itself with at + 1 from the answer, so one request
// of the chain is out at a time. When `at` reaches the size, the closing work runs.
void VersionBrowserModel::refreshNext(std::shared_ptr<std::vector<std::string>> paths, size_t at,
                                      std::shared_ptr<std::vector<std::string>> errors, Done done) {
    if (at == paths->size()) {
        // Only the first failure is shown: if "/a" and "/b" both fail, the message names "/a".
        // With no failures, an older error is cleared.
        setBrowserError(errors->empty() ? std::nullopt : std::optional(errors->front()));
        if (selection_)
            if (const auto* found = item(*selection_)) {
                // The selected item's state may have changed with the new listing. If the item is
                // no longer found, the flag keeps its last value.
                selectedItemDeleted_ = found->isDeleted;
                emit selectionChanged();
            }
        // A file that came back (or went) since the search ran: its hit
        // would keep the old "deleted" while the tree shows the new state.
        searchAgain();
        done();
        return;
    }
    const std::string path = (*paths)[at];
    endpoint_.unionChildEntries(
        request_->volumeID, path,
        [this, epoch = epoch_, paths, at, errors, done, path](Result<FolderListing> listing) {
            // After a volume switch the chain ends here without calling done, so a done callback
            // can't be relied on for cleanup; resetForVolume() does that itself.
            if (epoch != epoch_) return;
            if (listing)
                store(path, *listing);
            else
                errors->push_back("Could not refresh " + path + ": " + listing.error().localizedDescription());
            refreshNext(paths, at + 1, errors, done);
        });
}

// Builds the list of folders to open from the root down. For "/a/b/c.txt" the loop collects "/a/b"
// and "/a", and the reversed insert makes the chain "/", "/a", "/a/b". The loop ends because
// parentFolder() finally returns "/".
void VersionBrowserModel::reveal(const std::string& path, Done done) {
    std::vector<std::string> up;
    for (std::string p = parentFolder(path); p != "/"; p = parentFolder(p)) up.push_back(p);
    auto chain = std::make_shared<std::vector<std::string>>();
    chain->push_back("/");
    chain->insert(chain->end(), up.rbegin(), up.rend());
    revealStep(std::move(chain), 0, path, std::move(done));
}

void VersionBrowserModel::revealStep(std::shared_ptr<std::vector<std::string>> chain, size_t at, std::string path,
                                     Done done) {
    if (at == chain->size()) {
        revealTarget(path, std::move(done));
        return;
    }
    const std::string folder = (*chain)[at];
    expandAndList(folder, [this, chain, at, path, done](bool ok) {
        // The first folder that can't be listed ends the reveal: the folders opened so far stay
        // open, the target is not selected, and done still runs.
        if (ok)
            revealStep(chain, at + 1, path, done);
        else
            done();
    });
}

void VersionBrowserModel::revealTarget(const std::string& path, Done done) {
    // Set even if the listings don't contain the path; the deleted flag is then false.
    selection_ = path;
    const auto* found = item(path);
    selectedItemDeleted_ = found && found->isDeleted;
    saveBrowseState();
    emit selectionChanged();
    auto scroll = [this, path, done] {
        scrollTarget_ = path;
        emit scrollRequested();
        done();
    };
    if (!found || found->type != protocol::EntryType::directory) {
        scroll();
        return;
    }
    // A folder as target is opened as well, and the scroll waits for its children. If they can't
    // be listed, the selection stays but no scroll is requested.
    expandAndList(path, [scroll, done](bool ok) {
        if (ok)
            scroll();
        else
            done();
    });
}

void VersionBrowserModel::expandAndList(const std::string& folder, std::function<void(bool)> next) {
    expanded_.insert(folder);
    folderChanged(folder);
    saveBrowseState();
    // With a known listing, next runs before this function returns, so a chain through loaded
    // folders completes in one go. Otherwise it runs from the endpoint's answer.
    if (loaded_.contains(folder)) {
        next(true);
        return;
    }
    endpoint_.unionChildEntries(request_->volumeID, folder,
                                [this, epoch = epoch_, folder, next](Result<FolderListing> listing) {
                                    if (epoch != epoch_) return;
                                    if (!listing) {
                                        setBrowserError("Could not open " + folder + ": " +
                                                        listing.error().localizedDescription());
                                        next(false);
                                        return;
                                    }
                                    store(folder, *listing);
                                    next(true);
                                });
}

void VersionBrowserModel::recheck() {
    // Kept because checkAvailability() overwrites it. Going from none or unknown to some needs the
    // full initial load, while some to some only needs a refresh.
    const SnapshotAvailability before = availability_;
    checkAvailability([this, epoch = epoch_, before] {
        if (epoch != epoch_) return;
        if (availability_ != SnapshotAvailability::some) return;
        if (before != SnapshotAvailability::some)
            loadInitialState([] {});
        else
            refresh([] {});
    });
}

void VersionBrowserModel::saveBrowseState() {
    if (!embedded_ || !request_) return;
    store_.save(request_->volumeID, {expanded_, loaded_, selection_, selectedItemDeleted_});
}

// Searches the parent's listing, so it finds children of collapsed folders too. The pointer refers
// into that listing; don't hold it across a store() for the same folder, which may free the
// vector.
const VersionControlItem* VersionBrowserModel::item(const std::string& path) const {
    auto it = loaded_.find(parentFolder(path));
    if (it == loaded_.end() || !it->second) return nullptr;
    for (const auto& child : *it->second)
        if (child.path == path) return &child;
    return nullptr;
}

void VersionBrowserModel::select(const std::optional<std::string>& path) {
    if (selection_ == path) return;
    selection_ = path;
    if (!path) {
        // While results are present the flag comes from the hit, since a hit can lie in a folder
        // the tree has never listed. A path that isn't among the hits counts as not deleted.
        selectedItemDeleted_ = false;
    } else if (searchResults_) {
        selectedItemDeleted_ = false;
        for (const auto& hit : *searchResults_)
            if (hit.path == *path) {
                selectedItemDeleted_ = hit.isDeleted;
                break;
            }
    } else {
        const auto* found = item(*path);
        selectedItemDeleted_ = found && found->isDeleted;
    }
    saveBrowseState();
    emit selectionChanged();
}

// ---- Search

namespace {
QString trimmedQuery(const QString& text) { return text.trimmed(); }
}  // namespace

void VersionBrowserModel::setSearching(bool on) {
    isSearching_ = on;
    emit searchChanged();
}

void VersionBrowserModel::setSearchText(const QString& text) {
    if (text == searchText_) return;
    searchText_ = text;
    // The running search is no longer current: its late end must not touch
    // what a newer one shows.
    if (searchTask_) searchTask_->cancel();
    if (searchToken_) searchToken_->cancel();
    // Also marks any answer still on its way as outdated, since runSearch() compares the number it
    // was given with this one.
    ++searchSeq_;
    const QString query = trimmedQuery(text);
    if (query.isEmpty() || !request_) {
        // No value, as opposed to an empty list of hits, means no search is shown; select() then
        // reads the tree again.
        searchResults_.reset();
        searchHasMore_ = false;
        setSearching(false);
        return;
    }
    // The cancelled search returns before it would clear the flag itself, so that is done here.
    // Its earlier hits stay until the new answer arrives.
    if (isSearching_) setSearching(false);
    startSearch(query.toStdString(), true);
}

// Callers raise searchSeq_ first, since the number read here identifies this search. With the 300
// ms pause, typing "ab" and 100 ms later "abc" sends only "abc" to the endpoint.
void VersionBrowserModel::startSearch(std::string query, bool debounced) {
    auto task = Task::make();
    auto token = client::CancellationToken::make();
    searchTask_ = task;
    searchToken_ = token;
    const uint64_t seq = searchSeq_;
    if (!debounced) return runSearch(task, token, seq, std::move(query));
    task->pause(clock_, kSearchDebounce, this, [this, task, token, seq, q = std::move(query)] {
        if (task->isCancelled()) return;
        runSearch(task, token, seq, q);
    });
}

void VersionBrowserModel::searchAgain() {
    const QString query = trimmedQuery(searchText_);
    if (query.isEmpty() || !request_) return;
    if (searchTask_) searchTask_->cancel();
    if (searchToken_) searchToken_->cancel();
    ++searchSeq_;
    startSearch(query.toStdString(), false);
}

void VersionBrowserModel::runSearch(std::shared_ptr<Task> task, std::shared_ptr<client::CancellationToken> token,
                                    uint64_t seq, std::string query) {
    setSearching(true);
    endpoint_.searchAllVersions(
        request_->volumeID, query, token,
        [this, task, seq, query, epoch = epoch_](Result<SortedSearchResult> found) {
            // Finished before the checks below, so the task is closed for outdated answers as
            // well.
            task->finish();
            // Only the current search writes what the list shows.
            if (epoch != epoch_ || seq != searchSeq_ || task->isCancelled()) return;
            if (trimmedQuery(searchText_).toStdString() != query) {
                setSearching(false);
                return;
            }
            if (found) {
                searchResults_ = std::move(found->items);
                searchHasMore_ = found->hasMore;
                setBrowserError(std::nullopt);
            } else {
                // The previous hits are kept, so a failed repeat leaves the list as it was.
                setBrowserError("Version search failed: " + found.error().localizedDescription());
            }
            setSearching(false);
        });
}

// ---- Rows

int VersionBrowserModel::rowCount(const QModelIndex& parent) const {
    // A flat list: only the invisible root has rows, and nesting is conveyed by DepthRole alone.
    return parent.isValid() ? 0 : int(rows_.size());
}

// No bounds check; row must lie between 0 and rowCount() - 1.
const VersionControlItem& VersionBrowserModel::itemAt(int row) const { return rows_[size_t(row)].item(); }

QVariant VersionBrowserModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(rows_.size())) return {};
    const Row& row = rows_[size_t(index.row())];
    const VersionControlItem& it = row.item();
    switch (role) {
    case Qt::DisplayRole:
        return QString::fromStdString(lastPathComponent(it.path));
    case Qt::ToolTipRole:
        return snapshots::plainTooltip(QString::fromStdString(it.path));
    case PathRole:
        return QString::fromStdString(it.path);
    case DepthRole:
        return row.depth;
    case TypeRole:
        return int(it.type);
    case DeletedRole:
        return it.isDeleted;
    case UntrackedRole:
        return it.isUntracked;
    case SizeRole:
        return qint64(it.size);
    case ExpandedRole:
        // Read from the set at call time rather than stored in the Row, so a dataChanged for the
        // row is enough to show a new state. The loading flag works the same way.
        return expanded_.contains(it.path);
    case LoadingRole:
        return loadingPaths_.contains(it.path);
    default:
        return {};
    }
}

int VersionBrowserModel::rowOf(const std::string& path) const {
    for (size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].item().path == path) return int(i);
    return -1;
}

// Walks depth first, so each folder is followed directly by its visible descendants. With "/a"
// open and holding "/a/x", beside a file "/b", the rows are "/a" at depth 0, "/a/x" at 1 and "/b"
// at 0. An open folder without a listing adds nothing.
void VersionBrowserModel::appendVisibleRows(const std::string& folder, int depth, std::vector<Row>& into) const {
    if (!expanded_.contains(folder)) return;
    auto it = loaded_.find(folder);
    if (it == loaded_.end() || !it->second) return;
    const FolderListing& listing = it->second;
    for (uint32_t i = 0; i < listing->size(); ++i) {
        into.push_back({listing, i, depth});
        if ((*listing)[i].type == protocol::EntryType::directory) appendVisibleRows((*listing)[i].path, depth + 1, into);
    }
}

void VersionBrowserModel::rowChanged(const std::string& path) {
    // The root has no row of its own.
    if (path == "/") return;
    int r = rowOf(path);
    if (r >= 0) emit dataChanged(index(r), index(r));
}

void VersionBrowserModel::rebuildAll() {
    beginResetModel();
    rows_.clear();
    appendVisibleRows("/", 0, rows_);
    endResetModel();
}

// Replaces only the block of rows below one folder, including open subfolders, so views can keep
// their state for the other rows.
void VersionBrowserModel::folderChanged(const std::string& folder) {
    size_t start = 0, end = rows_.size();
    int depth = 0;
    if (folder != "/") {
        int r = rowOf(folder);
        if (r < 0) return;  // not visible: nothing on screen changes
        emit dataChanged(index(r), index(r));
        depth = rows_[size_t(r)].depth + 1;
        // The block runs until the first row that isn't deeper than the folder. With the folder at
        // row 2, depth 1, and following depths 2, 3, 2, 1, depth is 2, start is 3 and end is 6.
        start = size_t(r) + 1;
        end = start;
        while (end < rows_.size() && rows_[end].depth >= depth) ++end;
    }
    std::vector<Row> fresh;
    appendVisibleRows(folder, depth, fresh);
    const size_t oldCount = end - start;
    if (oldCount == fresh.size()) {
        // Same shape (a refresh that changed nothing, mostly): no rows move.
        if (fresh.empty()) return;
        // Equal counts don't prove equal contents, as one file may have replaced another, so the
        // rows are overwritten and the whole block is redrawn.
        std::move(fresh.begin(), fresh.end(), rows_.begin() + long(start));
        emit dataChanged(index(int(start)), index(int(end - 1)));
        return;
    }
    // Qt takes inclusive row ranges, so empty ones must be skipped. Going from 3 to 5 rows at
    // start 3 removes rows 3 to 5, then inserts rows 3 to 7; rows_ changes strictly between each
    // begin and end call.
    if (oldCount > 0) {
        beginRemoveRows({}, int(start), int(end - 1));
        rows_.erase(rows_.begin() + long(start), rows_.begin() + long(end));
        endRemoveRows();
    }
    if (!fresh.empty()) {
        beginInsertRows({}, int(start), int(start + fresh.size() - 1));
        rows_.insert(rows_.begin() + long(start), std::make_move_iterator(fresh.begin()),
                     std::make_move_iterator(fresh.end()));
        endInsertRows();
    }
}

}  // namespace tr::app
