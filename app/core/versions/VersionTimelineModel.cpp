#include "app/core/versions/VersionTimelineModel.hpp"

#include <QFileSystemWatcher>

#include "app/core/versions/VersionBrowserModel.hpp"
#include "app/core/versions/VersionTexts.hpp"

namespace tr::app {
namespace {

bool watching(const QFileSystemWatcher& watcher, const QString& path) {
    return watcher.files().contains(path) || watcher.directories().contains(path);
}

// The item and its folder: a file removed and made again (not renamed over)
// is seen through its folder.
QStringList watchedPaths(const std::string& live) {
    const QString item = QString::fromStdString(live);
    const qsizetype slash = item.lastIndexOf('/');
    if (slash <= 0) return {item};
    return {item, item.left(slash)};
}

}  // namespace

VersionTimelineModel::VersionTimelineModel(VersionControlEndpoint& endpoint, QObject* parent)
    : QObject(parent), endpoint_(endpoint) {}

void VersionTimelineModel::setRequest(const VersionControlRequest& request) {
    if (request_ && request_->volumeID == request.volumeID && request_->volumeMountPath == request.volumeMountPath) {
        request_ = request;
        return;
    }
    request_ = request;
    ++seq_;
    payload_.reset();
    payloadPath_.reset();
    payloadError_.reset();
    isLoading_ = false;
    live_.reset();
    watchLive(std::nullopt);
    emit changed();
}

void VersionTimelineModel::setSelection(const std::optional<std::string>& path, bool pathIsDeleted) {
    const bool moved = path != path_;
    const bool deletedChanged = pathIsDeleted != pathIsDeleted_;
    path_ = path;
    pathIsDeleted_ = pathIsDeleted;
    if (!moved) {
        // The tree re-selects its item on every refresh: nothing to redraw.
        if (deletedChanged) emit changed();
        return;
    }
    if (shown_)
        loadVersions();
    else
        stale_ = true;
}

void VersionTimelineModel::setReloadSignal(const QStringList& signal) {
    if (signal == reloadSignal_) return;
    reloadSignal_ = signal;
    if (shown_) loadVersions();
}

void VersionTimelineModel::appear() {
    shown_ = true;
    // A pane shown again loads its item again, as a fresh one would.
    stale_ = false;
    loadVersions();
}

void VersionTimelineModel::disappear() {
    shown_ = false;
    // Whatever is in flight is dropped; appearing again loads afresh.
    ++seq_;
    isLoading_ = false;
    watchLive(std::nullopt);
}

void VersionTimelineModel::loadVersions() {
    const uint64_t seq = ++seq_;
    emit versionsRequested();
    live_.reset();
    if (!path_ || !request_) {
        watchLive(std::nullopt);
        payload_.reset();
        payloadPath_.reset();
        payloadError_.reset();
        isLoading_ = false;
        emit changed();
        return;
    }
    // A reload of the same item keeps its timeline on screen until the answer.
    if (payloadPath_ != path_) {
        payload_.reset();
        payloadPath_.reset();
    }
    isLoading_ = true;
    payloadError_.reset();
    emit changed();
    const std::string path = *path_;
    endpoint_.fileVersions(request_->volumeID, path, [this, seq, path](Result<FileVersionsPayload> result) {
        if (seq != seq_ || path_ != path) return;
        if (result) {
            payload_ = std::move(*result);
            payloadPath_ = path;
        } else {
            payload_.reset();
            payloadPath_.reset();
            payloadError_ = result.error().localizedDescription();
        }
        isLoading_ = false;
        emit changed();
    });
    // The live attributes once per selection, reload and refresh, never
    // while drawing.
    readLive(seq, path);
}

void VersionTimelineModel::readLiveAgain() {
    if (shown_ && path_ && request_) readLive(seq_, *path_);
}

void VersionTimelineModel::readLive(uint64_t seq, const std::string& path, std::function<void()> ended) {
    auto live = livePath();
    watchLive(live);
    if (!live) {
        if (ended) ended();
        return;
    }
    const uint64_t read = ++liveSeq_;
    endpoint_.liveAttributes(*live, [this, seq, read, path, live = *live,
                                     ended = std::move(ended)](std::optional<LiveAttributes> attributes) {
        // Only the newest read of the item shown writes.
        if (seq == seq_ && read == liveSeq_ && path_ == path) {
            // A replace (a save through a new file) or a removal ends the
            // watch of the old file: the path is watched again.
            if (watched_ == live && watcher_)
                for (const auto& each : watchedPaths(live))
                    if (!watching(*watcher_, each)) watcher_->addPath(each);
            // A write that changed nothing the header shows redraws nothing.
            if (live_ != attributes || !attributes) {
                live_ = attributes;
                emit changed();
            }
        }
        if (ended) ended();
    });
}

void VersionTimelineModel::watchLive(const std::optional<std::string>& live) {
    if (!shown_ && live) return;
    if (watched_ == live) return;
    if (watcher_) {
        if (!watcher_->files().isEmpty()) watcher_->removePaths(watcher_->files());
        if (!watcher_->directories().isEmpty()) watcher_->removePaths(watcher_->directories());
    }
    watched_ = live;
    if (!live) return;
    if (!watcher_) {
        watcher_ = new QFileSystemWatcher(this);
        // A folder's header shows its modification date: its entries count.
        auto changedAt = [this](const QString& changed) {
            if (watched_ && watchedPaths(*watched_).contains(changed)) liveChanged();
        };
        connect(watcher_, &QFileSystemWatcher::fileChanged, this, changedAt);
        connect(watcher_, &QFileSystemWatcher::directoryChanged, this, changedAt);
    }
    // A path that is not there now is watched again at the next read.
    for (const auto& path : watchedPaths(*live)) watcher_->addPath(path);
}

void VersionTimelineModel::liveChanged() {
    if (!shown_ || !path_ || !request_) return;
    // A file written without a pause gives an event per write: one read at
    // a time, and one more after it for whatever came meanwhile.
    if (following_) {
        followAgain_ = true;
        return;
    }
    following_ = true;
    readLive(seq_, *path_, [this] {
        following_ = false;
        if (followAgain_) {
            followAgain_ = false;
            liveChanged();
        }
    });
}

VersionTimelineModel::Content VersionTimelineModel::content() const {
    if (!path_) return Content::selectFile;
    if (isLoading_ && !payload_) return Content::loading;
    if (payloadError_) return Content::error;
    if (payload_) {
        switch (payload_->status) {
        case FileVersionsPayload::Status::notIndexed:
            return Content::notIndexed;
        case FileVersionsPayload::Status::noHistory:
            return Content::noHistory;
        case FileVersionsPayload::Status::ok:
            if (payload_->versions.empty() && !payload_->currentExists) return Content::noRecordedVersions;
            return Content::timeline;
        }
    }
    return Content::nothing;
}

const std::vector<FileVersion>& VersionTimelineModel::versions() const {
    static const std::vector<FileVersion> none;
    return payload_ && payloadPath_ == path_ ? payload_->versions : none;
}

const FileVersion* VersionTimelineModel::previous(size_t index) const {
    const auto& list = versions();
    return index + 1 < list.size() ? &list[index + 1] : nullptr;
}

std::string VersionTimelineModel::title() const {
    return path_ ? lastPathComponent(*path_) : std::string("Version History");
}

DiffResult::EntryType VersionTimelineModel::headerIconType() const {
    if (!versions().empty()) return versions().front().type;
    if (pathIsDeleted_) return DiffResult::EntryType::file;
    return live_ && live_->isDirectory ? DiffResult::EntryType::directory : DiffResult::EntryType::file;
}

std::string VersionTimelineModel::liveSummary() const { return path_ ? liveSummaryText(live_) : std::string(); }

std::optional<std::string> VersionTimelineModel::livePath() const {
    if (!path_ || !request_ || !request_->volumeMountPath) return std::nullopt;
    return *request_->volumeMountPath + *path_;
}

}  // namespace tr::app
