// The timeline of the selected item: its versions from the helper, what the
// pane shows for them, and what the header says of the live item. Every load
// carries its path and a sequence number; only the newest load of the current
// path writes, so a late answer for an item selected earlier never shows under
// another item's header. GUI thread only.
#pragma once

#include <QObject>
#include <QStringList>

#include <functional>

#include <optional>
#include <string>

#include "app/core/shell/DeepLinks.hpp"
#include "app/core/versions/VersionControlEndpoint.hpp"

class QFileSystemWatcher;

namespace tr::app {

class VersionTimelineModel : public QObject {
    Q_OBJECT
public:
    enum class Content {
        selectFile,
        loading,
        error,
        notIndexed,
        noHistory,
        noRecordedVersions,
        timeline,
        nothing,
    };

    VersionTimelineModel(VersionControlEndpoint& endpoint, QObject* parent = nullptr);

    // The browser's volume; a new one clears what was loaded.
    void setRequest(const VersionControlRequest& request);
    // The browser's selection; a new path loads its versions.
    void setSelection(const std::optional<std::string>& path, bool pathIsDeleted);
    // Any change loads again; the first value does not.
    void setReloadSignal(const QStringList& signal);
    void retry() { loadVersions(); }
    // Reads the live item's attributes again (after a restore, on a refresh
    // of the tree): the header shows the file as it is now, the versions
    // and the outcome lines stay.
    void readLiveAgain();
    // The live item as it is watched: a write, a replace or a removal
    // reads its attributes again, one read at a time.
    const std::optional<std::string>& watchedPath() const { return watched_; }
    // Shown and hidden: loads start only while shown.
    void appear();
    void disappear();

    const std::optional<VersionControlRequest>& request() const { return request_; }
    const std::optional<std::string>& path() const { return path_; }
    bool pathIsDeleted() const { return pathIsDeleted_; }
    const std::optional<FileVersionsPayload>& payload() const { return payload_; }
    const std::optional<std::string>& payloadError() const { return payloadError_; }
    bool isLoading() const { return isLoading_; }
    Content content() const;

    // The versions of the current path's payload, newest first; empty while
    // none is loaded.
    const std::vector<FileVersion>& versions() const;
    // The one older than `index`, none for the oldest.
    const FileVersion* previous(size_t index) const;
    int versionNumber(size_t index) const { return int(versions().size() - index); }

    // Header.
    std::string title() const;
    DiffResult::EntryType headerIconType() const;
    std::string liveSummary() const;
    // The live location: the mount path and the item path, joined as given.
    std::optional<std::string> livePath() const;

signals:
    void changed();
    // A load of the versions begins (also one that finds no item): the
    // earlier restore outcome lines go with it.
    void versionsRequested();

private:
    void loadVersions();
    void readLive(uint64_t seq, const std::string& path, std::function<void()> ended = {});
    void watchLive(const std::optional<std::string>& livePath);
    void liveChanged();

    VersionControlEndpoint& endpoint_;
    std::optional<VersionControlRequest> request_;
    std::optional<std::string> path_;
    bool pathIsDeleted_ = false;
    QStringList reloadSignal_;
    bool shown_ = false;
    bool stale_ = false;  // selection changed while hidden

    uint64_t seq_ = 0;
    std::optional<FileVersionsPayload> payload_;
    std::optional<std::string> payloadPath_;
    std::optional<std::string> payloadError_;
    bool isLoading_ = false;
    std::optional<LiveAttributes> live_;
    uint64_t liveSeq_ = 0;
    // The header follows the live item while the pane is shown: a watch of
    // its path (inotify), at most one read in flight and one more owed.
    QFileSystemWatcher* watcher_ = nullptr;
    std::optional<std::string> watched_;
    bool following_ = false;
    bool followAgain_ = false;
};

}  // namespace tr::app
