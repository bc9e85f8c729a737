/*
 * Turns clicks on timeline rows into previews, file manager jumps and comparisons. A version click
 * marks the row busy, copies what the timeline shows, leases a mount of the serving snapshot and
 * hands the resulting path to a callback from the dependencies. The answer may come later, so the
 * lambdas hold a QPointer and stop once the object is gone; otherwise they end by clearing the
 * busy mark, on failure through fail(). Live items and indexed folder comparisons need no mount.
 */
#include "app/core/versions/VersionOpenActions.hpp"

#include <memory>

#include "app/core/versions/VersionTexts.hpp"
#include "shared/client/ClientError.hpp"

namespace tr::app {

// The timeline is held by reference, so the model must outlive this object.
VersionOpenActions::VersionOpenActions(Dependencies dependencies, QObject* parent)
    : QObject(parent), deps_(std::move(dependencies)) {
    // dateRange() calls this unconditionally, and calling an empty std::function throws.
    if (!deps_.now) deps_.now = [] { return Date::now(); };
    // Every load of the timeline starts without the last failure.
    connect(&deps_.timeline, &VersionTimelineModel::changed, this, [this] {
        // A change with a path selected and no load running leaves the error standing, so the
        // message survives other updates of the timeline.
        if (error_ && (deps_.timeline.isLoading() || !deps_.timeline.path())) {
            error_.reset();
            emit errorChanged();
        }
    });
}

void VersionOpenActions::quickLookLive() {
    if (auto live = deps_.timeline.livePath(); live && deps_.services.preview)
        deps_.services.preview(deps_.window, *live);
}

void VersionOpenActions::showLive() {
    if (auto live = deps_.timeline.livePath(); live && deps_.reveal) deps_.reveal(*live);
}

void VersionOpenActions::quickLook(const FileVersion& version) {
    openVersion(version, [this](const std::string& path) {
        if (deps_.services.preview) deps_.services.preview(deps_.window, path);
    });
}

void VersionOpenActions::browseInSnapshot(const FileVersion& version) {
    openVersion(version, [this](const std::string& path) {
        if (deps_.reveal) deps_.reveal(path);
    });
}

// Without a holder callback the holder is empty; mountedPath() refuses that case before it asks
// for a lease.
VersionOpenActions::Clicked VersionOpenActions::clicked() const {
    return {deps_.timeline.request(), deps_.timeline.path(), deps_.holder ? deps_.holder() : std::string()};
}

// Busy is set before the mount is requested because mountedPath() can answer before it returns, as
// it does when no snapshot serves the version. Setting it afterwards would leave the spinner
// running.
void VersionOpenActions::openVersion(const FileVersion& version, std::function<void(const std::string&)> use) {
    setBusy(version);
    QPointer<VersionOpenActions> self(this);
    mountedPath(clicked(), version, [self, use = std::move(use)](Result<std::string> path) {
        if (!self) return;
        if (!path) return self->fail(path.error());
        use(*path);
        self->setBusy(std::nullopt);
    });
}

bool VersionOpenActions::canCompareWithPrevious(const FileVersion& version, const FileVersion* previous) {
    return version.servingSnapshotXID && previous && previous->servingSnapshotXID;
}

// Both the loaded payload and the timeline must know a live item, since its path becomes the
// changed side.
bool VersionOpenActions::canCompareWithCurrent(const FileVersion& version) const {
    const auto& payload = deps_.timeline.payload();
    return version.servingSnapshotXID && payload && payload->currentExists && deps_.timeline.livePath();
}

void VersionOpenActions::compareWithPrevious(const FileVersion& version, const FileVersion& previous) {
    const auto& path = deps_.timeline.path();
    const auto& request = deps_.timeline.request();
    // Two indexed states of the same folder: the helper compares its index,
    // no snapshot is mounted.
    if (version.type == DiffResult::EntryType::directory && previous.path == version.path && path &&
        *path == version.path && version.servingSnapshotXID && previous.servingSnapshotXID && request) {
        // The older state goes first: with the previous version at XID 40 and this one at 55, xidA
        // is 40 and xidB is 55. Nothing is awaited, so the busy mark is not touched.
        if (deps_.services.compare)
            deps_.services.compare(deps_.window,
                                   {itemName(path), dateRange(previous), dateRange(version),
                                    VersionComparison::FolderIndexed{request->volumeID, *path,
                                                                     *previous.servingSnapshotXID,
                                                                     *version.servingSnapshotXID}});
        return;
    }
    // Files come here, and so do folders whose path differs between the two versions; both sides
    // are then mounted.
    setBusy(version);
    openComparison(previous, version, version.type == DiffResult::EntryType::directory, dateRange(previous),
                   dateRange(version));
}

void VersionOpenActions::compareWithCurrent(const FileVersion& version) {
    const auto live = deps_.timeline.livePath();
    // Checked before setBusy(), since no answer would follow to end the spinner.
    if (!live) return;
    setBusy(version);
    openComparison(version, *live, version.type == DiffResult::EntryType::directory, dateRange(version),
                   kCurrentLabel);
}

// The caller has already set the busy mark; every path through the answers clears it while the
// object lives.
void VersionOpenActions::openComparison(Source base, Source changed, bool isDirectory, std::string baseLabel,
                                        std::string changedLabel) {
    QPointer<VersionOpenActions> self(this);
    const Clicked at = clicked();
    // The second side is resolved only once the first one is there: a
    // failed first mount tries nothing more.
    resolve(at, base, [self, at, changed, isDirectory, baseLabel, changedLabel](Result<std::string> basePath) {
        if (!self) return;
        if (!basePath) return self->fail(basePath.error());
        // The base path is copied out of its Result, which ends with this callback, while the
        // second mount may still be pending.
        self->resolve(at, changed, [self, at, basePath = *basePath, isDirectory, baseLabel,
                                    changedLabel](Result<std::string> changedPath) {
            if (!self) return;
            if (!changedPath) return self->fail(changedPath.error());
            VersionComparison comparison{itemName(at.path), baseLabel, changedLabel, {}};
            if (isDirectory)
                comparison.content = VersionComparison::FolderLive{basePath, *changedPath, at.path.value_or("/")};
            else
                comparison.content = VersionComparison::Files{basePath, *changedPath};
            if (self->deps_.services.compare) self->deps_.services.compare(self->deps_.window, comparison);
            self->setBusy(std::nullopt);
        });
    });
}

// A live path is answered at once, within this call; a version goes through the lease service.
void VersionOpenActions::resolve(const Clicked& at, const Source& source, PathAnswer done) {
    if (const auto* live = std::get_if<std::string>(&source)) return done(*live);
    mountedPath(at, std::get<FileVersion>(source), std::move(done));
}

void VersionOpenActions::mountedPath(const Clicked& at, const FileVersion& version, PathAnswer done) {
    const auto& request = at.request;
    // The two snapshot fields and the request are dereferenced below, so a gap in any of them is
    // answered with an error instead.
    if (!version.servingSnapshotXID || !version.servingSnapshotName || !request)
        return done(Error{kTessaruneErrorDomain, 1, kNoServingSnapshot, {}, {}, {}});
    if (!deps_.services.leases || !deps_.holder)
        return done(Error{kTessaruneErrorDomain, 1, kNoServingSnapshot, {}, {}, {}});
    // The version's own path: a renamed item is found under its old name.
    deps_.services.leases->acquire(
        {request->volumeID, request->volumeName, *version.servingSnapshotXID, *version.servingSnapshotName},
        at.holder, [path = version.path, done = std::move(done)](Result<std::string> mount) {
            if (!mount) return done(mount.takeError());
            // Plain concatenation, relying on the version path's leading slash: mount "/mnt/s" and
            // path "/docs/a.txt" give "/mnt/s/docs/a.txt".
            done(*mount + path);
        });
}

void VersionOpenActions::setBusy(std::optional<FileVersion> version) {
    // Setting the same value again emits nothing, so clearing an idle mark is harmless.
    if (busy_ == version) return;
    busy_ = std::move(version);
    emit busyChanged();
}

void VersionOpenActions::fail(const Error& error) {
    // Tested first so that a cancellation never reaches error_ or the red message.
    if (client::isCancellationError(error)) return setBusy(std::nullopt);
    error_ = QString::fromStdString(error.description);
    emit errorChanged();
    setBusy(std::nullopt);
}

std::string VersionOpenActions::itemName(const std::optional<std::string>& path) {
    return path ? lastPathComponent(*path) : std::string("item");
}

std::string VersionOpenActions::dateRange(const FileVersion& version) const {
    return versionDateRange(version, deps_.now());
}

}  // namespace tr::app
