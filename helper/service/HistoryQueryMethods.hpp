// The history query methods: a file's versions, a folder's union over all
// snapshots, the search of every version and the deleted files. Each body
// takes what it reaches outside itself, so refusals the socket never
// produces can be tried without it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/apfs/APFSManager.hpp"
#include "helper/service/HistoryVisibility.hpp"
#include "helper/service/SearchCancellationRegistry.hpp"
#include "shared/core/Result.hpp"
#include "shared/protocol/HistoryRecords.hpp"
#include "shared/safefs/SafeFS.hpp"

namespace tr::history {
class SnapshotHistoryManager;
}

namespace tr::daemon {
class Dispatcher;
class HelperEnvironment;
}

namespace tr::service {

struct ServiceContext;
class HelperService;

struct HistoryQuerySources {
    std::function<Result<apfs::VolumeInfo>(const std::string& uuid)> resolveVolume;
    std::shared_ptr<history::SnapshotHistoryManager> history;
    std::function<Result<HistoryVisibility>(const apfs::VolumeInfo&)> visibility;
    // Read and search as the caller on a folder root opened; empty for root.
    std::function<Status(const SafeFS::Directory& folder, const std::string& shownPath, const std::string& operation)>
        readDescriptor;
};

inline constexpr size_t kMaxSearchQueryCharacters = 255;
inline constexpr int64_t kMaxDeletedFilesLimit = 100000;

// 1 to 255 characters of valid UTF-8.
bool isValidHistoryQuery(std::string_view query);

// The item readable when it exists on the live volume now, else its folder
// under the visibility rule; 1040 otherwise.
Status requireHistoryReadAccess(HistoryVisibility& visibility, const apfs::VolumeInfo& volume,
                                const std::string& path, const std::string& operation);

Result<protocol::FileVersionsPayload> fileVersionsForCaller(const std::string& volumeUUID, const std::string& path,
                                                            const HistoryQuerySources& sources);
Result<std::vector<protocol::VersionControlItem>> unionForCaller(const std::string& volumeUUID,
                                                                 const std::string& parentPath,
                                                                 const HistoryQuerySources& sources);
Result<protocol::VersionControlSearchResult> searchForCaller(const std::string& volumeUUID, const std::string& query,
                                                             const std::string& requestID,
                                                             SearchCancellationRegistry& registry,
                                                             const HistoryQuerySources& sources);
Result<std::vector<protocol::DeletedFileEntry>> deletedFilesForCaller(const std::string& volumeUUID, int64_t limit,
                                                                      const HistoryQuerySources& sources);

// Snapshot entries read straight from the history: a folder's children at
// `xid`, or the names matching `query` there. Validated, read in one
// consistent read and filtered for the caller.
Result<std::vector<DiffResult::TreeEntry>> snapshotEntriesForCaller(const std::string& volumeUUID, uint64_t xid,
                                                                    const std::string& parentPathOrQuery,
                                                                    bool search, const HistoryQuerySources& sources);
// Entries of the volume's history at most: more is the store's refusal.
inline constexpr int64_t kSnapshotEntrySearchLimit = 5000;

// The sources of a service call.
HistoryQuerySources historyQuerySources(const HelperService& service, daemon::HelperEnvironment& environment);

void registerHistoryQueryMethods(daemon::Dispatcher& dispatcher, ServiceContext& context);

}  // namespace tr::service
