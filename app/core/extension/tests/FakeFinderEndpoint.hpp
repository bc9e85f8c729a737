// The helper calls of the file manager's snapshot links, answered at once:
// tickets are spent on first use and only for what they were issued for.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/extension/FinderSnapshotRequests.hpp"

namespace tr::app::testing {

struct FakeFinderEndpoint final : FinderLinkEndpoint {
    void consumeTicket(const std::string& ticket, const std::string& action, const std::string& payload,
                       std::function<void(Result<bool>)> done) override {
        consumed.push_back({ticket, action, payload});
        auto it = live.find(ticket);
        bool ok = it != live.end() && it->second == std::make_pair(action, payload);
        if (ok) live.erase(it);
        done(ok);
    }
    void createSafetySnapshot(const std::string& volumeUUID, const std::string& label,
                              std::function<void(Result<std::string>)> done) override {
        created.push_back({volumeUUID, label});
        if (refusal) return done(*refusal);
        done(std::string("snap"));
    }
    std::map<std::string, std::pair<std::string, std::string>> live;
    std::vector<std::vector<std::string>> consumed;
    std::vector<std::pair<std::string, std::string>> created;
    std::optional<Error> refusal;
};

}  // namespace tr::app::testing
