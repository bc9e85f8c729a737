/*
 * Checks how deleted files are described for the search index, and when a refresh feeds or purges
 * that index. Paths and item texts are tested through static calls. The refresh tests build an
 * IndexerHarness, which hands the indexer a fake index, a fake clock, a temporary preferences
 * store and two callbacks. A refresh passes its gates, asks the catalog callback for entries, then
 * clears the volume's domain and refills it in batches. The legacy-purge flag and the list of fed
 * volumes live in the preferences, so they carry over from one refresh to the next.
 */
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "app/core/settings/Preferences.hpp"
#include "app/core/search/SpotlightIndexer.hpp"
#include "app/platform/fakes/FakeDeletedFilesIndex.hpp"
#include "shared/runtime/FakeClock.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::app {
namespace {

using protocol::DeletedFileEntry;
using namespace std::chrono_literals;

// A null mount stands for a volume that is known but not mounted; ext4 is passed where a volume
// without snapshots is needed.
volumes::APFSVolume volume(std::string id, std::string name, std::optional<std::string> mount,
                           std::string kind = "btrfs") {
    volumes::APFSVolume v;
    v.id = std::move(id);
    v.name = std::move(name);
    v.mountPath = std::move(mount);
    v.fileSystemKind = std::move(kind);
    return v;
}

TEST(SpotlightIndexer, FullPathJoinsTheVolumeRelativePathWithOneSlash) {
    struct Case {
        const char* mount;
        const char* entry;
        const char* full;
    };
    // Entries are relative to their volume even with a leading slash, so the mount is not looked
    // for inside the entry. The seam gets one slash whether both sides bring one, only the mount
    // or only the entry.
    const std::vector<Case> cases = {
        {"/", "/etc/hosts", "/etc/hosts"},
        {"/media/Archive", "/Projects/a.txt", "/media/Archive/Projects/a.txt"},
        {"/media/Archive/", "Projects/a.txt", "/media/Archive/Projects/a.txt"},
        // A plain text prefix test would take these as already absolute.
        {"/home", "/homework/essay.txt", "/home/homework/essay.txt"},
        {"/home", "/home/ann/a.txt", "/home/home/ann/a.txt"},
        // No firmlinks: a /home volume's files are below /home.
        {"/System/Volumes/Data", "/x", "/System/Volumes/Data/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mount) + " + " + c.entry);
        EXPECT_EQ(SpotlightIndexer::fullPath(c.mount, c.entry), c.full);
    }
}

TEST(SpotlightIndexer, ItemTitleDescriptionAndBytes) {
    DeletedFileEntry plain{"/Projects/a.txt", 42, std::nullopt};
    auto item = SpotlightIndexer::item("/media/Archive", plain);
    EXPECT_EQ(item.path, "/media/Archive/Projects/a.txt");
    EXPECT_EQ(item.title, "a.txt");
    EXPECT_EQ(item.size, 42);
    EXPECT_EQ(item.description, "Deleted file in Tessarune history. Open to browse and restore versions.");

    // The timestamp is noon UTC, so the local date falls in 2026 whatever the time zone. The
    // checks need only the lead-in and the year, and leave the locale's date format open.
    DeletedFileEntry dated{"/b.txt", 1, Date::fromUnix(1781438400)};  // 2026-06-14
    auto withDate = SpotlightIndexer::item("/", dated).description;
    EXPECT_EQ(withDate.rfind("Deleted file in Tessarune history. Deleted ", 0), 0u) << withDate;
    EXPECT_NE(withDate.find("2026"), std::string::npos) << withDate;

    // A name that is not UTF-8: shown decoded, the path keeps its bytes.
    DeletedFileEntry raw{"/d/caf\xe9.txt", 1, std::nullopt};
    // A lone e9 is no valid UTF-8 sequence, so the title gets U+FFFD, the bytes ef bf bd, in its
    // place. A path altered that way would name another file.
    auto rawItem = SpotlightIndexer::item("/srv", raw);
    EXPECT_EQ(rawItem.path, "/srv/d/caf\xe9.txt");
    EXPECT_EQ(rawItem.title, "caf\xef\xbf\xbd.txt");
}

// Members are built in the order written: dir before the preferences kept in it, and the indexer
// last, after what it is handed and what its callbacks write to. The callbacks capture this, so a
// harness must stay where it was built.
struct IndexerHarness {
    IndexerHarness() {
        // QCoreApplication refers to argc and argv for its whole life, so these are static. One
        // instance serves the later harnesses too.
        static int argc = 1;
        static char name[] = "tr_app_search_tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }
    tr::testing::TempDir dir{"app-spotlight"};
    Preferences preferences{dir.path(), [](const std::string&) {}};
    runtime::FakeClock clock;
    fakes::FakeDeletedFilesIndex index;
    std::vector<std::string> logs;
    std::map<std::string, std::vector<DeletedFileEntry>> catalogs;  // missing: the call fails
    bool holdCatalogs = false;
    std::vector<std::pair<std::string, SpotlightIndexer::CatalogAnswer>> held;
    std::vector<std::string> catalogCalls;
    SpotlightIndexer indexer{{index, preferences, clock,
                              [this](const std::string& id, int64_t limit, SpotlightIndexer::CatalogAnswer answer) {
                                  catalogCalls.push_back(id + " " + std::to_string(limit));
                                  // The answer is parked instead of sent, so the feed stays
                                  // unfinished. The comma with void() drops emplace_back's result,
                                  // since this lambda returns nothing.
                                  if (holdCatalogs) return held.emplace_back(id, std::move(answer)), void();
                                  answer(reply(id));
                              },
                              [this](const std::string& line) { logs.push_back(line); }}};

    // A volume with no entry gives an error, one with an empty vector a successful empty answer.
    // The tests for a failed and for an empty catalog differ only in that.
    Result<std::vector<DeletedFileEntry>> reply(const std::string& id) {
        auto it = catalogs.find(id);
        if (it == catalogs.end()) return Error{"Helper", 5, "no history"};
        return it->second;
    }
    std::vector<std::string> fed() const {
        auto v = preferences.object(kSpotlightFedVolumesKey);
        return v ? v->get<std::vector<std::string>>() : std::vector<std::string>{};
    }
    bool logged(const std::string& line) const { return std::find(logs.begin(), logs.end(), line) != logs.end(); }
};

TEST(SpotlightIndexer, RefreshGatesPurgesAndFeeds) {
    {
        SCOPED_TRACE("an empty list, or one of volumes without snapshots, does nothing");
        IndexerHarness h;
        h.indexer.refresh({});
        // Not even deleteAll may run here: the volume gate comes before the legacy purge, whose
        // flag is still unset in this harness.
        h.indexer.refresh({volume("E", "Ext", "/srv", "ext4")});
        EXPECT_TRUE(h.index.calls.empty());
        EXPECT_TRUE(h.logs.empty());
    }
    {
        SCOPED_TRACE("the legacy purge once, then feeds; unmounted volumes only log");
        IndexerHarness h;
        h.catalogs["A"] = {{"/x/a.txt", 1, std::nullopt}};
        h.indexer.refresh({volume("A", "Archive", "/media/Archive"), volume("U", "Gone", std::nullopt)});
        // Order matters: a deleteAll after the feed would wipe it, and the domain is cleared
        // before it is refilled so that entries gone from the catalog do not linger.
        EXPECT_EQ(h.index.calls, (std::vector<std::string>{"deleteAll", "deleteDomains A", "index A 1"}));
        EXPECT_TRUE(h.preferences.boolValue(kSpotlightLegacyPurgedKey));
        EXPECT_TRUE(h.logged("cleared the search index of deleted files; volumes re-feed from here"));
        EXPECT_TRUE(h.logged("refresh requested for Gone"));
        EXPECT_TRUE(h.logged("indexed 1 deleted files into the search index for Archive (failed batches: 0)"));
        EXPECT_EQ(h.catalogCalls, (std::vector<std::string>{"A 20000"}));
        EXPECT_EQ(h.index.domains["A"].at(0).path, "/media/Archive/x/a.txt");
        EXPECT_EQ(h.fed(), (std::vector<std::string>{"A"}));

        SCOPED_TRACE("within 300 seconds: debounced; after: fed again, no second legacy purge");
        h.index.calls.clear();
        // Exactly 300 seconds still counts as too soon. The refusal does not restart the wait, so
        // one more second, 301 after the feed, is enough.
        h.clock.advance(300s);
        h.indexer.refresh({volume("A", "Archive", "/media/Archive")});
        EXPECT_TRUE(h.logged("refresh debounced for Archive"));
        EXPECT_TRUE(h.index.calls.empty());
        h.clock.advance(1s);
        h.indexer.refresh({volume("A", "Archive", "/media/Archive")});
        EXPECT_EQ(h.index.calls, (std::vector<std::string>{"deleteDomains A", "index A 1"}));
    }
    {
        SCOPED_TRACE("a failed legacy purge is tried again at the next refresh");
        IndexerHarness h;
        h.index.script["deleteAll"] = {false};
        h.indexer.refresh({volume("U", "Gone", std::nullopt)});
        EXPECT_TRUE(h.logged("clearing the search index of deleted files failed: index unavailable"));
        EXPECT_FALSE(h.preferences.boolValue(kSpotlightLegacyPurgedKey));
        // The clock has not moved, so the retry of the purge is not held back by the 300-second
        // wait.
        h.indexer.refresh({volume("U", "Gone", std::nullopt)});
        EXPECT_EQ(h.index.calls, (std::vector<std::string>{"deleteAll", "deleteAll"}));
        EXPECT_TRUE(h.preferences.boolValue(kSpotlightLegacyPurgedKey));
    }
}

TEST(SpotlightIndexer, FeedsAndPurgesFailAndRecoverAsLogged) {
    {
        SCOPED_TRACE("1001 entries go as 500, 500 and 1; a failed batch is counted");
        IndexerHarness h;
        h.preferences.setBool(kSpotlightLegacyPurgedKey, true);
        for (int i = 0; i < 1001; ++i) h.catalogs["A"].push_back({"/f" + std::to_string(i), 1, std::nullopt});
        // Only the second batch fails and the third is still sent. The summary counts the 1001
        // entries read, not the 501 that were accepted, and reports the loss as one failed batch.
        h.index.script["index"] = {true, false, true};
        h.indexer.refresh({volume("A", "Archive", "/media/Archive")});
        EXPECT_EQ(h.index.calls,
                  (std::vector<std::string>{"deleteDomains A", "index A 500", "index A 500", "index A 1"}));
        EXPECT_TRUE(h.logged("indexed 1001 deleted files into the search index for Archive (failed batches: 1)"));
    }
    {
        SCOPED_TRACE("an empty catalog empties the domain, records the volume, logs no summary");
        IndexerHarness h;
        h.preferences.setBool(kSpotlightLegacyPurgedKey, true);
        h.catalogs["A"] = {};
        h.indexer.refresh({volume("A", "Archive", "/media/Archive")});
        EXPECT_EQ(h.index.calls, (std::vector<std::string>{"deleteDomains A"}));
        EXPECT_EQ(h.fed(), (std::vector<std::string>{"A"}));
        for (const auto& l : h.logs) EXPECT_EQ(l.find("indexed "), std::string::npos) << l;
    }
    {
        SCOPED_TRACE("a failed catalog leaves index and list alone, and waits out the 300 seconds");
        IndexerHarness h;
        h.preferences.setBool(kSpotlightLegacyPurgedKey, true);
        h.indexer.refresh({volume("A", "Archive", "/media/Archive")});
        EXPECT_TRUE(h.logged("deleted-file catalog failed for Archive: no history"));
        // The catalog is read before the domain is deleted, so a failure leaves the earlier
        // entries searchable.
        EXPECT_TRUE(h.index.calls.empty());
        EXPECT_TRUE(h.fed().empty());
        h.indexer.refresh({volume("A", "Archive", "/media/Archive")});
        EXPECT_TRUE(h.logged("refresh debounced for Archive"));
    }
    {
        SCOPED_TRACE("a feed still running drops the next refresh without a log");
        IndexerHarness h;
        h.preferences.setBool(kSpotlightLegacyPurgedKey, true);
        h.holdCatalogs = true;
        h.indexer.refresh({volume("A", "Archive", "/media/Archive")});
        // Past the 300 seconds, so it is the running feed and not the debounce that stops the
        // second refresh. The single held answer shows that no second catalog call was made.
        h.clock.advance(301s);
        h.logs.clear();
        h.indexer.refresh({volume("A", "Archive", "/media/Archive")});
        EXPECT_EQ(h.logs, (std::vector<std::string>{"refresh requested for Archive"}));
        EXPECT_EQ(h.held.size(), 1u);
    }
    {
        SCOPED_TRACE("a fed volume now unmounted loses its domain; a failed deletion keeps it listed");
        IndexerHarness h;
        h.preferences.setBool(kSpotlightLegacyPurgedKey, true);
        // A is passed without a mount and B is not passed at all; both count as no longer mounted
        // and go in one call. When that call fails the list must stay as it was, or the leftover
        // domains would be forgotten.
        h.preferences.setStringArray(kSpotlightFedVolumesKey, {"A", "B"});
        h.index.script["deleteDomains"] = {false, true};
        h.indexer.refresh({volume("A", "Archive", std::nullopt)});
        EXPECT_TRUE(h.logged("purging 2 volume(s) from the search index of deleted files: no longer mounted"));
        EXPECT_TRUE(h.logged("stale domain purge failed: index unavailable"));
        EXPECT_EQ(h.fed(), (std::vector<std::string>{"A", "B"}));
        h.indexer.refresh({volume("A", "Archive", std::nullopt)});
        EXPECT_EQ(h.index.calls, (std::vector<std::string>{"deleteDomains A,B", "deleteDomains A,B"}));
        EXPECT_TRUE(h.fed().empty());
    }
}

}  // namespace
}  // namespace tr::app
