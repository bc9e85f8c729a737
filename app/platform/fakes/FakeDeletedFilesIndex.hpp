// The deleted-files index in memory: answers at once, records every call,
// fails the calls scripted to fail.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "app/platform/DeletedFilesIndex.hpp"

namespace tr::app::fakes {

class FakeDeletedFilesIndex final : public DeletedFilesIndex {
public:
    std::map<std::string, std::vector<DeletedFileItem>> domains;
    std::vector<std::string> calls;  // "deleteAll", "deleteDomains A,B", "index A 500"
    // Per kind of call ("deleteAll", "deleteDomains", "index"): the next
    // results, true for success; empty: success.
    std::map<std::string, std::deque<bool>> script;

    void deleteAll(Done done) override {
        calls.push_back("deleteAll");
        if (!next("deleteAll")) return done(failure());
        domains.clear();
        done({});
    }
    void deleteDomains(std::vector<std::string> volumeIDs, Done done) override {
        std::string joined;
        for (const auto& id : volumeIDs) joined += (joined.empty() ? "" : ",") + id;
        calls.push_back("deleteDomains " + joined);
        if (!next("deleteDomains")) return done(failure());
        for (const auto& id : volumeIDs) domains.erase(id);
        done({});
    }
    void index(std::string volumeID, std::vector<DeletedFileItem> items, Done done) override {
        calls.push_back("index " + volumeID + " " + std::to_string(items.size()));
        if (!next("index")) return done(failure());
        auto& d = domains[volumeID];
        d.insert(d.end(), items.begin(), items.end());
        done({});
    }
    void search(std::vector<std::string>, int, Matches done) override { done(std::vector<DeletedFileMatch>{}); }
    void lookup(std::vector<std::string>, Matches done) override { done(std::vector<DeletedFileMatch>{}); }

private:
    bool next(const std::string& kind) {
        auto& q = script[kind];
        if (q.empty()) return true;
        bool ok = q.front();
        q.pop_front();
        return ok;
    }
    static Error failure() { return Error{"Fake", 1, "index unavailable"}; }
};

}  // namespace tr::app::fakes
