/*
 * Answers browsing questions by passing blocking work to an offloader, together with a context
 * object and the caller's callback. Most of that work is a call to the helper client, whose errors
 * are passed on unchanged; live attributes are read straight from the file system. Folder listings
 * and version searches are sorted inside the offloaded work, so the callback receives them ready
 * to show. The free functions split paths and build the sort keys for this.
 */
#include "app/core/versions/VersionControlEndpoint.hpp"

#include <sys/stat.h>

#include <QString>

#include <algorithm>
#include <numeric>

#include "app/core/common/FileNameCollator.hpp"
#include "shared/client/HelperClient.hpp"

namespace tr::app {

namespace {

// Reorders `items` by the permutation that sorts `keys`, stably.
template <class Key, class Less>
std::vector<VersionControlItem> reordered(std::vector<VersionControlItem> items, const std::vector<Key>& keys,
                                          Less less) {
    // Sorts indexes instead of items, so keys[i] must belong to items[i]. Keys c, a, b give the
    // order 1, 2, 0. As each index occurs once, every item can be moved out below.
    std::vector<size_t> order(items.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return less(keys[a], keys[b]); });
    std::vector<VersionControlItem> out;
    out.reserve(items.size());
    for (size_t i : order) out.push_back(std::move(items[i]));
    return out;
}

}  // namespace

