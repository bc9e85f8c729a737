// The change list's order, size texts and filter, as pure functions.
#include <gtest/gtest.h>

#include <QLocale>

#include "app/core/versions/FolderChanges.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "shared/core/ByteCount.hpp"

namespace tr::app {
namespace {

using Kind = DiffResult::ChangeKind;
using Type = DiffResult::EntryType;
using Row = DiffResult::Row;

// Sizes stay unset; tests that need them fill them in afterwards.
Row row(std::string path, Kind kind = Kind::modified, std::optional<std::string> oldPath = {}) {
    Row r;
    r.path = std::move(path);
    r.kind = kind;
    r.oldPath = std::move(oldPath);
    return r;
}

// The filter yields indexes into the sorted rows, not rows; this maps them back to paths, in the
// order given, for comparison.
std::vector<std::string> paths(const SortedChanges& changes, const std::vector<int>& kept) {
    std::vector<std::string> out;
    for (int i : kept) out.push_back(changes.rows[i].path);
    return out;
}

TEST(FolderChanges, SortedByFolderOrderStably) {
    testing::ensureApplication();
    // Fixes the process-wide default locale, so the expected order does not hang on the machine's
    // settings.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    DiffResult result;
    // The three rows that differ at most in letter case carry different kinds, which is what lets
    // the stability check tell them apart.
    result.rows = {row("/Zeta"), row("/file10"), row("/alpha"), row("/file9"), row("/b", Kind::added),
                   row("/B", Kind::deleted), row("/b", Kind::moved)};
    auto sorted = sortChanges(result);
    std::vector<std::string> order;
    std::vector<Kind> kinds;
    for (const auto& r : sorted->rows) {
        order.push_back(r.path);
        kinds.push_back(r.kind);
    }
    // Plain byte order would put "/B" and "/Zeta" first and "/file10" before "/file9". Here case
    // does not separate names, and digit runs compare as numbers, 9 before 10.
    EXPECT_EQ(order, (std::vector<std::string>{"/alpha", "/b", "/B", "/b", "/file9", "/file10", "/Zeta"}));
    // Equal under the order: as they came.
    EXPECT_EQ(std::vector<Kind>(kinds.begin() + 1, kinds.begin() + 4),
              (std::vector<Kind>{Kind::added, Kind::deleted, Kind::moved}));
    // The rows are moved out of the result, so they are held once, in the sorted list.
    EXPECT_TRUE(sorted->result.rows.empty());
}

TEST(FolderChanges, Filter) {
    testing::ensureApplication();
    DiffResult result;
    // Given unsorted on purpose: the kept paths below are expected in sorted order. The moved row
    // has an old path that differs from the new one in folder and case, so a match on "from/b" can
    // come from the old path alone.
    result.rows = {row("/docs/report.txt", Kind::modified), row("/old.txt", Kind::deleted),
                   row("/swap.bin", Kind::replaced),        row("/new/b.txt", Kind::moved, "/Moved-From/B.txt"),
                   row("/movedir/x", Kind::added),          row("/photo.JPG", Kind::added)};
    auto sorted = sortChanges(result);
    struct Case {
        const char* text;
        std::vector<std::string> kept;
    };
    // A filter of nothing but whitespace keeps every row, and surrounding blanks are trimmed: "
    // jpg " finds "/photo.JPG", which also shows that case is ignored.
    const std::vector<Case> cases = {
        {"", {"/docs/report.txt", "/movedir/x", "/new/b.txt", "/old.txt", "/photo.JPG", "/swap.bin"}},
        {"   \n", {"/docs/report.txt", "/movedir/x", "/new/b.txt", "/old.txt", "/photo.JPG", "/swap.bin"}},
        {"re", {"/docs/report.txt", "/old.txt", "/swap.bin"}},  // report, Removed, Replaced
        {"moved", {"/movedir/x", "/new/b.txt", "/old.txt"}},     // a path, the label, and "Removed" too
        {"removed", {"/old.txt"}},
        {"added", {"/movedir/x", "/photo.JPG"}},                 // never a deleted row
        {"  jpg ", {"/photo.JPG"}},
        {"from/b", {"/new/b.txt"}},
        {"txt\nmodified", {}},                                   // fields never run together
        {"[a-z]*", {}},                                          // plain text, no pattern
        {"zzz", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(paths(*sorted, filterChanges(*sorted, c.text)), c.kept) << c.text;
}

TEST(FolderChanges, DisplayPathAndSizeText) {
    const QString minus = QString(QChar(0x2212));
    // Expected texts use the same formatter as the list, so these cases check the sign and the
    // difference, not the wording of units.
    auto bytes = [](int64_t n) { return QString::fromStdString(byteCountText(n)); };
    // An unset size means none is known, which is not the same as zero bytes.
    auto sized = [](Kind kind, std::optional<int64_t> oldSize, std::optional<int64_t> newSize) {
        Row r = row("/a", kind);
        r.oldSize = oldSize;
        r.newSize = newSize;
        return r;
    };
    struct Case {
        const char* name;
        Row row;
        QString text;
    };
    // The kind matters as well as the sizes: 300 and no new size reads as minus 300 for a deleted
    // row but as nothing for a moved one. Equal sizes give an empty text, not "+0".
    const std::vector<Case> cases = {
        {"grew", sized(Kind::modified, 1000, 2024), "+" + bytes(1024)},
        {"shrank", sized(Kind::modified, 2024, 1000), minus + bytes(1024)},
        {"same size", sized(Kind::modified, 5, 5), ""},
        {"added", sized(Kind::added, std::nullopt, 300), "+" + bytes(300)},
        {"deleted", sized(Kind::deleted, 300, std::nullopt), minus + bytes(300)},
        {"deleted folder without sizes", sized(Kind::deleted, std::nullopt, std::nullopt), ""},
        {"moved with one size", sized(Kind::moved, 300, std::nullopt), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(changeSizeText(c.row), c.text) << c.name;
    // The root keeps its slash, as removing it would leave nothing to show. Elsewhere exactly one
    // leading slash goes, so "//a" becomes "/a".
    EXPECT_EQ(changeDisplayPath("/"), "/");
    EXPECT_EQ(changeDisplayPath("/a/b"), "a/b");
    EXPECT_EQ(changeDisplayPath("//a"), "/a");
}

}  // namespace
}  // namespace tr::app
