/*
 * Holds pending tickets in an in-memory map, each tying an action and its payload to one user.
 * Both issue() and consume() check the caller and the payload first, read the clock, then take the
 * lock and purge expired records before they look at the map. An issued ticket therefore ends in
 * one of two ways: spent by consume(), or dropped by a later call once its time is up.
 */
#include "shared/volumes/FinderActionTickets.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "shared/core/Json.hpp"
#include "shared/core/Uuid.hpp"

namespace tr::volumes {
namespace {

// The limit counts bytes, so 1023 pass and 1024 do not. A NUL is refused because a C path call
// would stop at it and see a shorter path than the one compared here.
bool isAbsolutePathPayload(const std::string& p) {
    return !p.empty() && p[0] == '/' && p.find('\0') == std::string::npos && p.size() <= 1023;
}

Error refusal(const char* text) { return TessaruneError::make(TessaruneErrorCode::internalError, text); }

}  // namespace

// The payload is a bare path for "snapshot", and the text of a JSON array of 1 to 64 paths for
// "snapshots". The byte limit can bite before the count: 64 paths of 1023 bytes with quotes,
// commas and brackets make 65665 bytes, over 65536.
bool isValidFinderAction(const std::string& action, const std::string& payload) {
    if (action == "snapshot") return isAbsolutePathPayload(payload);
    if (action != "snapshots" || payload.size() > 65536) return false;
    auto j = json::parseBounded(payload);
    if (j.is_discarded() || !j.is_array() || j.empty() || j.size() > 64) return false;
    // The string test must come first, as get_ref throws on another type.
    for (auto& e : j)
        if (!e.is_string() || !isAbsolutePathPayload(e.get_ref<const std::string&>())) return false;
    return true;
}

// Never deleted, so no destructor runs at exit while another thread still uses the store.
FinderActionTicketStore& FinderActionTicketStore::shared() {
    static auto* store = new FinderActionTicketStore();
    return *store;
}

FinderActionTicketStore::FinderActionTicketStore(std::function<Date()> now) : now_(std::move(now)) {}

// The end is exclusive: a ticket issued at second 100 is gone at 130 exactly.
void FinderActionTicketStore::purgeExpired(Date now) {
    std::erase_if(records_, [&](const auto& kv) { return kv.second.expiresAt <= now; });
}

Result<std::string> FinderActionTicketStore::issue(HelperEvent::Client client, std::optional<uint32_t> peerUID,
                                                   const std::string& action, const std::string& payload) {
    if (client != HelperEvent::Client::finderSync || !peerUID)
        return refusal("Only the file-manager extension may issue file-manager action tickets");
    if (!isValidFinderAction(action, payload)) return refusal("File-manager action or payload is invalid");
    Date now = now_();
    std::lock_guard guard(lock_);
    purgeExpired(now);
    // Each user's own allowance: one user's flood never refuses another's.
    const auto held = std::count_if(records_.begin(), records_.end(),
                                    [&](const auto& kv) { return kv.second.peerUID == *peerUID; });
    // Counted after the purge, so expired tickets take no room; with 64 live ones the next is
    // refused.
    if (static_cast<size_t>(held) >= kCapacityPerUser)
        return refusal("File-manager action ticket capacity is temporarily exhausted");
    std::string ticket = makeUUIDString();
    records_[ticket] = Record{action, payload, *peerUID, now.adding(kLifetimeSeconds)};
    return ticket;
}

Result<bool> FinderActionTicketStore::consume(HelperEvent::Client client, std::optional<uint32_t> peerUID,
                                              const std::string& ticket, const std::string& action,
                                              const std::string& payload) {
    if (client != HelperEvent::Client::gui || !peerUID)
        return refusal("Only the Tessarune app may consume file-manager action tickets");
    // Returns before the map is touched, so a malformed request leaves the ticket unspent.
    if (ticket.size() > 128 || !isValidFinderAction(action, payload)) return false;
    Date now = now_();
    std::lock_guard guard(lock_);
    purgeExpired(now);
    auto it = records_.find(ticket);
    // Another user's try, who may have read the ticket somewhere, spends nothing.
    if (it == records_.end() || it->second.peerUID != *peerUID) return false;
    // Moved out first, since erase() destroys the record the comparison below still needs.
    Record r = std::move(it->second);
    records_.erase(it);  // spent by its user's first consume, matching or not
    // Byte-exact comparison: payloads are paths, which Linux compares as bytes.
    return r.expiresAt > now && r.action == action && r.payload == payload;
}

size_t FinderActionTicketStore::countForTesting() const {
    std::lock_guard guard(lock_);
    return records_.size();
}

}  // namespace tr::volumes
