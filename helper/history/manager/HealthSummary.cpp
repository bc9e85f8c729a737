// The history's entry in the helper's health report, read afresh each time.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "helper/history/manager/SnapshotHistoryManager.hpp"

namespace tr::history {

using protocol::HelperSubsystemHealth;
using protocol::HelperSubsystemState;

// Boils the history down to one state, worst first: unavailable when the query fails or some
// volume's history is unavailable, degraded when repair failures or restore clean-ups remain, else
// healthy with no text. An unavailable volume returns early, so that answer leaves out pending
// clean-ups and the repair failures of other volumes. Pending folders are named or merely counted
// depending on the reader.
HelperSubsystemHealth SnapshotHistoryManager::healthSummary(std::optional<HealthReader> reader) {
    std::vector<std::string> unavailable;
    auto read = captureFailure([&] { unavailable = store().volumesByHealthState(HistoryVolumeState::unavailable); });
    if (!read.ok())
        return {HelperSubsystemState::unavailable, "history health query failed: " + read.error().description};

    if (!unavailable.empty()) {
        std::map<std::string, std::string> names;
        // Keyed by volumeKey, the form a listed id must have to find its name; a volume not in the
        // inventory is shown by its bare id.
        for (const auto& v : inventory()) names.emplace(SnapshotHistoryStore::volumeKey(v.uuid), v.name);
        const auto failures = repairFailuresSnapshot();
        std::sort(unavailable.begin(), unavailable.end());
        std::vector<std::string> items;
        for (const auto& uuid : unavailable) {
            std::string item = uuid;
            if (auto it = names.find(uuid); it != names.end()) item = fmt::format("{} [{}]", it->second, uuid);
            if (auto it = failures.find(uuid); it != failures.end()) item += ". " + it->second;
            items.push_back(std::move(item));
        }
        return {HelperSubsystemState::unavailable,
                fmt::format("Version history is unavailable for {}. Use Re-index on the affected volume to rebuild it.",
                            fmt::join(items, "; "))};
    }

    std::vector<std::string> lines;
    for (const auto& [uuid, text] : repairFailuresSnapshot()) lines.push_back(text);
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> pending;
    size_t unnamed = 0;
    {
        std::lock_guard guard(restoreOrphanLock);
        for (const auto& [path, starter] : restoreCleanupPending) {
            // A path is shown to an administrator, to uid 0 and to whoever started the restore.
            // With one folder of uid 501 and two of others, 501 reads its own path and "2
            // folders"; with no reader all three are only counted.
            const bool named = reader && (reader->administrator || reader->uid == 0 || starter == reader->uid);
            if (named) pending.push_back(path);
            else ++unnamed;
        }
    }
    std::sort(pending.begin(), pending.end());
    for (const auto& path : pending) lines.push_back("Restore cleanup pending: " + path);
    if (unnamed > 0)
        lines.push_back(fmt::format("Restore cleanup pending: {} folder{}", unnamed, unnamed == 1 ? "" : "s"));
    if (lines.empty()) return {HelperSubsystemState::healthy, std::nullopt};
    return {HelperSubsystemState::degraded, fmt::format("{}", fmt::join(lines, " | "))};
}

}  // namespace tr::history
