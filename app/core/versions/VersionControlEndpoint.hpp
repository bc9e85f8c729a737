// The helper calls of the version browser and its timeline, answered on the
// GUI thread. Listings and search results come back already sorted: sorting
// 100,000 names with the locale's collation takes a noticeable fraction of a
// second, so it happens on the worker that received them, never while painting.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/helper/HelperCalls.hpp"
#include "shared/core/Date.hpp"
#include "shared/core/Result.hpp"
#include "shared/protocol/HistoryRecords.hpp"

namespace tr::client {
class CancellationToken;
class HelperClient;
}  // namespace tr::client

namespace tr::app {

using protocol::FileVersion;
using protocol::FileVersionsPayload;
using protocol::VersionControlItem;

// One folder's children in display order. Shared and immutable: the model,
// its rows and a saved browse state all point at the same vector.
using FolderListing = std::shared_ptr<const std::vector<VersionControlItem>>;

struct SortedSearchResult {
    std::vector<VersionControlItem> items;
    bool hasMore = false;
};

// What the timeline header says about the item on the live volume.
struct LiveAttributes {
    bool isDirectory = false;
    bool isRegularFile = false;
    int64_t size = 0;
    std::optional<Date> modified;
    bool operator==(const LiveAttributes&) const = default;
};

class VersionControlEndpoint {
public:
    virtual ~VersionControlEndpoint() = default;
    // True when any listed snapshot of the volume is indexed.
    virtual void hasIndexedSnapshot(const std::string& volumeUUID, std::function<void(Result<bool>)> done) = 0;
    virtual void unionChildEntries(const std::string& volumeUUID, const std::string& parentPath,
                                   std::function<void(Result<FolderListing>)> done) = 0;
    // Cancelling `cancellation` ends the call and the helper's search.
    virtual void searchAllVersions(const std::string& volumeUUID, const std::string& query,
                                   std::shared_ptr<client::CancellationToken> cancellation,
                                   std::function<void(Result<SortedSearchResult>)> done) = 0;
    // The same search in the helper's order: Temporal Search ranks on its own.
    virtual void searchNames(const std::string& volumeUUID, const std::string& query,
                             std::shared_ptr<client::CancellationToken> cancellation,
                             std::function<void(Result<SortedSearchResult>)> done) = 0;
    virtual void fileVersions(const std::string& volumeUUID, const std::string& path,
                              std::function<void(Result<FileVersionsPayload>)> done) = 0;
    // lstat of a live path; none when it cannot be read.
    virtual void liveAttributes(const std::string& absolutePath,
                                std::function<void(std::optional<LiveAttributes>)> done) = 0;
};

// Folder order: case-insensitive, numbers by value ("file2" before
// "file10"), by the system locale; equal names keep the helper's order.
// Any thread (one collator per thread).
std::vector<VersionControlItem> sortedFolderListing(std::vector<VersionControlItem> items);
// Search order: paths by Unicode scalars after NFC ("/Zeta" before "/alpha",
// "/file10" before "/file9"); equal paths keep the helper's order.
std::vector<VersionControlItem> sortedSearchItems(std::vector<VersionControlItem> items);

// "/a/b" → "/a"; "/a" → "/".
std::string parentFolder(const std::string& path);
std::string lastPathComponent(const std::string& path);

std::optional<LiveAttributes> readLiveAttributes(const std::string& absolutePath);

// Through the process's HelperClient, every call on HelperCalls.
class ClientVersionControlEndpoint final : public VersionControlEndpoint {
public:
    ClientVersionControlEndpoint(QObject* context, client::HelperClient& client,
                                 Offloader& offloader = HelperCalls::shared());
    void hasIndexedSnapshot(const std::string& volumeUUID, std::function<void(Result<bool>)> done) override;
    void unionChildEntries(const std::string& volumeUUID, const std::string& parentPath,
                           std::function<void(Result<FolderListing>)> done) override;
    void searchAllVersions(const std::string& volumeUUID, const std::string& query,
                           std::shared_ptr<client::CancellationToken> cancellation,
                           std::function<void(Result<SortedSearchResult>)> done) override;
    void searchNames(const std::string& volumeUUID, const std::string& query,
                     std::shared_ptr<client::CancellationToken> cancellation,
                     std::function<void(Result<SortedSearchResult>)> done) override;
    void fileVersions(const std::string& volumeUUID, const std::string& path,
                      std::function<void(Result<FileVersionsPayload>)> done) override;
    void liveAttributes(const std::string& absolutePath,
                        std::function<void(std::optional<LiveAttributes>)> done) override;

private:
    void search(const std::string& volumeUUID, const std::string& query,
                std::shared_ptr<client::CancellationToken> cancellation, bool sorted,
                std::function<void(Result<SortedSearchResult>)> done);

    QPointer<QObject> context_;
    client::HelperClient& client_;
    Offloader& offloader_;
};

}  // namespace tr::app
