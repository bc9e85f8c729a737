/*
 * Matches what a user typed against listings the caller passes in, and keeps no state between
 * calls. splitSelector cuts an operand in two, resolveVolume looks up the left part and
 * resolveSnapshot the right. Both lookups go from the narrowest form to the loosest, so names and
 * labels, which several entries may share, come last and can end as ambiguous. Volume lookups
 * report failure as a SelectorError in the variant, while snapshot lookups use Result, where an
 * empty optional means no match.
 */
#include "cli/Operands.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "cli/Text.hpp"
#include "shared/core/Paths.hpp"
#include "shared/rules/SnapshotNameInfo.hpp"
#include "shared/volumes/FinderRoots.hpp"

namespace tr::cli {

std::string SelectorError::description() const {
    switch (kind) {
        case Kind::unknownVolume:
            return "unknown volume \"" + escapedControls(text) + "\" (try a UUID, mount path, or /dev name)";
        case Kind::ambiguousVolume:
            return "volume name \"" + escapedControls(text) + "\" is ambiguous; use the filesystem UUID instead";
        case Kind::missingSnapshotReference:
            return "\"" + escapedControls(text) + "\" is missing an @<snapshot>; expected <volume>@<name|xid|HEAD|label>";
    }
    return {};
}

Error snapshotNotFound(std::string description) {
    return TessaruneError::make(TessaruneErrorCode::snapshotNotFound, std::move(description));
}

// "@data@12" splits at 5, into "@data" and "12". Any later "@" stays in the right part, and an
// empty operand gives npos because find accepts a start past the end.
size_t selectorSplit(const std::string& operand) { return operand.find('@', 1); }

Selected<std::pair<std::string, std::string>> splitSelector(const std::string& operand) {
    auto at = selectorSplit(operand);
    if (at == std::string::npos || at + 1 == operand.size())
        return SelectorError{SelectorError::Kind::missingSnapshotReference, operand};
    return std::pair{operand.substr(0, at), operand.substr(at + 1)};
}

std::string standardizingPath(const std::string& path) {
    std::string p = path;
    // substr(1) keeps the slash, so "~/x" becomes the home folder plus "/x". A form such as "~bob"
    // is left unexpanded.
    if (p == "~" || p.rfind("~/", 0) == 0) p = paths::currentUserHome() + p.substr(1);
    if (p.empty()) return p;
    return volumes::FinderRootPolicy::standardizedPath(p);
}

// Each pass covers the whole list before the next begins, so a UUID match late in the list wins
// over a name match early in it.
Selected<volumes::APFSVolume> resolveVolume(const std::string& selector, const std::vector<volumes::APFSVolume>& list) {
    for (auto& v : list)
        if (equalsIgnoringCase(v.id, selector)) return v;
    std::string device = selector.rfind("/dev/", 0) == 0 ? selector.substr(5) : selector;
    for (auto& v : list)
        if (equalsIgnoringCase(v.bsdName, device)) return v;
    // The selector is normalised first, so a trailing slash still matches. Unlike the other
    // passes, this comparison is case-sensitive.
    std::string standardized = standardizingPath(selector);
    for (auto& v : list)
        if (v.mountPath && *v.mountPath == standardized) return v;
    std::vector<const volumes::APFSVolume*> named;
    for (auto& v : list)
        if (equalsIgnoringCase(v.name, selector)) named.push_back(&v);
    if (named.size() == 1) return *named.front();
    if (named.empty()) return SelectorError{SelectorError::Kind::unknownVolume, selector};
    return SelectorError{SelectorError::Kind::ambiguousVolume, selector};
}

// "HEAD" gives 0 and "HEAD~2" gives 2. "HEAD~" and "HEAD~-1" give nothing, and resolveSnapshot
// then goes on to try them as an XID, name or label.
std::optional<int64_t> parseHeadReference(const std::string& ref) {
    if (ref == "HEAD") return 0;
    if (ref.rfind("HEAD~", 0) != 0) return std::nullopt;
    std::string rest = ref.substr(5);
    if (rest.empty()) return std::nullopt;
    for (char c : rest)
        if (c < '0' || c > '9') return std::nullopt;
    return parseSignedInteger(rest);
}

Result<std::optional<protocol::SnapshotRecord>> resolveSnapshot(const std::string& ref,
                                                                const std::vector<protocol::SnapshotRecord>& snapshots) {
    using R = std::optional<protocol::SnapshotRecord>;
    if (auto n = parseHeadReference(ref)) {
        auto sorted = snapshots;
        // Newest first, with the higher XID ahead on equal times, so HEAD does not depend on the
        // listing's order. With one snapshot, HEAD~1 is past the end and finds nothing.
        std::stable_sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) {
            if (a.createdAt != b.createdAt) return a.createdAt > b.createdAt;
            return a.xid > b.xid;
        });
        if (*n < 0 || static_cast<size_t>(*n) >= sorted.size()) return R{};
        return R{sorted[static_cast<size_t>(*n)]};
    }
    // A reference that parses as a number is only ever an XID: without a match the search ends
    // here and does not fall through to names or labels.
    if (auto xid = parseUnsignedInteger(ref)) {
        for (auto& s : snapshots)
            if (s.xid == *xid) return R{s};
        return R{};
    }
    for (auto& s : snapshots)
        if (s.name == ref) return R{s};
    std::string wanted = lowercased(SnapshotNameInfo::sanitizeLabel(ref));
    std::vector<const protocol::SnapshotRecord*> found;
    for (auto& s : snapshots) {
        bool byLabel = false;
        // A reference that sanitises to nothing must not match by label, but its raw text may
        // still equal a display name.
        if (!wanted.empty()) {
            auto parsed = SnapshotNameInfo::parse(s.name);
            byLabel = parsed.label && lowercased(*parsed.label) == wanted;
        }
        bool byDisplay = s.displayName && equalsIgnoringCase(*s.displayName, ref);
        if (byLabel || byDisplay) found.push_back(&s);
    }
    if (found.empty()) return R{};
    if (found.size() == 1) return R{*found.front()};
    return TessaruneError::make(TessaruneErrorCode::ambiguousSnapshotRef,
                                "snapshot label \"" + ref + "\" is ambiguous: " + std::to_string(found.size()) +
                                    " snapshots match on this volume. Use the full name or xid instead");
}

bool isFullOwnName(const std::string& ref) { return ref.rfind(SnapshotNameInfo::prefix, 0) == 0; }

Result<std::string> resolveSnapshotNameIn(const std::string& ref, const std::vector<protocol::SnapshotRecord>& snapshots) {
    auto found = resolveSnapshot(ref, snapshots);
    if (!found) return found.error();
    if (*found) return (*found)->name;
    if (isFullOwnName(ref)) return ref;
    return snapshotNotFound("No snapshot \"" + ref + "\" on this volume");
}

}  // namespace tr::cli
