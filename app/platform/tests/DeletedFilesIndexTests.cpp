/*
 * These tests run DeletedFilesDatabase against a real SQLite store, in memory for search and on
 * disk for file permissions. Items go in per volume through index(), search() turns terms into
 * ranked-by-position matches with ids, and lookup() turns those ids back into volume and item. An
 * id is therefore good only while its row exists, which the second test checks by replacing a
 * domain. The last test opens the database by folder and looks at what was created there.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/platform/SqliteDeletedFilesIndex.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::app {
namespace {

// The path is built from folder and title, so two items with the same title need different folders
// to have different paths.
DeletedFileItem named(const std::string& title, const std::string& folder = "/d") {
    return {folder + "/" + title, title, "Deleted file in Tessarune history", 7};
}

// SQLite gives each :memory: connection its own database, so every test starts with an empty
// index.
std::unique_ptr<DeletedFilesDatabase> memory() {
    auto db = DeletedFilesDatabase::open(":memory:");
    EXPECT_TRUE(db) << db.error().description;
    return std::move(*db);
}

// A failed search becomes a one-entry list holding the error text, so the comparison in the test
// fails with the reason printed and no empty result is dereferenced.
std::vector<std::string> titles(const Result<std::vector<DeletedFileMatch>>& found) {
    std::vector<std::string> out;
    if (!found) return {"error: " + found.error().description};
    for (const auto& m : *found) out.push_back(m.item.title);
    return out;
}

TEST(DeletedFilesIndex, TermsAreLiteralTextInEveryDomain) {
    auto db = memory();
    // The expected lists below are compared in order: matches come in the order of indexing here,
    // those of A before those of B.
    ASSERT_TRUE(db->index("A", {named("Report 2024.pdf"), named("say \"hi\".txt"), named("a*b-c.txt"),
                                named("NEAR OR AND.txt"), named("100%_done\\x.txt"), named("1000 done.txt"),
                                named("essay.txt")}));
    ASSERT_TRUE(db->index("B", {named("report-final.doc"), named("Über.txt")}));
    struct Case {
        const char* name;
        std::vector<std::string> terms;
        std::vector<std::string> titles;
    };
    // Titles are chosen so that a term read as query syntax would give another list. With % as a
    // wildcard, "0%" would also find "1000 done.txt" and "Report 2024.pdf"; as text it is only in
    // "100%_done\x.txt". "OR" matches inside words too, hence both reports.
    const std::vector<Case> cases = {
        {"trigram, case folded, across domains", {"report"}, {"Report 2024.pdf", "report-final.doc"}},
        {"every term must hold", {"report", "final"}, {"report-final.doc"}},
        {"quotes", {"\"hi\""}, {"say \"hi\".txt"}},
        {"star and minus", {"a*b-c"}, {"a*b-c.txt"}},
        {"operators as words", {"NEAR OR"}, {"NEAR OR AND.txt"}},
        {"a lone operator", {"OR"}, {"Report 2024.pdf", "NEAR OR AND.txt", "report-final.doc"}},
        {"short terms by LIKE, % literal", {"0%"}, {"100%_done\\x.txt"}},
        {"_ literal", {"%_"}, {"100%_done\\x.txt"}},
        {"backslash literal", {"\\x"}, {"100%_done\\x.txt"}},
        {"short and long together", {"ss", "txt"}, {"essay.txt"}},
        {"non-ASCII", {"über"}, {"Über.txt"}},
        {"no terms", {}, {}},
        {"blank terms", {""}, {}},
        {"nothing matches", {"zzz"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(titles(db->search(c.terms, 20)), c.titles);
    }
}

TEST(DeletedFilesIndex, AtMostTheLimitAndIdsMapBackToVolumeAndBytes) {
    auto db = memory();
    std::vector<DeletedFileItem> many;
    // Thirty titles contain "note", more than the limit of 20, so the size check shows the cut.
    for (int i = 0; i < 30; ++i) many.push_back(named("note" + std::to_string(i) + ".txt"));
    ASSERT_TRUE(db->index("A", many));
    // The path holds the single byte E9, which is not valid UTF-8 here, while the title has the
    // replacement character in its place. Lookup has to give back the path byte for byte, or it
    // would name a different file.
    const DeletedFileItem raw{"/d/caf\xe9 note.txt", "caf\xef\xbf\xbd note.txt", "Deleted", 3};
    ASSERT_TRUE(db->index("B", {raw}));
    auto found = db->search({"note"}, 20);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 20u);

    auto inB = db->search({"caf"}, 20);
    ASSERT_TRUE(inB);
    ASSERT_EQ(inB->size(), 1u);
    const std::string id = inB->front().id;
    EXPECT_EQ(id.find_first_not_of("0123456789:"), std::string::npos) << id;
    // Only the first and last ids name rows. The others are unknown or malformed, and they are
    // passed over without failing the call; the results keep the order of the request.
    auto back = db->lookup({id, "99:1", "1:999", "x", "1:", ":1", "1:2:3", "", found->front().id});
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 2u) << "unknown ids give nothing";
    EXPECT_EQ(back->at(0).volumeID, "B");
    EXPECT_EQ(back->at(0).item, raw);
    EXPECT_EQ(back->at(1).volumeID, "A");

    // Replacing a domain drops its rows; an id of the old rows names nothing.
    ASSERT_TRUE(db->deleteDomains({"B"}));
    ASSERT_TRUE(db->index("B", {named("other.txt")}));
    auto stale = db->lookup({id});
    ASSERT_TRUE(stale);
    EXPECT_TRUE(stale->empty());
    ASSERT_TRUE(db->deleteAll());
    EXPECT_EQ(titles(db->search({"txt"}, 20)), std::vector<std::string>{});
}

TEST(DeletedFilesIndex, FileIsPrivateAndNeverALink) {
    tr::testing::TempDir dir("app-deleted-index");
    // Neither "data" nor "Tessarune" is made by the test, so opening has to create both levels.
    const std::string folder = dir.path() + "/data/Tessarune";
    {
        auto db = DeletedFilesDatabase::openInDataFolder(folder);
        ASSERT_TRUE(db) << db.error().description;
        ASSERT_TRUE((*db)->index("A", {named("a.txt")}));
    }
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder + "/deleted-files.sqlite3").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link planted at the file's name is not followed.
    const std::string other = dir.path() + "/other";
    // symlink() fails when the name is taken, so the real database goes first.
    ASSERT_EQ(::unlink((folder + "/deleted-files.sqlite3").c_str()), 0);
    ASSERT_EQ(::symlink(other.c_str(), (folder + "/deleted-files.sqlite3").c_str()), 0);
    auto linked = DeletedFilesDatabase::openInDataFolder(folder);
    EXPECT_FALSE(linked);
    // The link's target never existed. Had the open followed the link, SQLite could have created
    // the file there.
    EXPECT_NE(::access(other.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace tr::app
