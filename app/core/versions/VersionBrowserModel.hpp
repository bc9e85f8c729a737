// The version browser's state: one volume as a tree that unites what is on
// it now with what indexed snapshots recorded, its search, its selection.
// The rows are the open and loaded folders flattened in display order; they
// change one folder at a time, as listings arrive, and nothing is sorted here
// (listings come sorted from the endpoint). GUI thread only.
#pragma once

#include <QAbstractListModel>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/core/shell/DeepLinks.hpp"
#include "app/core/versions/VersionControlEndpoint.hpp"
#include "shared/runtime/Clock.hpp"

namespace tr::client {
class CancellationToken;
}

namespace tr::app {

class Task;

// The tree of an embedded browser, kept per volume for the application's life.
struct BrowseState {
    std::set<std::string> expanded;
    std::map<std::string, FolderListing> loadedChildren;
    std::optional<std::string> selection;
    bool selectedItemDeleted = false;
};

class VersionBrowseStore {
public:
    static VersionBrowseStore& shared();
    std::optional<BrowseState> state(const std::string& volumeID) const;
    void save(const std::string& volumeID, BrowseState state) { byVolume_[volumeID] = std::move(state); }

private:
    std::map<std::string, BrowseState> byVolume_;
};

// Every loaded folder but the root, which a refresh lists first.
std::vector<std::string> foldersToRefresh(const std::map<std::string, FolderListing>& loadedChildren);

enum class SnapshotAvailability { unknown, none, some };

class VersionBrowserModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        PathRole = Qt::UserRole + 1,
        DepthRole,
        TypeRole,     // DiffResult::EntryType as int
        DeletedRole,
        UntrackedRole,
        SizeRole,     // qint64
        ExpandedRole,
        LoadingRole,
    };

    static constexpr auto kSearchDebounce = std::chrono::milliseconds(300);

    VersionBrowserModel(VersionControlEndpoint& endpoint, runtime::Clock& clock, bool embedded,
                        VersionBrowseStore& store = VersionBrowseStore::shared(), QObject* parent = nullptr);
    ~VersionBrowserModel() override;

    // A window's request, once, before it appears.
    void setRequest(const VersionControlRequest& request);
    // The detail pane's tab, on every redraw: an equal request and signal
    // change nothing; a new signal re-checks; another volume saves this one's
    // tree and starts afresh.
    void present(const VersionControlRequest& request, const QStringList& refreshSignal);
    // Shown and hidden: the start-up sequence; saving the tree.
    void appear();
    void disappear();

    const std::optional<VersionControlRequest>& request() const { return request_; }
    bool embedded() const { return embedded_; }
    const QStringList& refreshSignal() const { return refreshSignal_; }
    const std::string& mountHolder() const { return mountHolder_; }
    SnapshotAvailability availability() const { return availability_; }
    const std::optional<std::string>& availabilityError() const { return availabilityError_; }

    // Tree.
    const std::set<std::string>& expanded() const { return expanded_; }
    const std::map<std::string, FolderListing>& loadedChildren() const { return loaded_; }
    const std::set<std::string>& loadingPaths() const { return loadingPaths_; }
    const std::optional<std::string>& browserError() const { return browserError_; }
    bool isRefreshing() const { return isRefreshing_; }
    const VersionControlItem& itemAt(int row) const;
    int depthAt(int row) const { return rows_[size_t(row)].depth; }
    // The row showing `path`, -1 when none does.
    int rowOf(const std::string& path) const;
    const VersionControlItem* item(const std::string& path) const;

    void loadChildren(const std::string& path);
    void toggleFolder(const std::string& path);
    // The refresh button (guarded by isRefreshing) and the error row's Retry.
    void refreshFromButton();
    void retry();

    // Selection, shared by the tree and the results list.
    const std::optional<std::string>& selection() const { return selection_; }
    bool selectedItemDeleted() const { return selectedItemDeleted_; }
    void select(const std::optional<std::string>& path);
    // One-shot: the view scrolls there and clears it.
    const std::optional<std::string>& scrollTarget() const { return scrollTarget_; }
    void clearScrollTarget() { scrollTarget_.reset(); }

    // Search.
    const QString& searchText() const { return searchText_; }
    void setSearchText(const QString& text);
    const std::optional<std::vector<VersionControlItem>>& searchResults() const { return searchResults_; }
    bool searchHasMore() const { return searchHasMore_; }
    bool isSearching() const { return isSearching_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

signals:
    void availabilityChanged();
    void browserErrorChanged();
    void selectionChanged();
    void scrollRequested();
    void searchChanged();  // results, has-more, is-searching
    void refreshingChanged();
    void requestChanged();
    // The tab left a volume or went away: leases under the old holder go.
    void mountHolderReleased(const std::string& holder);

private:
    struct Row {
        FolderListing listing;
        uint32_t index = 0;
        int depth = 0;
        const VersionControlItem& item() const { return (*listing)[index]; }
    };
    using Done = std::function<void()>;

    void startUp();
    void checkAvailability(Done done);
    void loadInitialState(Done done);
    void refresh(Done done);
    void refreshNext(std::shared_ptr<std::vector<std::string>> paths, size_t at,
                     std::shared_ptr<std::vector<std::string>> errors, Done done);
    void reveal(const std::string& path, Done done);
    void revealStep(std::shared_ptr<std::vector<std::string>> chain, size_t at, std::string path, Done done);
    void revealTarget(const std::string& path, Done done);
    // Expands a folder and lists it unless loaded; false when the listing failed.
    void expandAndList(const std::string& folder, std::function<void(bool)> next);
    void recheck();
    void store(const std::string& folder, FolderListing listing);
    void setBrowserError(std::optional<std::string> error);
    void saveBrowseState();
    void resetForVolume();
    // Replaces the current search's task; typed text waits for the debounce.
    void startSearch(std::string query, bool debounced);
    // The shown search once more, at once: a refresh may have changed its hits.
    void searchAgain();
    void runSearch(std::shared_ptr<Task> task, std::shared_ptr<client::CancellationToken> token, uint64_t seq,
                   std::string query);
    void setSearching(bool on);

    // Rows below `folder` again; the folder's own row redraws.
    void folderChanged(const std::string& folder);
    void appendVisibleRows(const std::string& folder, int depth, std::vector<Row>& into) const;
    void rowChanged(const std::string& path);
    void rebuildAll();

    VersionControlEndpoint& endpoint_;
    runtime::Clock& clock_;
    VersionBrowseStore& store_;
    const bool embedded_;
    bool shown_ = false;
    // Bumped on every volume switch: answers for an earlier volume are dropped.
    uint64_t epoch_ = 0;

    std::optional<VersionControlRequest> request_;
    QStringList refreshSignal_;
    std::string mountHolder_;

    QString searchText_;
    std::optional<std::vector<VersionControlItem>> searchResults_;
    bool searchHasMore_ = false;
    bool isSearching_ = false;
    std::shared_ptr<Task> searchTask_;
    std::shared_ptr<client::CancellationToken> searchToken_;
    uint64_t searchSeq_ = 0;

    bool isRefreshing_ = false;
    std::optional<std::string> browserError_;
    std::set<std::string> expanded_{"/"};
    std::map<std::string, FolderListing> loaded_;
    std::set<std::string> loadingPaths_;
    std::optional<std::string> selection_;
    bool selectedItemDeleted_ = false;
    std::optional<std::string> scrollTarget_;
    SnapshotAvailability availability_ = SnapshotAvailability::unknown;
    std::optional<std::string> availabilityError_;

    std::vector<Row> rows_;
};

}  // namespace tr::app
