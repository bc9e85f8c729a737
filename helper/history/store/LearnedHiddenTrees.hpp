// The hidden trees a judged read has learned: a path below one is left
// unjudged and uncounted, as its filter would refuse it. Learned again after
// each judging, which may have found more.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "helper/history/store/SnapshotHistoryStore.hpp"
#include "shared/rules/IndexPaths.hpp"

namespace tr::history {

class LearnedHiddenTrees {
public:
    // None learned when `hiddenTrees` is null or empty.
    explicit LearnedHiddenTrees(const SnapshotHistoryStore::HiddenTrees* hiddenTrees)
        : hiddenTrees_(hiddenTrees && *hiddenTrees ? hiddenTrees : nullptr) {
        learn();
    }
    void learn() {
        if (!hiddenTrees_) return;
        for (auto& tree : (*hiddenTrees_)())
            if (tree.size() > 1 && tree[0] == '/') trees_.insert(std::move(tree));
    }
    bool holds(std::string_view path) const { return outermostHolding(path) != nullptr; }
    // The outermost learned tree `path` lies below: a read in path order
    // seeks past it whole.
    const std::string* outermostHolding(std::string_view path) const {
        if (trees_.empty()) return nullptr;
        const std::string* found = nullptr;
        for (std::string_view level = IndexPaths::parentLevel(path); !level.empty();
             level = IndexPaths::parentLevel(level))
            if (const auto it = trees_.find(level); it != trees_.end()) found = &*it;
        return found;
    }
    const std::set<std::string, std::less<>>& trees() const { return trees_; }

private:
    const SnapshotHistoryStore::HiddenTrees* hiddenTrees_;
    std::set<std::string, std::less<>> trees_;
};

}  // namespace tr::history
