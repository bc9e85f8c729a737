// What a comparison window shows of a result: the rows left after the
// ignored-path rules, the kind filter and the path search, with the counts
// the header shows. Rows are indices into one shared, immutable result, so
// no pass copies them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/diff/DiffResult.hpp"

namespace tr::app {

using ChangeKind = DiffResult::ChangeKind;

// A set of change kinds, one bit per kind.
struct KindSet {
    uint8_t bits = 0x1f;
    static KindSet all() { return {}; }
    static KindSet none() { return KindSet{0}; }
    bool contains(ChangeKind k) const { return bits & (1u << static_cast<int>(k)); }
    void set(ChangeKind k, bool on) {
        const auto bit = static_cast<uint8_t>(1u << static_cast<int>(k));
        bits = on ? (bits | bit) : (bits & ~bit);
    }
    bool empty() const { return bits == 0; }
    bool operator==(const KindSet&) const = default;
};

struct DiffFilterKey {
    int64_t resultCount = -1;  // -1 while there is no result
    uint64_t xidA = 0;
    uint64_t xidB = 0;
    std::string search;  // the applied search text
    KindSet kinds;
    bool ignoreSpotlight = true;
    bool ignoreTrashes = true;
    bool ignoreFSEvents = true;
    bool ignoreDSStore = true;
    bool ignoreDocRevisions = true;

    bool operator==(const DiffFilterKey&) const = default;
    // Over every field in declaration order; differs between runs.
    size_t hash() const;
};

// The five ignored-path rules, each on `path` only; case-sensitive, byte for
// byte. The trash rule also covers the freedesktop trash folders.
enum IgnoreRule : uint8_t {
    ignoreSpotlightRule = 1,
    ignoreTrashesRule = 2,
    ignoreFSEventsRule = 4,
    ignoreDSStoreRule = 8,
    ignoreDocRevisionsRule = 16,
};
uint8_t ignoreRulesMatching(std::string_view path);
uint8_t enabledIgnoreRules(const DiffFilterKey& key);

// The case-insensitive form both sides of the path search are compared in.
std::string foldForSearch(std::string_view text);

// A result as the window reads it, prepared once off the GUI thread: per row
// its kind, the ignored-path rules its path meets, and the folded search
// texts of its path and old path. An ASCII text folds to itself but for its
// letter case, so only texts beyond ASCII are kept folded; ASCII ones are
// searched in place without regard to case.
class PreparedDiff {
public:
    static std::shared_ptr<const PreparedDiff> prepare(std::shared_ptr<const DiffResult> result);

    const DiffResult& result() const { return *result_; }
    const std::shared_ptr<const DiffResult>& shared() const { return result_; }
    size_t size() const { return marks_.size(); }
    const DiffResult::Row& row(uint32_t i) const { return result_->rows[i]; }
    ChangeKind kind(uint32_t i) const { return static_cast<ChangeKind>(marks_[i] >> 5); }
    uint8_t ignoreRules(uint32_t i) const { return marks_[i] & 0x1f; }
    // Substring test of a folded, non-empty query against path and old path.
    bool matches(uint32_t i, std::string_view foldedQuery) const;

private:
    std::shared_ptr<const DiffResult> result_;
    static constexpr uint32_t kAscii = 0xffffffffu;
    std::vector<uint8_t> marks_;  // kind << 5 | matching ignore rules
    // Per row kAscii when path and old path are ASCII, else its entry in ends_.
    std::vector<uint32_t> folded_;
    std::string texts_;  // the folded texts beyond ASCII, end to end
    // Entry e: the path is texts_[ends_[2e]..ends_[2e+1]), the old path up to ends_[2e+2].
    std::vector<size_t> ends_;
};

struct DiffPresentation {
    std::shared_ptr<const PreparedDiff> source;  // absent for the empty presentation
    std::vector<uint32_t> rows;                  // shown rows, indices into the result, in result order
    int64_t added = 0, deleted = 0, modified = 0, replaced = 0, moved = 0;
    int64_t visibleTotal = 0;
    int64_t totalChanges = 0;
    int64_t hiddenByIgnore = 0;
    size_t generation = 0;

    const DiffResult::Row& row(uint32_t index) const { return source->row(index); }
    int64_t count(ChangeKind k) const;
};

// One pass over the prepared rows; nullopt when `cancelled` was set on the
// way (checked every few thousand rows).
std::optional<DiffPresentation> makePresentation(const std::shared_ptr<const PreparedDiff>& prepared,
                                                 const DiffFilterKey& key,
                                                 const std::atomic<bool>* cancelled = nullptr);

// The restore order of a selection: its files only, in display path order.
std::vector<uint32_t> filesInPathOrder(const DiffResult& result, const std::vector<uint32_t>& selected);
// How many of the selected rows are files.
size_t selectedFileCount(const DiffResult& result, const std::vector<uint32_t>& selected);

}  // namespace tr::app