// "/a/b" gives "/a", while "/a", "/" and a name without a slash all give "/". Repeated calls
// therefore always reach "/", which loops that climb a path depend on.
std::string parentFolder(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// "/a/b.txt" gives "b.txt" and a name without a slash comes back whole. A path ending in a slash,
// the root included, gives an empty string.
std::string lastPathComponent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<VersionControlItem> sortedFolderListing(std::vector<VersionControlItem> items) {
    // One key per name, then cheap byte compares: far faster than comparing
    // through the collator n log n times.
    const QCollator& collator = fileNameCollator();
    // Only the last component enters the key, which suffices for entries of one folder. Names the
    // collator treats as equal keep the order they arrived in.
    std::vector<QCollatorSortKey> keys;
    keys.reserve(items.size());
    for (const auto& item : items) keys.push_back(collator.sortKey(QString::fromStdString(lastPathComponent(item.path))));
    return reordered(std::move(items), keys,
                     [](const QCollatorSortKey& a, const QCollatorSortKey& b) { return a.compare(b) < 0; });
}

std::vector<VersionControlItem> sortedSearchItems(std::vector<VersionControlItem> items) {
    // UTF-8 byte order is the order of Unicode scalars.
    std::vector<QByteArray> keys;
    // Keys use the composed form, so an accented letter stored as one code point or as letter plus
    // accent sorts to the same place. Only the key is normalized; the item's path keeps its own
    // bytes, which later lookups compare.
    keys.reserve(items.size());
    for (const auto& item : items)
        keys.push_back(QString::fromStdString(item.path).normalized(QString::NormalizationForm_C).toUtf8());
    return reordered(std::move(items), keys, [](const QByteArray& a, const QByteArray& b) { return a < b; });
}

std::optional<LiveAttributes> readLiveAttributes(const std::string& absolutePath) {
    struct stat st {};
    // lstat doesn't follow symbolic links: a link is reported as neither directory nor regular
    // file, with its own size and time. Any failure, not just a missing file, gives nullopt.
    if (::lstat(absolutePath.c_str(), &st) != 0) return std::nullopt;
    LiveAttributes a;
    a.isDirectory = S_ISDIR(st.st_mode);
    a.isRegularFile = S_ISREG(st.st_mode);
    a.size = st.st_size;
    // Seconds and nanoseconds are joined into one fraction: 10 s and 500000000 ns become 10.5.
    a.modified = Date::fromUnix(double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9);
    return a;
}

// Keeps a reference to the client and the offloader, so both must outlive this object.
ClientVersionControlEndpoint::ClientVersionControlEndpoint(QObject* context, client::HelperClient& client,
                                                           Offloader& offloader)
    : context_(context), client_(client), offloader_(offloader) {}

void ClientVersionControlEndpoint::hasIndexedSnapshot(const std::string& volumeUUID,
                                                      std::function<void(Result<bool>)> done) {
    // The work captures the client itself rather than `this`, so it doesn't touch the endpoint
    // object while running, but the client must exist until it ends. Strings are captured by value
    // because the caller's references may be gone by then.
    auto& c = client_;
    offloader_.call<Result<bool>>(
        context_,
        [&c, volumeUUID]() -> Result<bool> {
            auto list = c.listSnapshots(volumeUUID, false, false);
            if (!list) return list.takeError();
            // An empty list gives false, which is a successful answer; a failed call is returned
            // as an error instead, so the caller can tell the two apart.
            return std::any_of(list->begin(), list->end(), [](const auto& s) { return s.isIndexed; });
        },
        std::move(done));
}

void ClientVersionControlEndpoint::unionChildEntries(const std::string& volumeUUID, const std::string& parentPath,
                                                     std::function<void(Result<FolderListing>)> done) {
    auto& c = client_;
    offloader_.call<Result<FolderListing>>(
        context_,
        [&c, volumeUUID, parentPath]() -> Result<FolderListing> {
            auto items = c.unionChildEntries(volumeUUID, parentPath);
            if (!items) return items.takeError();
            // The listing is constant and shared, so the model's map, its rows and saved trees can
            // all hold the same vector without copying the items.
            return FolderListing(
                std::make_shared<const std::vector<VersionControlItem>>(sortedFolderListing(std::move(*items))));
        },
        std::move(done));
}

void ClientVersionControlEndpoint::searchAllVersions(const std::string& volumeUUID, const std::string& query,
                                                     std::shared_ptr<client::CancellationToken> cancellation,
                                                     std::function<void(Result<SortedSearchResult>)> done) {
    search(volumeUUID, query, std::move(cancellation), true, std::move(done));
}

void ClientVersionControlEndpoint::searchNames(const std::string& volumeUUID, const std::string& query,
                                               std::shared_ptr<client::CancellationToken> cancellation,
                                               std::function<void(Result<SortedSearchResult>)> done) {
    // Same client call as searchAllVersions(), but the hits keep the order in which the client
    // returned them.
    search(volumeUUID, query, std::move(cancellation), false, std::move(done));
}

void ClientVersionControlEndpoint::search(const std::string& volumeUUID, const std::string& query,
                                          std::shared_ptr<client::CancellationToken> cancellation, bool sorted,
                                          std::function<void(Result<SortedSearchResult>)> done) {
    auto& c = client_;
    offloader_.call<Result<SortedSearchResult>>(
        context_,
        [&c, volumeUUID, query, cancellation, sorted]() -> Result<SortedSearchResult> {
            auto found = c.searchAllVersions(volumeUUID, query, cancellation);
            if (!found) return found.takeError();
            // Sorting moves the items out and assigns them back, and hasMore isn't affected by it.
            // The sort orders only the hits returned, not those that hasMore says were left out.
            if (sorted) found->items = sortedSearchItems(std::move(found->items));
            return SortedSearchResult{std::move(found->items), found->hasMore};
        },
        std::move(done));
}

void ClientVersionControlEndpoint::fileVersions(const std::string& volumeUUID, const std::string& path,
                                                std::function<void(Result<FileVersionsPayload>)> done) {
    auto& c = client_;
    offloader_.call<Result<FileVersionsPayload>>(
        context_, [&c, volumeUUID, path] { return c.fileVersions(volumeUUID, path); }, std::move(done));
}

void ClientVersionControlEndpoint::liveAttributes(const std::string& absolutePath,
                                                 std::function<void(std::optional<LiveAttributes>)> done) {
    // The result is an optional rather than a Result, so the callback learns that nothing could be
    // read but not why.
    offloader_.call<std::optional<LiveAttributes>>(
        context_, [absolutePath] { return readLiveAttributes(absolutePath); }, std::move(done));
}

}  // namespace tr::app
