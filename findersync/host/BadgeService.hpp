// The file manager's badge requests: one answer per request, from a cache
// of 45 s or from one lookup per item, with at most 12 lookups asking the
// helper at once. Two gates, kept briefly, say whether badges are on and
// whether a volume is indexed.
//
// Requests and cancellations come from the badge connection's reader, the
// other entries from the owner's event loop; a helper answer comes back on
// the worker that asked, which answers its waiters itself: one hop to the
// loop less per lookup. One lock serialises all of it, and a reply is
// given under that lock, so a reply never follows the return of its
// cancellation.
#pragma once

#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "findersync/core/ItemContext.hpp"
#include "findersync/host/FinderDiagnostics.hpp"
#include "shared/core/Result.hpp"
#include "shared/protocol/HistoryRecords.hpp"
#include "shared/rules/HelperSettings.hpp"
#include "shared/runtime/Clock.hpp"

namespace tr::findersync {

using protocol::FileVersion;
using protocol::FileVersionsPayload;

// "<volume UUID in lower case>|<relative path>"
std::string badgeKey(const ItemContext& context);
// The answer for an item from its versions and its state on disk; "" for none.
std::string badgeFor(const FileVersionsPayload& payload, const std::optional<volumes::FinderLiveMetadata>& live);

// Whether the helper's settings show badges: only when the record says so.
Result<bool> badgesShown(const Result<HelperSettings>& settings);

// A request as the shim numbers it; ids are unique per bus peer only.
struct BadgeRequestId {
    std::string peer;
    uint64_t id = 0;
    auto operator<=>(const BadgeRequestId&) const = default;
};

struct BadgeHelperCalls {
    std::function<Result<bool>()> badgesEnabled;
    std::function<Result<std::set<uint64_t>>(const std::string& volumeUUID)> indexedXIDs;
    // May run `meanwhile` once the request is on its way and before it
    // waits for the answer: the live read then overlaps the helper's work.
    std::function<Result<FileVersionsPayload>(const std::string& volumeUUID, const std::string& path,
                                              const std::function<void()>& meanwhile)>
        fileVersions;
    // Given the item's resolved path: no link left to follow.
    std::function<std::optional<volumes::FinderLiveMetadata>(const std::string& resolvedPath)> readLive;
    // Runs `work` away from the event loop, then `done`, on any thread but
    // never before `run` has returned (`done` takes the service's lock).
    std::function<void(std::function<void()> work, std::function<void()> done)> run;
};

class BadgeService {
public:
    static constexpr auto kAnswerLifetime = std::chrono::seconds(45);
    static constexpr auto kEnabledLifetime = std::chrono::seconds(30);
    static constexpr auto kIndexLifetime = std::chrono::seconds(60);
    static constexpr auto kReportWindow = std::chrono::seconds(30);
    static constexpr size_t kCacheLimit = 4096;
    static constexpr size_t kKeyCapacity = 256;
    static constexpr size_t kWaiterCapacity = 64;
    static constexpr int kPermits = 12;

    using Reply = std::function<void(const std::string& identifier)>;

    BadgeService(BadgeHelperCalls calls, const RootTable& roots, FinderDiagnostics& diagnostics,
                 runtime::Clock& clock, std::function<void(const std::string&)> log = {});
    ~BadgeService();
    BadgeService(const BadgeService&) = delete;
    BadgeService& operator=(const BadgeService&) = delete;

    // `reply` runs exactly once, at once or later, unless the id is
    // cancelled; under the service's lock, on this thread or on a worker:
    // it must not call back into the service.
    void request(const BadgeRequestId& id, const std::string& path, Reply reply);
    // Unknown ids, and ids already answered, are ignored.
    void cancel(const std::vector<BadgeRequestId>& ids);
    // The peer went away: its waiting requests are dropped as if cancelled,
    // with no reply owed.
    void dropPeer(const std::string& peer);
    // Answers none to the requests at or below the folder; lookups nobody
    // waits for any more are dropped.
    void endObserving(const std::string& folder);
    // The user switched badges: forget every answer, answer none to every
    // waiting request, ask again, then `askAgain` (the file manager should),
    // which may run on a worker.
    void settingsChanged(std::function<void()> askAgain);

    size_t waitingRequests() const;
    size_t lookupsInFlight() const;
    size_t cachedAnswers() const;

private:
    struct Lookup {
        uint64_t id;
        ItemContext context;
    };
    struct Answer {
        std::string identifier;
        runtime::Uptime at;
    };
    // One gate question in flight and who waits for it.
    struct GateCall {
        uint64_t generation = 0;
        std::vector<std::function<void(const Result<bool>&)>> waiters;
    };
    struct Gate {
        bool value = false;
        runtime::Uptime at;
    };

    void answer(const BadgeRequestId& id, const std::string& identifier);
    void cancelLocked(const BadgeRequestId& id);
    void saturated(const char* reason);
    void startLookup(const std::string& key, const ItemContext& context);
    void begin(const std::string& key, uint64_t lookup);
    bool current(const std::string& key, uint64_t lookup) const;
    void askVersions(const std::string& key, uint64_t lookup);
    // Ends a lookup: gives its permit back and, while it is still the key's
    // lookup, answers its waiters; `identifier` absent: it failed.
    void finish(const std::string& key, uint64_t lookup, const std::optional<std::string>& identifier);
    void failed(const std::string& key, uint64_t lookup, const Error& error);
    void releasePermit();
    void dropKey(const std::string& key);
    void askEnabled(std::function<void(const Result<bool>&)> then);
    void askIndex(const std::string& volumeUUID, std::function<void(const Result<bool>&)> then);
    bool claimWindow(std::optional<runtime::Uptime>& last);
    void log(const std::string& line);

    BadgeHelperCalls calls_;
    const RootTable& roots_;
    FinderDiagnostics& diagnostics_;
    runtime::Clock& clock_;
    std::function<void(const std::string&)> log_;

    std::map<std::string, Answer> cache_;
    // key → path → the requests waiting with that path.
    std::map<std::string, std::map<std::string, std::vector<BadgeRequestId>>> waiters_;
    std::map<BadgeRequestId, std::pair<std::string, std::string>> waiting_;  // id → key, path
    std::map<BadgeRequestId, Reply> replies_;
    std::map<std::string, Lookup> lookups_;  // the current lookup of each key
    uint64_t nextLookup_ = 0;
    std::deque<std::pair<std::string, uint64_t>> queued_;  // waiting for a permit
    int permits_ = kPermits;

    std::optional<Gate> enabled_;
    std::shared_ptr<GateCall> enabledCall_;
    // Raised by a settings change: an answer asked for before it is stale.
    uint64_t generation_ = 0;
    std::map<std::string, Gate> indexGates_;
    std::map<std::string, std::shared_ptr<GateCall>> indexCalls_;

    std::optional<runtime::Uptime> lastSaturationReport_;
    std::optional<runtime::Uptime> lastFailureReport_;

    // Outlives the service: a helper answer that comes back after it is
    // gone finds `alive` false under the lock.
    struct Shared {
        std::mutex lock;
        bool alive = true;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace tr::findersync
