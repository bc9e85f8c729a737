// What the timeline's rows open: a version's file in a preview, its place in
// the file manager, and comparisons of a version with the one before it or
// with the live item. A version is reached through its serving snapshot,
// mounted under the window's lease holder; the lease stays with the window,
// so a snapshot opened once is mounted and pinned until the window goes.
// GUI thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "app/core/versions/SnapshotMountLeases.hpp"
#include "app/core/versions/VersionTimelineModel.hpp"

namespace tr::app {

// A comparison the compare sheet shows.
struct VersionComparison {
    struct Files {
        std::string basePath;
        std::string changedPath;
        bool operator==(const Files&) const = default;
    };
    // Two indexed states of one volume-relative folder: nothing is mounted.
    struct FolderIndexed {
        std::string volumeUUID;
        std::string path;
        uint64_t xidA = 0;
        uint64_t xidB = 0;
        bool operator==(const FolderIndexed&) const = default;
    };
    // Two folder trees on disk.
    struct FolderLive {
        std::string basePath;
        std::string changedPath;
        std::string subtreePath;
        bool operator==(const FolderLive&) const = default;
    };
    std::string itemName;
    std::string baseLabel;
    std::string changedLabel;
    std::variant<Files, FolderIndexed, FolderLive> content;
    bool operator==(const VersionComparison&) const = default;
};

// Where the actions hand their results; every field may be empty.
struct VersionOpenServices {
    SnapshotMountLeases* leases = nullptr;
    // Opens the preview sheet on a file.
    std::function<void(QWidget* parent, const std::string& path)> preview;
    // Opens the compare sheet.
    std::function<void(QWidget* parent, const VersionComparison& comparison)> compare;
};

class VersionOpenActions : public QObject {
    Q_OBJECT
public:
    struct Dependencies {
        VersionTimelineModel& timeline;
        VersionOpenServices services;
        // The window's lease holder, read at each click.
        std::function<std::string()> holder;
        // Shows a path in the file manager.
        std::function<void(const std::string& path)> reveal;
        std::function<Date()> now;
        // The sheets' parent.
        QWidget* window = nullptr;
    };

    static constexpr const char* kNoServingSnapshot = "No snapshot can serve this version";
    static constexpr const char* kCurrentLabel = "Current (live)";

    explicit VersionOpenActions(Dependencies dependencies, QObject* parent = nullptr);

    // The version whose mount or open runs; its row shows a small spinner.
    const std::optional<FileVersion>& busyVersion() const { return busy_; }
    // The last failure, shown in red above the timeline; a new load clears it.
    const std::optional<QString>& error() const { return error_; }

    // Live item: preview of the live file, its place in the file manager.
    void quickLookLive();
    void showLive();
    void quickLook(const FileVersion& version);
    void browseInSnapshot(const FileVersion& version);
    void compareWithPrevious(const FileVersion& version, const FileVersion& previous);
    void compareWithCurrent(const FileVersion& version);

    // What the version row's Compare menu offers.
    static bool canCompareWithPrevious(const FileVersion& version, const FileVersion* previous);
    bool canCompareWithCurrent(const FileVersion& version) const;

signals:
    void busyChanged();
    void errorChanged();

private:
    using PathAnswer = std::function<void(Result<std::string>)>;
    // One side of a comparison: a version to mount, or a live path.
    using Source = std::variant<FileVersion, std::string>;
    // What the timeline showed when the user clicked: both mounts of a
    // comparison and its sheet use it, whatever the timeline shows later.
    struct Clicked {
        std::optional<VersionControlRequest> request;
        std::optional<std::string> path;
        std::string holder;
    };

    Clicked clicked() const;
    // Mounts the version, then hands its path to `use`.
    void openVersion(const FileVersion& version, std::function<void(const std::string& path)> use);
    void mountedPath(const Clicked& at, const FileVersion& version, PathAnswer done);
    void resolve(const Clicked& at, const Source& source, PathAnswer done);
    void openComparison(Source base, Source changed, bool isDirectory, std::string baseLabel,
                        std::string changedLabel);
    void setBusy(std::optional<FileVersion> version);
    // A cancelled mount (the window let its leases go) only ends the spinner.
    void fail(const Error& error);
    static std::string itemName(const std::optional<std::string>& path);
    std::string dateRange(const FileVersion& version) const;

    Dependencies deps_;
    std::optional<FileVersion> busy_;
    std::optional<QString> error_;
};

}  // namespace tr::app
