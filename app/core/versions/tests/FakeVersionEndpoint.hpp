// A scripted version-control endpoint: calls wait in a queue until the test
// answers them, in any order, from the script or by hand.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>

#include "app/core/versions/VersionControlEndpoint.hpp"
#include "shared/client/CancellationToken.hpp"

namespace tr::app::testing {

// The size comes last here but third in the item, so that the flags can be given without it.
inline VersionControlItem entry(std::string path, DiffResult::EntryType type = DiffResult::EntryType::file,
                                bool deleted = false, bool untracked = false, int64_t size = 0) {
    return {std::move(path), type, size, deleted, untracked};
}
inline VersionControlItem folder(std::string path, bool deleted = false) {
    return entry(std::move(path), DiffResult::EntryType::directory, deleted);
}

// Each request is logged and queued by enqueue() with a closure that looks its answer up in the
// script when it runs, not when the call is made. A test can therefore change the script between a
// call and its answer, or take() one call and answer it after a later one to play a late reply.
class FakeVersionEndpoint final : public VersionControlEndpoint {
public:
    struct Call {
        std::string kind;  // "snapshots", "list", "search", "versions", "live"
        std::string arg;
        std::function<void()> answer;  // answers from the script
        // Set for the two kinds of search, null for the rest. Cancelling it does not drop the
        // queued call: the test may inspect the token and still deliver the answer.
        std::shared_ptr<client::CancellationToken> token;
    };

    // The script.
    Result<bool> indexed = true;
    // Keyed by folder path alone, whatever the volume. A folder without an entry is answered with
    // an error, whereas a query missing from `searches` succeeds with an empty result.
    std::map<std::string, Result<std::vector<VersionControlItem>>> listings;
    std::map<std::string, Result<SortedSearchResult>> searches;
    std::map<std::string, Result<FileVersionsPayload>> versions;
    // Keyed by the absolute path, mount path included, unlike `versions`, which uses the path as
    // passed with the volume. A missing entry is answered with nullopt.
    std::map<std::string, LiveAttributes> live;

    std::deque<Call> pending;
    std::vector<std::string> log;  // "kind arg", in call order

    void hasIndexedSnapshot(const std::string& volumeUUID, std::function<void(Result<bool>)> done) override {
        enqueue("snapshots", volumeUUID, [this, done] { done(indexed); });
    }
    void unionChildEntries(const std::string&, const std::string& parentPath,
                           std::function<void(Result<FolderListing>)> done) override {
        enqueue("list", parentPath, [this, parentPath, done] {
            auto it = listings.find(parentPath);
            if (it == listings.end()) return done(Error{"Test", 2, "No such folder"});
            if (!it->second) return done(it->second.error());
            // Sorted on the way out, so listings may be scripted in any order.
            done(FolderListing(std::make_shared<const std::vector<VersionControlItem>>(sortedFolderListing(*it->second))));
        });
    }
    void searchAllVersions(const std::string&, const std::string& query,
                           std::shared_ptr<client::CancellationToken> cancellation,
                           std::function<void(Result<SortedSearchResult>)> done) override {
        enqueue("search", query, [this, query, done] {
            auto it = searches.find(query);
            if (it == searches.end()) return done(SortedSearchResult{});
            if (!it->second) return done(it->second.error());
            // Rebuilt from the sorted items and the `hasMore` flag; the scripted entry stays
            // unchanged for the next call.
            done(SortedSearchResult{sortedSearchItems(it->second->items), it->second->hasMore});
        }, cancellation);
    }
    // Temporal Search's: answered per "<volume>|<query>" from `volumeSearches`,
    // else like searchAllVersions but in the scripted order.
    std::map<std::string, Result<SortedSearchResult>> volumeSearches;
    void searchNames(const std::string& volumeUUID, const std::string& query,
                     std::shared_ptr<client::CancellationToken> cancellation,
                     std::function<void(Result<SortedSearchResult>)> done) override {
        // Queued under its own kind, "names", so take("search") and count("search") pass these
        // calls by.
        enqueue("names", volumeUUID + "|" + query, [this, volumeUUID, query, done] {
            // An entry for the volume wins: with "A|re" and "re" both scripted, volume A gets the
            // first and volume B the second.
            if (auto it = volumeSearches.find(volumeUUID + "|" + query); it != volumeSearches.end())
                return done(it->second);
            auto it = searches.find(query);
            done(it == searches.end() ? Result<SortedSearchResult>(SortedSearchResult{}) : it->second);
        }, cancellation);
    }
    void fileVersions(const std::string&, const std::string& path,
                      std::function<void(Result<FileVersionsPayload>)> done) override {
        enqueue("versions", path, [this, path, done] {
            auto it = versions.find(path);
            done(it == versions.end() ? Result<FileVersionsPayload>(FileVersionsPayload{}) : it->second);
        });
    }
    void liveAttributes(const std::string& absolutePath,
                        std::function<void(std::optional<LiveAttributes>)> done) override {
        enqueue("live", absolutePath, [this, absolutePath, done] {
            auto it = live.find(absolutePath);
            done(it == live.end() ? std::nullopt : std::optional(it->second));
        });
    }

    // Answers every call, those the answers make included, in order.
    void answerAll() {
        while (!pending.empty()) answerNext();
    }
    // Needs a non-empty queue. The call leaves the queue before it is answered, because its
    // callback may queue further calls or call answerNext() itself, which would otherwise run the
    // same call again.
    void answerNext() {
        auto call = std::move(pending.front());
        pending.pop_front();
        call.answer();
    }
    // Takes the first pending call of a kind out of the queue, unanswered.
    Call take(const std::string& kind) {
        // The oldest match is taken and the others keep their order. The log is untouched, so
        // count() still includes the call.
        for (auto it = pending.begin(); it != pending.end(); ++it)
            if (it->kind == kind) {
                Call c = std::move(*it);
                pending.erase(it);
                return c;
            }
        // No match gives a call with an empty kind and an empty `answer`; invoking that would
        // throw std::bad_function_call.
        return {};
    }
    size_t count(const std::string& kind) const {
        size_t n = 0;
        // Matches at the start of the line only, and the added space keeps a kind from matching a
        // longer one that begins with it. Answered calls stay in the log, so this is the total
        // ever made.
        for (const auto& line : log) n += line.rfind(kind + " ", 0) == 0;
        return n;
    }

private:
    void enqueue(std::string kind, std::string arg, std::function<void()> answer,
                 std::shared_ptr<client::CancellationToken> token = {}) {
        // The log line is built first, since the next statement moves both strings away.
        log.push_back(kind + " " + arg);
        pending.push_back({std::move(kind), std::move(arg), std::move(answer), std::move(token)});
    }
};

}  // namespace tr::app::testing
