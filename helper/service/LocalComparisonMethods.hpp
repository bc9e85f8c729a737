// The comparison of two live folders and of one folder between two indexed
// snapshots. Both answer only rows the caller could read: the local one by
// asking the kernel about each row's folder in the two real trees, the
// subtree one through HistoryVisibility.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "helper/service/HistoryQueryMethods.hpp"
#include "shared/core/Result.hpp"
#include "shared/diff/DiffResult.hpp"

namespace tr::daemon {
class Dispatcher;
class PeerAuthorization;
}  // namespace tr::daemon

namespace tr::service {

struct ServiceContext;

// Begins with "/", no "/../", no NUL, under 4096 bytes; a trailing "/.."
// passes.
bool isValidLocalComparisonPath(std::string_view path);

struct LocalComparisonSources {
    std::shared_ptr<history::SnapshotHistoryManager> history;
    daemon::PeerAuthorization* checks = nullptr;  // null: the shared one
    // Asked as the trees are walked: true (the caller has gone) ends the
    // walk with the cancellation error.
    std::function<bool()> isCancelled;
};

Result<DiffResult> compareLocalPathsForCaller(const std::string& pathA, const std::string& pathB,
                                              bool applyExclusions, const std::optional<std::string>& subtreePath,
                                              std::optional<uint32_t> peerUID, const LocalComparisonSources& sources);

Result<DiffResult> compareSubtreeForCaller(const std::string& volumeUUID, const std::string& path, uint64_t xidA,
                                           uint64_t xidB, const HistoryQuerySources& sources);

void registerLocalComparisonMethods(daemon::Dispatcher& dispatcher, ServiceContext& context);

}  // namespace tr::service
