/*
 * Pins the ranking of search hits and the line shown under them. A score is a match class (4000
 * exact, 3500 name without extension, 3000 prefix, 2000 anywhere in the name, 1000 otherwise),
 * plus 100 if the file still exists, minus one for each slash in the path up to 50. rankedHits
 * exposes that score, while rankHits sorts by it, breaks ties by volume name and then path, and
 * keeps fifty. footerLine prefers a status, then the hint about matches held back, then the
 * legend.
 */
#include <QCoreApplication>
#include <QString>

#include <gtest/gtest.h>

#include "app/core/search/TemporalHits.hpp"

namespace tr::app {
namespace {

TemporalHit hit(const std::string& path, bool deleted = false, const std::string& volumeName = "Data",
                const std::string& volumeID = "V1") {
    TemporalHit h;
    h.volume.id = volumeID;
    h.volume.name = volumeName;
    h.item.path = path;
    h.item.isDeleted = deleted;
    return h;
}

// Ranks a list of one, so the score is seen apart from sorting and cutting.
int64_t score(const TemporalHit& h, const std::string& query) { return rankedHits({h}, query).at(0).score; }

TEST(TemporalHits, ScoresByMatchClassPresenceAndDepth) {
    struct Case {
        const char* name;
        TemporalHit hit;
        std::string query;
        int64_t score;
    };
    // Seventy-nine /d parts and /report give 80 slashes, well past the depth limit.
    const std::string deep = [] {
        std::string p;
        for (int i = 0; i < 79; ++i) p += "/d";
        return p + "/report";
    }();
    // Expected scores are written as class plus presence, minus depth: /a/report deleted is 4000 -
    // 2. The trailing slash of /docs/ is left out of the name but still counted as depth, hence 2.
    // A name that does not match falls to 1000, as q against a dotted q shows. The literals around
    // ber are split because b and e would otherwise be read as more hex digits.
    const std::vector<Case> cases = {
        {"exact, existing, depth 1", hit("/report"), "report", 4100 - 1},
        {"exact, deleted", hit("/a/report", true), "report", 4000 - 2},
        {"the name before its extension", hit("/Report.txt"), "report", 3600 - 1},
        {"the name before its last extension", hit("/a.tar.gz"), "a.tar", 3600 - 1},
        {"prefix", hit("/Reports.txt"), "report", 3100 - 1},
        {"prefix of a name without extension", hit("/report2"), "report", 3100 - 1},
        {"a hidden name has no extension", hit("/.bashrc"), ".bashrc", 4100 - 1},
        {"a hidden name's prefix", hit("/.bash_history"), ".bash", 3100 - 1},
        {"anywhere", hit("/my-report.txt", true), "report", 2000 - 1},
        {"only a folder matches", hit("/docs/a.txt"), "docs", 1100 - 2},
        {"case ignored", hit("/REPORT"), "Report", 4100 - 1},
        {"80 slashes cost 50", hit(deep), "report", 4100 - 50},
        {"a trailing slash is ignored", hit("/docs/"), "docs", 4100 - 2},
        {"\"/\" alone is its own name", hit("/"), "/", 4100 - 1},
        {"precomposed name, decomposed query", hit("/caf\xc3\xa9s.txt"), "cafe\xcc\x81", 3100 - 1},
        {"decomposed name, precomposed query", hit("/cafe\xcc\x81s.txt"), "caf\xc3\xa9", 3100 - 1},
        {"decomposed name before its extension", hit("/cafe\xcc\x81.txt"), "caf\xc3\xa9", 3600 - 1},
        {"decomposed name, exact", hit("/cafe\xcc\x81"), "caf\xc3\xa9", 4100 - 1},
        // q + combining dot has no precomposed form: "q" is not a whole character of it.
        {"no match inside a character", hit("/q\xcc\x87.txt"), "q", 1100 - 1},
        {"a later whole-character match counts", hit("/q\xcc\x87-q.txt"), "q", 2100 - 1},
        {"non-ASCII lower case", hit("/\xc3\x9c" "ber.txt"), "\xc3\xbc" "ber", 3600 - 1},
        {"a name that is not UTF-8", hit("/caf\xe9.txt"), "caf", 3100 - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(score(c.hit, c.query), c.score);
    }
}

// Leaves out the volume id, so two hits that differ only there look the same here.
std::vector<std::string> order(const std::vector<TemporalHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.volume.name + ":" + h.item.path);
    return out;
}

TEST(TemporalHits, OrdersByScoreThenVolumeNameThenPathAndKeepsFifty) {
    static int argc = 1;
    static char name[] = "tr_app_search_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    struct Case {
        const char* name;
        std::vector<TemporalHit> hits;
        std::string query;
        std::vector<std::string> order;
    };
    // For f10 the scores are 3600 - 3 = 3597 on Beta, 3500 - 1 = 3499 for the deleted file on
    // Gamma and 3100 - 1 = 3099 on Alpha, so the match class outweighs presence, depth and volume
    // name.
    const std::vector<Case> cases = {
        {"empty", {}, "report", {}},
        {"an exact deleted name outranks an existing prefix",
         {hit("/Report.txt"), hit("/report", true)},
         "report",
         {"Data:/report", "Data:/Report.txt"}},
        {"the name typed before a longer one, deeper or on a later volume",
         {hit("/f100.txt", false, "Alpha", "V1"), hit("/a/b/f10.txt", false, "Beta", "V2"),
          hit("/f10.txt", true, "Gamma", "V3")},
         "f10",
         {"Beta:/a/b/f10.txt", "Gamma:/f10.txt", "Alpha:/f100.txt"}},
        {"ties by volume name, case-insensitive",
         {hit("/a.txt", false, "Data", "V1"), hit("/a.txt", false, "backup", "V2")},
         "a.txt",
         {"backup:/a.txt", "Data:/a.txt"}},
        {"then by path", {hit("/b/x.txt"), hit("/A/x.txt")}, "x.txt", {"Data:/A/x.txt", "Data:/b/x.txt"}},
        {"equal keys keep the order of arrival",
         {hit("/x.txt", false, "Same", "V2"), hit("/x.txt", false, "Same", "V1")},
         "x.txt",
         {"Same:/x.txt", "Same:/x.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(order(rankHits(c.hits, c.query)), c.order);
    }
    // The two rows of the last case are equal as text, so the id has to show that V2, which came
    // first, stays first. That needs a sort that keeps equal elements in order.
    auto arrival = rankHits({hit("/x.txt", false, "Same", "V2"), hit("/x.txt", false, "Same", "V1")}, "x.txt");
    EXPECT_EQ(arrival[0].id(), "V2|/x.txt");

    // The limit is a ceiling: 120 hits are cut to 50, and 30 come back whole.
    for (auto [in, out] : {std::pair{120, 50}, std::pair{30, 30}}) {
        std::vector<TemporalHit> many;
        for (int i = 0; i < in; ++i) many.push_back(hit("/f" + std::to_string(i)));
        EXPECT_EQ(rankHits(many, "f").size(), size_t(out));
    }
}

// Each status keeps its kind: only a success gets the green check.
TEST(TemporalHits, FooterShowsFailuresAsFailures) {
    using Tone = FooterLine::Tone;
    struct Case {
        const char* name;
        std::optional<PaletteStatus> status;
        bool hasMore;
        FooterLine line;
    };
    // Of several failure texts only the first is shown. A status outranks hasMore, as the case
    // with both set shows.
    const std::vector<Case> cases = {
        {"restored", PaletteStatus::restored("/docs/a.txt"), false,
         {"checkmark.circle.fill", "Restored a copy of a.txt", Tone::success}},
        {"search failed", PaletteStatus::searchFailures({"Data: The helper is not running", "Other: x"}, false),
         false, {"exclamationmark.triangle", "Search failed. Data: The helper is not running", Tone::error}},
        {"some volumes failed", PaletteStatus::searchFailures({"Data: refused"}, true), true,
         {"exclamationmark.triangle", "Some volumes could not be searched. Data: refused", Tone::error}},
        {"restore error", PaletteStatus::failed("Restore failed"), false,
         {"exclamationmark.triangle", "Restore failed", Tone::error}},
        {"more held back", std::nullopt, true,
         {"exclamationmark.triangle", "Showing top matches; refine the search for complete results.",
          Tone::warning}},
        {"legend", std::nullopt, false, {"", kFooterLegend, Tone::legend}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(footerLine(c.status, c.hasMore), c.line);
    }
    // No failures means no status, which lets the footer fall through to the hint or the legend.
    EXPECT_EQ(PaletteStatus::searchFailures({}, false), std::nullopt);
}

}  // namespace
}  // namespace tr::app
