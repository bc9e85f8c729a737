// The walker that turns a mounted snapshot or a live folder into one index
// entry per object, already sorted into the 16 shards. It stays inside the
// volume (a folder on another device or at a mount root is recorded, never
// entered), keeps names as the disk holds them and never follows a link:
// every folder is opened relative to its parent's descriptor.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "helper/history/scanner/EntryStream.hpp"
#include "shared/core/Result.hpp"
#include "shared/rules/ExclusionRules.hpp"
#include "shared/rules/SnapshotIndex.hpp"
#include "shared/runtime/DispatchQueue.hpp"

namespace tr::history {

inline constexpr const char* kScannerErrorDomain = "Tessarune.SnapshotScanner";
inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* kScanQueueLabel = "com.brambleoak.tessarune.scan";
inline constexpr uint64_t kProgressInterval = 5000;

// Counts of one scan, raised by the listing from any worker. Never taken
// while the walk's state lock is held.
class ScanStats {
public:
    void addFallback();
    void addDeniedDirectory(const std::string& absolute);
    void addDeniedEntry(const std::string& absolute);

    struct Counts {
        uint64_t bulkFallbacks = 0;
        uint64_t datalessDirectories = 0;  // no dataless files on Linux: stays 0
        uint64_t deniedDirectories = 0;
        uint64_t deniedEntries = 0;
        std::optional<std::string> firstDeniedDirectory;
        std::optional<std::string> firstDeniedEntry;
    };
    Counts snapshot() const;
    // The summary text, or nothing when all four counts are 0.
    std::optional<std::string> summary() const;

private:
    mutable std::mutex lock_;
    Counts counts_;
};

struct ScanOptions {
    bool parallel = true;
    // The walking threads run their disk I/O in the idle class.
    bool throttleIO = false;
    runtime::QoS qos = runtime::QoS::utility;
    // Rules with no names and no paths count as none.
    const ExclusionRules* exclusions = nullptr;
    // Components of the root below its volume's root; empty for a volume or
    // snapshot root.
    std::vector<std::string> rootComponents;
    // Below the root, skip unreadable folders and entries instead of failing.
    bool skipUnreadable = false;
    // Asked, from several workers at once, for each folder the walk would
    // enter, with the descriptor of the folder that holds it: true keeps
    // its entry but reads nothing inside it.
    std::function<bool(int parentFd, const SnapshotIndex::Entry& folder)> leaveUnread;
    // Told the entries recorded so far, at every 5000 and once at the end;
    // may be called from several workers at once.
    std::function<void(uint64_t)> progress;
    // Asked before each folder, from several workers at once; true ends
    // the scan with the cancellation error.
    std::function<bool()> isCancelled;
    // Entries the caller expects (for instance the count of the tree's last
    // scan), so the shards are sized once instead of growing; 0: unknown.
    size_t expectedEntries = 0;
    // Measurement only. Off: every generation is 0, to time the walk alone.
    bool contentVersions = true;
    // Measurement only: this many workers instead of the parallel default.
    size_t workerCount = 0;
};

class SnapshotScanner {
public:
    using TextSink = std::function<void(const std::string&)>;

    TextSink note;  // the informational summary line
    TextSink warn;  // the summary line when anything was unreadable

    // Test hook: called with a folder's absolute path just before it is
    // opened for listing (never for the root).
    std::function<void(const std::string&)> beforeOpeningDirectory;

    // A scanner whose lines go to the helper log (INFO and WARN).
    static SnapshotScanner forHelperLog();

    // Walks `root`, an absolute path, and returns its entries. Blocks until
    // the walk has ended; on failure nothing of the walk survives.
    Result<SnapshotIndex::ShardedEntries> scan(const std::string& root, const ScanOptions& options) const;
    // The same walk, its entries handed to `sink` in batches while it goes
    // on (each file with its content version), never collected: a bounded
    // number is held at once. Answers how many were handed over. A failure
    // of the sink ends the walk and is the answer.
    Result<size_t> scanInto(const std::string& root, const ScanOptions& options, const EntryBatchSink& sink) const;

    // Workers of a parallel scan: min(max(CPUs - 2, 2), 4), CPUs being the
    // ones this process may run on.
    static size_t parallelWorkerCount();

private:
    Result<SnapshotIndex::ShardedEntries> walkTree(const std::string& root, const ScanOptions& options,
                                                   const EntryBatchSink* sink, size_t* delivered) const;
};

// Whether a walk with `rules` leaves the folder at entry path `relative`
// ("/a/b", below a root at `rootComponents`) unentered.
bool excludedFolder(const ExclusionRules& rules, const std::vector<std::string>& rootComponents,
                    std::string_view relative);

// The error of the scanner's own domain.
Error scannerError(int64_t code, std::string description);
// "<operation> <path>: <system text>" in the POSIX domain.
Error posixScanError(std::string_view operation, std::string_view path, int code);

}  // namespace tr::history
