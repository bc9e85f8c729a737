/*
 * Turns the volumes' merged answers into the list the palette shows, and words its footer.
 * rankHits folds the query once, scores each hit from its last path component, sorts with
 * rankedBefore and keeps the first kShownHitLimit. Query and names must go through the same
 * folding, since scoreHit compares them code unit by code unit. Apart from one collator per thread
 * nothing is kept between calls.
 */
#include "app/core/search/TemporalHits.hpp"

#include <QCollator>
#include <QString>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace tr::app {
namespace {

QString decoded(const std::string& bytes) { return QString::fromUtf8(bytes.data(), qsizetype(bytes.size())); }

// The last component; a trailing "/" is ignored and "/" alone stays "/".
std::string lastComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // Without this, "/" would be cut after its only slash and come back empty.
    if (p == "/") return p;
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// `query` at `at` in `name`, its ends on grapheme boundaries.
bool matchesAt(QTextBoundaryFinder& graphemes, const QString& name, const QString& query, qsizetype at) {
    // mid() stops at the end of the name, so a query running past it compares unequal. The
    // boundary tests then refuse a plain letter whose combining mark follows in the name.
    if (name.mid(at, query.size()) != query) return false;
    graphemes.setPosition(at);
    if (!graphemes.isAtBoundary()) return false;
    graphemes.setPosition(at + query.size());
    return graphemes.isAtBoundary();
}

// Built once per thread on first use, then shared by the comparisons of a sort.
const QCollator& tieCollator() {
    static thread_local QCollator collator = [] {
        QCollator c;
        c.setCaseSensitivity(Qt::CaseInsensitive);
        return c;
    }();
    return collator;
}

}  // namespace

QString foldedForRanking(const QString& text) { return text.normalized(QString::NormalizationForm_C).toLower(); }

RankedHit scoreHit(const TemporalHit& hit, const QString& foldedQuery) {
    const QString name = foldedForRanking(decoded(lastComponent(hit.item.path)));
    int64_t base = 1000;
    // The name before its extension counts as the name typed: "f10" finds
    // f10.txt before f100.txt, wherever each lies and whatever its volume.
    const qsizetype dot = name.lastIndexOf('.');
    if (name == foldedQuery) {
        base = 4000;
    } else if (!foldedQuery.isEmpty()) {
        QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, name);
        // Both sizes count UTF-16 units. The last dot decides: for "a.tar.gz" the query "a.tar"
        // scores 3500, "a" only 3000.
        if (dot > 0 && dot == foldedQuery.size() && matchesAt(graphemes, name, foldedQuery, 0)) {
            base = 3500;
        } else if (matchesAt(graphemes, name, foldedQuery, 0)) {
            base = 3000;
        } else {
            // Position 0 was tested above. Stepping by one lets a later occurrence count when an
            // earlier one splits a character.
            for (qsizetype at = name.indexOf(foldedQuery, 1); at >= 0; at = name.indexOf(foldedQuery, at + 1)) {
                if (matchesAt(graphemes, name, foldedQuery, at)) {
                    base = 2000;
                    break;
                }
            }
        }
    }
    // Bonus and depth move a score by -50 to +100, less than the 500 between the closest tiers, so
    // they order hits only within a tier. An existing "/a/f10.txt" searched as "f10" gets 3500 +
    // 100 - 2 = 3598.
    if (!hit.item.isDeleted) base += 100;
    const auto depth = std::count(hit.item.path.begin(), hit.item.path.end(), '/');
    return {hit, base - std::min<int64_t>(depth, 50)};
}

std::vector<RankedHit> rankedHits(const std::vector<TemporalHit>& hits, const std::string& query) {
    const QString folded = foldedForRanking(decoded(query));
    std::vector<RankedHit> out;
    out.reserve(hits.size());
    for (const auto& h : hits) out.push_back(scoreHit(h, folded));
    return out;
}

bool rankedBefore(const RankedHit& a, const RankedHit& b) {
    if (a.score != b.score) return a.score > b.score;
    const auto& collator = tieCollator();
    if (int c = collator.compare(decoded(a.hit.volume.name), decoded(b.hit.volume.name)); c != 0) return c < 0;
    // Paths the collator holds equal, such as two differing only in case, come before neither; the
    // stable sort then keeps their incoming order.
    return collator.compare(decoded(a.hit.item.path), decoded(b.hit.item.path)) < 0;
}

std::vector<TemporalHit> rankHits(const std::vector<TemporalHit>& hits, const std::string& query) {
    auto ranked = rankedHits(hits, query);
    std::stable_sort(ranked.begin(), ranked.end(), rankedBefore);
    std::vector<TemporalHit> out;
    for (size_t i = 0; i < ranked.size() && i < kShownHitLimit; ++i) out.push_back(std::move(ranked[i].hit));
    return out;
}

PaletteStatus PaletteStatus::restored(const std::string& path) {
    return {Kind::success, "Restored a copy of " + lastComponent(path)};
}

std::optional<PaletteStatus> PaletteStatus::searchFailures(const std::vector<std::string>& failures, bool anyHits) {
    if (failures.empty()) return std::nullopt;
    return failed((anyHits ? "Some volumes could not be searched. " : "Search failed. ") + failures.front());
}

FooterLine footerLine(const std::optional<PaletteStatus>& status, bool searchHasMore) {
    // A status takes the line even when the search also has more matches to report.
    if (status) {
        if (status->kind == PaletteStatus::Kind::failure)
            return {"exclamationmark.triangle", status->text, FooterLine::Tone::error};
        return {"checkmark.circle.fill", status->text, FooterLine::Tone::success};
    }
    if (searchHasMore)
        return {"exclamationmark.triangle", "Showing top matches; refine the search for complete results.",
                FooterLine::Tone::warning};
    return {"", kFooterLegend, FooterLine::Tone::legend};
}

}  // namespace tr::app
