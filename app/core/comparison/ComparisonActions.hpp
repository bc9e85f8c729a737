// What a comparison window does with its selection: the inspector's
// attributes, the preview and its steps, reveal, restores with their notice,
// the window's alert, and the close. Every item is read through a lease of
// the window's mounts; reads, reveals and copies run on workers. GUI thread.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/common/Task.hpp"
#include "app/core/comparison/ComparisonMounts.hpp"
#include "app/core/comparison/ComparisonRestore.hpp"
#include "app/core/comparison/DiffWindowState.hpp"
#include "app/core/comparison/ItemAttributes.hpp"

namespace tr::app {

// What the window's actions need of the application; one for the process.
struct ComparisonActionServices {
    MountCalls& mounts;        // answers dropped by the window's own guards only
    MountReleaser& releaser;   // outlives every window
    Offloader& reads;          // attributes, probes and reveals (they may block)
    Offloader& copies;         // restores
    std::function<bool(const std::string& item)> showItem;      // FileManager::showItem
    std::function<bool(const std::string& folder)> openFolder;  // the desktop's handler of a folder
    // The remains-mounted notice for mounts kept past a closed window.
    std::function<void(const std::vector<std::string>& mountPaths)> remainsMounted;
};

class ComparisonActions final : public QObject {
    Q_OBJECT
public:
    static constexpr auto kInspectorPause = std::chrono::milliseconds(250);
    static constexpr auto kStepSettle = std::chrono::milliseconds(180);
    static constexpr auto kPreviewReleasePause = std::chrono::milliseconds(350);
    static constexpr auto kNoticeClear = std::chrono::seconds(3);

    // The panels the restores ask through; each answers once, empty when
    // cancelled. Each opens at `start`, the live folder the item came from
    // (restoreStartFolder).
    struct Panels {
        // The folder several files go to (title "Restore File" or "Restore
        // Selected Files").
        std::function<void(const QString& title, const QString& message, const QString& start,
                           std::function<void(QString folder)>)>
            chooseFolder;
        // Where one item goes; a chosen path that exists was confirmed as
        // a replacement.
        std::function<void(const QString& name, const QString& start, std::function<void(QString path)>)>
            chooseDestination;
    };

    ComparisonActions(DiffWindowState& state, ComparisonActionServices& services, runtime::Clock& clock,
                      Panels panels, QObject* parent = nullptr);
    ~ComparisonActions() override;

    ComparisonMounts& mounts() { return *mounts_; }
    // Probes answer the panels themselves.
    void setPanels(Panels panels) { panels_ = std::move(panels); }

    // Inspector.
    const std::optional<FileAttributes>& attributes() const { return attributes_; }
    PreviewAccess previewAccess() const { return access_; }
    bool isLoadingAttributes() const { return loading_; }

    // Preview: the path the sheet shows (empty: closed) and its step flag.
    const QString& previewPath() const { return previewPath_; }
    bool isPreviewLoading() const { return previewLoading_; }
    std::optional<uint64_t> previewLeaseXID() const { return previewLease_; }
    // The sheet's title: the file's name and the snapshot it is shown from.
    QString previewTitle() const;

    // What the window reports.
    const QString& actionError() const { return actionError_; }
    void dismissActionError();
    const QString& notice() const { return notice_; }
    // A copy runs: the notice reads "Restoring …" and offers Cancel.
    bool isCopying() const { return copy_ != nullptr; }

    // Space over the list or tree: false when it is not taken.
    bool spacePressed();
    void openPreview();
    // The sheet's Up and Down.
    void stepPreview(int offset);
    void previewDismissed();

    void revealSelection();
    // The previewed file, in the snapshot the preview shows it from.
    void revealPreview();
    void revealRow(uint32_t row);
    void revealNode(uint32_t node);
    // A file row goes to the several-file restore alone; anything else is
    // restored as one item to a place the user names.
    void restoreRow(uint32_t row);
    void restoreRows(std::vector<uint32_t> rows);
    void restoreSelection();
    void restoreSelected() { restoreRows(state_.selectedRows()); }
    void cancelCopy();

    // The window closes: stops what runs, releases the mounts (after a
    // running copy has removed its temporary), says the window closed.
    void close();

signals:
    void inspectorChanged();
    void previewChanged();
    void actionErrorChanged();
    void noticeChanged();

private:
    struct Lease {
        std::string path;      // the item's path in the mount
        std::string mountRoot;
        uint64_t xid = 0;
    };
    struct Copy;
    struct Probe {
        ItemInspection inspection;
        std::shared_ptr<SnapshotItem> item;  // absent when it could not be opened
    };

    // Where a row's item is restored and revealed from.
    const protocol::SnapshotRecord& sideOf(const DiffResult::Row& row) const;
    // Where it is shown from (inspector and preview): the item as the row
    // leaves it, the older one only for a deleted item.
    const protocol::SnapshotRecord& shownSideOf(const DiffResult::Row& row) const;
    std::optional<std::string> selectionKey() const;
    void selectionChanged();
    void refreshInspector();
    // Leases the item at `relativePath` in the first candidate that has it.
    void leaseExisting(std::vector<protocol::SnapshotRecord> candidates, std::string relativePath,
                       std::function<void(Result<Lease>, Probe)> done);
    void leaseRow(const DiffResult::Row& row, std::function<void(Result<Lease>, Probe)> done);
    void leaseShown(const DiffResult::Row& row, std::function<void(Result<Lease>, Probe)> done);
    void revealLeased(Result<Lease> lease, const Probe& probe);
    void setAlert(QString text);
    void setNotice(QString text, bool clearLater);
    void closePreview(bool releaseLater);
    void reveal(Lease lease);
    void restoreOne(const DiffResult::Row& row);
    // Finds where a panel opens on the restore's worker; nothing when the
    // window closed or a copy began meanwhile.
    void startFolderThen(std::vector<std::string> rowPaths, std::function<void(std::optional<QString>)> open);
    void chooseFolderFor(bool one, const QString& start, std::vector<uint32_t> files,
                         std::shared_ptr<const PreparedDiff> prepared);
    template <class R>
    void runCopy(const QString& what, std::function<R(CopyProgress&)> work, std::function<void(R)> report);
    void closeForQuit();

    DiffWindowState& state_;
    ComparisonActionServices& services_;
    runtime::Clock& clock_;
    Panels panels_;
    std::unique_ptr<ComparisonMounts> mounts_;
    bool prepared_ = false;
    bool closed_ = false;

    std::optional<std::string> shownKey_;
    std::shared_ptr<Task> attributeTask_;
    std::optional<FileAttributes> attributes_;
    PreviewAccess access_ = PreviewAccess::unavailable;
    bool loading_ = false;

    QString previewPath_;
    std::shared_ptr<SnapshotItem> previewItem_;  // keeps the item's folder open
    std::optional<uint64_t> previewLease_;
    // The snapshot and row path of the shown preview.
    std::optional<std::pair<protocol::SnapshotRecord, std::string>> previewSource_;
    bool previewLoading_ = false;
    std::shared_ptr<Task> stepTask_;

    QString actionError_;
    QString notice_;
    std::shared_ptr<Task> noticeTask_;
    std::shared_ptr<Copy> copy_;
};

}  // namespace tr::app
