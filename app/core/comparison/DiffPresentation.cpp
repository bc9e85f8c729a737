/*
 * Works in two stages. PreparedDiff::prepare goes over the result once, packs kind and matching
 * ignore rules into one byte per row, and folds the paths that are not plain ASCII.
 * makePresentation can then run again for each new filter key, testing those bytes and searching
 * the prepared texts, and it yields row indices and counts instead of copies. Query and stored
 * texts both go through foldForSearch, which is what makes them comparable. The selection helpers
 * at the end read the result directly and need no prepared form.
 */
#include "app/core/comparison/DiffPresentation.hpp"

#include <QString>

#include <algorithm>
#include <cstring>
#include <functional>

namespace tr::app {

namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// A component ".Trash-<uid>": a removable volume's trash folder.
bool hasUidTrashComponent(std::string_view path) {
    // The leading slash ties the match to the start of a component, so "/a/x.Trash-1" is not
    // found. A candidate that fails does not end the search, since a later component may still
    // fit.
    constexpr std::string_view kPrefix = "/.Trash-";
    for (size_t at = path.find(kPrefix); at != std::string_view::npos; at = path.find(kPrefix, at + 1)) {
        size_t i = at + kPrefix.size(), digits = 0;
        while (i < path.size() && path[i] >= '0' && path[i] <= '9') ++i, ++digits;
        // Needs at least one digit and then the end of the component: "/.Trash-501" and
        // "/.Trash-501/a" match, "/.Trash-" and "/.Trash-501x" do not.
        if (digits > 0 && (i == path.size() || path[i] == '/')) return true;
    }
    return false;
}

bool isTrash(std::string_view path) {
    // The pair "/.Trash/" and ending "/.Trash" covers the folder's contents and the folder itself,
    // without catching a name such as "/.Trashcan".
    if (contains(path, "/.Trashes") || contains(path, "/.Trash/") || path.ends_with("/.Trash")) return true;
    if (contains(path, "/.local/share/Trash/") || path.ends_with("/.local/share/Trash")) return true;
    return hasUidTrashComponent(path);
}

template <class T>
void combine(size_t& seed, const T& value) {
    // The shifted seed feeds back into the sum, so the order of the calls counts. With a bare XOR,
    // two equal flags would cancel each other out.
    seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

size_t DiffFilterKey::hash() const {
    size_t h = 0;
    combine(h, resultCount);
    combine(h, xidA);
    combine(h, xidB);
    combine(h, search);
    combine(h, kinds.bits);
    for (bool b : {ignoreSpotlight, ignoreTrashes, ignoreFSEvents, ignoreDSStore, ignoreDocRevisions}) combine(h, b);
    return h;
}

// The result stays below 32, because the rules are the bits 1 to 16. prepare relies on this when
// it puts the kind in the three bits above.
uint8_t ignoreRulesMatching(std::string_view path) {
    uint8_t rules = 0;
    if (contains(path, "/.Spotlight-V100")) rules |= ignoreSpotlightRule;
    if (isTrash(path)) rules |= ignoreTrashesRule;
    if (contains(path, "/.fseventsd")) rules |= ignoreFSEventsRule;
    if (path.ends_with("/.DS_Store")) rules |= ignoreDSStoreRule;
    if (contains(path, "/.DocumentRevisions-V100")) rules |= ignoreDocRevisionsRule;
    return rules;
}

uint8_t enabledIgnoreRules(const DiffFilterKey& key) {
    // Uses the same bits as ignoreRulesMatching, so one AND tells whether an enabled rule hides a
    // row.
    return (key.ignoreSpotlight ? ignoreSpotlightRule : 0) | (key.ignoreTrashes ? ignoreTrashesRule : 0) |
           (key.ignoreFSEvents ? ignoreFSEventsRule : 0) | (key.ignoreDSStore ? ignoreDSStoreRule : 0) |
           (key.ignoreDocRevisions ? ignoreDocRevisionsRule : 0);
}

std::string foldForSearch(std::string_view text) {
    // For pure ASCII, case folding only changes A to Z, so this path gives the same text without
    // the detour through UTF-16.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    // Folding can change the byte length: the Kelvin sign takes three bytes and folds to the
    // single byte "k". Offsets into the original text therefore do not hold for the folded one.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toCaseFolded().toStdString();
}

namespace {

bool isAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `query` is folded (lower case); `text` is ASCII in any case.
bool containsIgnoringAsciiCase(std::string_view text, std::string_view query) {
    // Also keeps the subtraction below from wrapping around. The query must not be empty, since
    // front() is read next; makePresentation skips the search for an empty one.
    if (query.size() > text.size()) return false;
    const char first = query.front();
    // The last start at which the query still fits, inclusive: 5 characters of text and 3 of query
    // give starts 0 to 2.
    const size_t last = text.size() - query.size();
    for (size_t i = 0; i <= last; ++i) {
        if (lowerAscii(text[i]) != first) continue;
        size_t k = 1;
        while (k < query.size() && lowerAscii(text[i + k]) == query[k]) ++k;
        if (k == query.size()) return true;
    }
    return false;
}

}  // namespace

std::shared_ptr<const PreparedDiff> PreparedDiff::prepare(std::shared_ptr<const DiffResult> result) {
    auto p = std::make_shared<PreparedDiff>();
    const auto& rows = result->rows;
    p->marks_.resize(rows.size());
    p->folded_.assign(rows.size(), kAscii);
    // The leading 0 is the start of the first text, so each text runs from one end to the next
    // with no separate start kept.
    p->ends_.push_back(0);
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        // Kind 4 with the trash rule gives 4 << 5 | 2 = 130; kind() reads back 130 >> 5 = 4 and
        // ignoreRules() 130 & 31 = 2.
        p->marks_[i] = static_cast<uint8_t>(static_cast<int>(r.kind) << 5) | ignoreRulesMatching(r.path);
        // One entry in folded_ speaks for both paths, so a single text beyond ASCII sends both to
        // the folded store.
        if (isAscii(r.path) && (!r.oldPath || isAscii(*r.oldPath))) continue;
        // ends_ holds 1, 3, 5, ... values here, and halving gives the entries 0, 1, 2, ...
        p->folded_[i] = static_cast<uint32_t>(p->ends_.size() / 2);
        p->texts_ += foldForSearch(r.path);
        p->ends_.push_back(p->texts_.size());
        if (r.oldPath) p->texts_ += foldForSearch(*r.oldPath);
        // Pushed even without an old path, as an empty range; two ends per entry are what the
        // index arithmetic in matches depends on.
        p->ends_.push_back(p->texts_.size());
    }
    p->result_ = std::move(result);
    return p;
}

bool PreparedDiff::matches(uint32_t i, std::string_view query) const {
    if (folded_[i] == kAscii) {
        const auto& r = result_->rows[i];
        return containsIgnoringAsciiCase(r.path, query) || (r.oldPath && containsIgnoringAsciiCase(*r.oldPath, query));
    }
    const size_t e = 2 * size_t(folded_[i]);
    const char* base = texts_.data();
    // Path and old path lie end to end in texts_, so each range is searched by itself; otherwise a
    // query could match across the seam between them.
    auto has = [&](size_t from, size_t to) {
        return to - from >= query.size() && memmem(base + from, to - from, query.data(), query.size()) != nullptr;
    };
    return has(ends_[e], ends_[e + 1]) || has(ends_[e + 1], ends_[e + 2]);
}

int64_t DiffPresentation::count(ChangeKind k) const {
    switch (k) {
        case ChangeKind::added: return added;
        case ChangeKind::deleted: return deleted;
        case ChangeKind::modified: return modified;
        case ChangeKind::replaced: return replaced;
        case ChangeKind::moved: return moved;
    }
    return 0;
}

std::optional<DiffPresentation> makePresentation(const std::shared_ptr<const PreparedDiff>& prepared,
                                                 const DiffFilterKey& key, const std::atomic<bool>* cancelled) {
    constexpr uint32_t kCheckEvery = 4096;
    DiffPresentation out;
    out.source = prepared;
    out.generation = key.hash();
    const uint32_t n = static_cast<uint32_t>(prepared->size());
    out.rows.reserve(std::min<uint32_t>(n, 8192));
    const uint8_t enabled = enabledIgnoreRules(key);
    const std::string query = foldForSearch(key.search);
    int64_t counts[5] = {};
    for (uint32_t i = 0; i < n; ++i) {
        // Row 0 is checked too, so a pass cancelled before it starts does no row work. Relaxed
        // order is enough, as only the flag itself is read.
        if (cancelled && i % kCheckEvery == 0 && cancelled->load(std::memory_order_relaxed)) return std::nullopt;
        // Hidden rows leave before anything else is counted, so hiddenByIgnore and visibleTotal
        // add up to totalChanges.
        if (prepared->ignoreRules(i) & enabled) {
            ++out.hiddenByIgnore;
            continue;
        }
        const auto kind = prepared->kind(i);
        // Counted before the kind filter and the search. With 10 rows, 2 ignored, 5 added and 3
        // modified, showing only added rows gives 5 rows but still a visibleTotal of 8.
        ++counts[static_cast<int>(kind)];
        if (!key.kinds.contains(kind)) continue;
        if (!query.empty() && !prepared->matches(i, query)) continue;
        out.rows.push_back(i);
    }
    // Depends on the numeric values of ChangeKind; reordering that enum would swap the counts
    // here.
    out.added = counts[0];
    out.deleted = counts[1];
    out.modified = counts[2];
    out.replaced = counts[3];
    out.moved = counts[4];
    out.visibleTotal = counts[0] + counts[1] + counts[2] + counts[3] + counts[4];
    out.totalChanges = n;
    return out;
}

// Each sort key is made once per file instead of in every comparison. The indices must be valid
// for `result`; duplicates in the selection are kept.
std::vector<uint32_t> filesInPathOrder(const DiffResult& result, const std::vector<uint32_t>& selected) {
    std::vector<std::pair<std::string, uint32_t>> files;
    for (uint32_t i : selected)
        if (result.rows[i].type == DiffResult::EntryType::file) files.emplace_back(displaySortKey(result.rows[i].path), i);
    // Stable, so files with equal keys stay in the order of the selection.
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<uint32_t> out;
    out.reserve(files.size());
    for (auto& f : files) out.push_back(f.second);
    return out;
}

// Applies the same file test as filesInPathOrder, so the number equals the length of that list.
size_t selectedFileCount(const DiffResult& result, const std::vector<uint32_t>& selected) {
    return static_cast<size_t>(std::count_if(selected.begin(), selected.end(), [&](uint32_t i) {
        return result.rows[i].type == DiffResult::EntryType::file;
    }));
}

}  // namespace tr::app
