/*
 * Checks how snapshot diff output becomes a DiffResult, how rows are ordered and compared, and how
 * the JSON and binary plist forms are written and read. entry() makes index entries, and sample()
 * turns a few of them into the result that several coding tests encode, decode and hand to
 * expectSame(). The plist tests also use libplist as a second reader and writer, so a mistake made
 * the same way in our encoder and decoder still shows.
 */
#include <plist/plist.h>

#include <unordered_set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shared/diff/DiffResult.hpp"
#include "shared/diff/DiffResultCoding.hpp"

using namespace tr;
using nlohmann::json;
using Kind = DiffResult::ChangeKind;
using Type = DiffResult::EntryType;
namespace SI = tr::SnapshotIndex;

namespace {

// The defaults take part in the expectations: a tree entry made from a bare path must come out as
// a file of size 10.
SI::Entry entry(std::string path, SI::EntryType type = SI::EntryType::file, int64_t size = 10, int64_t mtime = 100) {
    SI::Entry e;
    e.path = std::move(path);
    e.type = type;
    e.size = size;
    e.mtimeNS = mtime;
    e.inode = 7;
    return e;
}

const std::string kNFC = "/caf\xC3\xA9";   // é precomposed
const std::string kNFD = "/cafe\xCC\x81";  // e + combining acute

}  // namespace

TEST(DiffResultFrom, EmptyOutput) {
    auto r = DiffResult::from({}, {}, "local", 0, 0);
    EXPECT_TRUE(r.rows.empty());
    EXPECT_TRUE(r.treeEntries.empty());
    EXPECT_FALSE(r.truncated);
    EXPECT_EQ(r.totalRowCount, 0);
}

// An added row has only the new size and time, a deleted row only the old, and the other kinds
// have both. A moved row is listed under its new path and keeps the old one in oldPath; a replaced
// row takes the new side's type.
TEST(DiffResultFrom, RowsCarryTheRightSides) {
    SI::DiffOutput out;
    out.added.push_back(entry("/new", SI::EntryType::file, 5, 50));
    out.deleted.push_back(entry("/gone", SI::EntryType::symlink, 6, 60));
    out.modified.push_back({entry("/mod", SI::EntryType::file, 1, 11), entry("/mod", SI::EntryType::file, 2, 22)});
    out.replaced.push_back(
        {entry("/swap", SI::EntryType::file, 3, 33), entry("/swap", SI::EntryType::directory, 4, 44)});
    out.moved.push_back({entry("/a/x", SI::EntryType::file, 7, 77), entry("/b/x", SI::EntryType::file, 8, 88)});
    out.totalChangeCount = 999;  // ignored when not truncated
    auto r = DiffResult::from(out, {entry("/b/x"), entry("/new", SI::EntryType::directory, 0)}, "VOL", 120, 185);

    using R = DiffResult::Row;
    std::vector<R> want{
        R{"/b/x", Kind::moved, Type::file, 7, 8, 77, 88, "/a/x"},
        R{"/gone", Kind::deleted, Type::symlink, 6, std::nullopt, 60, std::nullopt, std::nullopt},
        R{"/mod", Kind::modified, Type::file, 1, 2, 11, 22, std::nullopt},
        R{"/new", Kind::added, Type::file, std::nullopt, 5, std::nullopt, 50, std::nullopt},
        R{"/swap", Kind::replaced, Type::directory, 3, 4, 33, 44, std::nullopt},
    };
    EXPECT_EQ(r.rows, want);
    EXPECT_EQ(r.totalRowCount, 5);
    EXPECT_EQ(r.volumeUUID, "VOL");
    EXPECT_EQ(r.xidA, 120u);
    EXPECT_EQ(r.xidB, 185u);
    EXPECT_EQ(r.treeEntries, (std::vector<DiffResult::TreeEntry>{{"/b/x", Type::file, 10}, {"/new", Type::directory, 0}}));
    EXPECT_EQ(r.rows[2].id(), "modified:/mod");
    EXPECT_EQ((std::array<int64_t, 5>{r.addedCount(), r.deletedCount(), r.modifiedCount(), r.replacedCount(),
                                      r.movedCount()}),
              (std::array<int64_t, 5>{1, 1, 1, 1, 1}));
}

// Half of the 250000 rows are added and half deleted. With truncated set, totalRowCount comes from
// totalChangeCount, 300000, while the counts per kind cover just the rows that are held and so add
// up to 250000.
TEST(DiffResultFrom, TruncatedKeepsTheTotalBeforeTheCap) {
    SI::DiffOutput out;
    for (int i = 0; i < 250000; ++i) {
        auto e = entry("/f" + std::to_string(i));
        if (i % 2) {
            out.deleted.push_back(std::move(e));
        } else {
            out.added.push_back(std::move(e));
        }
    }
    out.truncated = true;
    out.totalChangeCount = 300000;
    auto r = DiffResult::from(out, {}, "VOL", 1, 2);
    EXPECT_EQ(r.rows.size(), 250000u);
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.totalRowCount, 300000);
    EXPECT_EQ(r.addedCount() + r.deletedCount() + r.modifiedCount() + r.replacedCount() + r.movedCount(), 250000);
}

// Rows sort by a key in composed form, and equal keys keep their build order, so the sort must be
// stable. In bytes kNFD comes before kNFC, since e is 0x65 and the composed letter starts with
// 0xC3; a tie broken by bytes would therefore put the deleted row first in the case with NFC
// added. Bytes alone would also put kNFD before /cafz.
TEST(DiffResultOrder, PathOrderIsStableAndNormalisationAware) {
    struct Case {
        const char* name;
        std::vector<std::string> added, deleted;
        std::vector<std::pair<std::string, Kind>> want;
    };
    std::vector<Case> cases{
        {"plain paths", {"/b", "/a/z", "/a"}, {}, {{"/a", Kind::added}, {"/a/z", Kind::added}, {"/b", Kind::added}}},
        // Equal after composition: the build order (added before deleted) stays.
        {"NFC added, NFD deleted", {kNFC}, {kNFD}, {{kNFC, Kind::added}, {kNFD, Kind::deleted}}},
        {"NFD added, NFC deleted", {kNFD}, {kNFC}, {{kNFD, Kind::added}, {kNFC, Kind::deleted}}},
        // Composed é (U+00E9) sorts after every ASCII letter, decomposed or not.
        {"accents after ASCII", {kNFD, "/cafz", kNFC + "s"}, {}, {{"/cafz", Kind::added}, {kNFD, Kind::added},
                                                                    {kNFC + "s", Kind::added}}},
        // Invalid UTF-8 still sorts, as its replacement character.
        {"undecodable", {"/\xFF", "/z", "/a"}, {}, {{"/a", Kind::added}, {"/z", Kind::added},
                                                   {"/\xFF", Kind::added}}},
    };
    for (const auto& c : cases) {
        SI::DiffOutput out;
        for (const auto& p : c.added) out.added.push_back(entry(p));
        for (const auto& p : c.deleted) out.deleted.push_back(entry(p));
        auto r = DiffResult::from(out, {}, "V", 1, 2);
        std::vector<std::pair<std::string, Kind>> got;
        for (const auto& row : r.rows) got.emplace_back(row.path, row.kind);
        EXPECT_EQ(got, c.want) << c.name;
    }
    // This equality is what leaves the two tied rows above to the build order.
    EXPECT_EQ(displaySortKey(kNFD), displaySortKey(kNFC));
}

TEST(DiffResultRow, IdentityIsByteExact) {
    DiffResult::Row a{kNFC, Kind::added, Type::file, std::nullopt, 1, std::nullopt, 2, std::nullopt};
    DiffResult::Row b = a;
    b.path = kNFD;
    EXPECT_NE(a, b);  // two different files on Linux
    std::unordered_set<DiffResult::Row> set{a, b, a};
    EXPECT_EQ(set.size(), 2u);
    DiffResult::Row c = a;
    c.oldSize = 0;
    EXPECT_NE(a, c);  // absent is not zero
    // Hashes may collide in general, but an absent oldSize and a zero one must at least hash apart
    // here, so presence has to enter the hash.
    EXPECT_NE(std::hash<DiffResult::Row>{}(a), std::hash<DiffResult::Row>{}(c));
}

namespace {

// Gathers the awkward values: a time before 1970, paths beyond ASCII, an xid of 2 to the power 63
// that a signed 64-bit integer cannot hold, and a total of 12 with 3 rows held. After sorting,
// /added is row 0, which later tests index directly.
DiffResult sample() {
    SI::DiffOutput out;
    out.added.push_back(entry("/added", SI::EntryType::file, 5, -50));
    out.moved.push_back({entry("/old/\xE2\x9C\x93", SI::EntryType::file, 7, 77),
                         entry("/new/\xF0\x9F\x98\x80", SI::EntryType::file, 8, 88)});
    out.replaced.push_back({entry("/r", SI::EntryType::file, 3, 33), entry("/r", SI::EntryType::other, 4, 44)});
    out.truncated = true;
    out.totalChangeCount = 12;
    return DiffResult::from(out, {entry("/a"), entry("/b", SI::EntryType::symlink, 9)},
                            "1B4E28BA-2FA1-11D2-883F-0016D3CCA427", 120, uint64_t(1) << 63);
}

void expectSame(const DiffResult& a, const DiffResult& b) {
    EXPECT_EQ(a.volumeUUID, b.volumeUUID);
    EXPECT_EQ(a.xidA, b.xidA);
    EXPECT_EQ(a.xidB, b.xidB);
    EXPECT_EQ(a.rows, b.rows);
    EXPECT_EQ(a.treeEntries, b.treeEntries);
    EXPECT_EQ(a.truncated, b.truncated);
    EXPECT_EQ(a.totalRowCount, b.totalRowCount);
}

}  // namespace

TEST(DiffResultJSON, AbsentFieldsAreLeftOutAndDefaultsApply) {
    auto original = sample();
    json j = json::parse(encodeDiffResultJSON(original));
    for (const char* key : {"volumeUUID", "xidA", "xidB", "rows", "treeEntries", "truncated", "totalRowCount"})
        EXPECT_TRUE(j.contains(key)) << key;
    const json& added = j["rows"][0];
    EXPECT_EQ(added["kind"], "added");
    // Absent values leave out the key instead of writing null, although the decoder takes null as
    // absent too, as newSize shows below.
    for (const char* key : {"oldSize", "oldMTimeNS", "oldPath"}) EXPECT_FALSE(added.contains(key)) << key;
    auto back = decodeDiffResultJSON(j.dump());
    ASSERT_TRUE(back.ok()) << back.error().description;
    expectSame(*back, original);

    json lean = j;
    lean.erase("truncated");
    // With the total null the decoder falls back to the number of rows, 3, and not to the 12 of
    // the sample.
    lean["totalRowCount"] = nullptr;
    lean["rows"][0]["newSize"] = nullptr;
    auto leanBack = decodeDiffResultJSON(lean.dump());
    ASSERT_TRUE(leanBack.ok());
    EXPECT_FALSE(leanBack->truncated);
    EXPECT_EQ(leanBack->totalRowCount, 3);
    EXPECT_FALSE(leanBack->rows[0].newSize.has_value());
}

// Each case damages a fresh copy of a good record in one place. A single bad row or tree entry
// must fail the whole decode and not be skipped.
TEST(DiffResultJSON, MalformedRecordsFailWhole) {
    json good = json::parse(encodeDiffResultJSON(sample()));
    struct Case { const char* name; std::function<void(json&)> damage; };
    std::vector<Case> cases{
        {"no treeEntries", [](json& j) { j.erase("treeEntries"); }},
        {"no rows", [](json& j) { j.erase("rows"); }},
        {"unknown kind", [](json& j) { j["rows"][1]["kind"] = "renamed"; }},
        {"unknown type", [](json& j) { j["treeEntries"][0]["type"] = "fifo"; }},
        {"row without path", [](json& j) { j["rows"][0].erase("path"); }},
        {"size as text", [](json& j) { j["rows"][0]["newSize"] = "5"; }},
        {"negative xid", [](json& j) { j["xidA"] = -1; }},
        {"tree entry without size", [](json& j) { j["treeEntries"][1].erase("size"); }},
        {"not JSON", [](json& j) { j = "{"; }},
    };
    for (const auto& c : cases) {
        json bad = good;
        c.damage(bad);
        // The last case holds a lone opening brace as a JSON string. Dumping it would add quotes
        // and give valid JSON, so the text is taken out as it stands.
        std::string text = bad.is_string() ? bad.get<std::string>() : bad.dump();
        EXPECT_FALSE(decodeDiffResultJSON(text).ok()) << c.name;
    }
}

// Answers are written row by row; clients read the bytes the tree wrote.
TEST(DiffResultJSON, TheTextIsTheTreesTextWrittenRowByRow) {
    // The last result hides the text of empty rows and treeEntries arrays inside a name and a
    // path, which would mislead a writer that looked for the places to fill by searching. Its \xFF
    // path would make dump() throw if the conversion to json did not replace that byte first.
    const DiffResult cases[] = {
        sample(),
        DiffResult("V", 1, 2, {}, {}, false, {}),
        DiffResult("V\"rows\":[]", 1, 2, {{"/bad\xFF", Kind::added, Type::file, {}, 1, {}, 2, {}}},
                   {{"/\"treeEntries\":[]", Type::directory, 0}}, false, {}),
    };
    for (const auto& result : cases) {
        EXPECT_EQ(encodeDiffResultJSON(result), json(result).dump());
        // The form that may stop writes the same text when it is not stopped.
        EXPECT_EQ(encodeDiffResultJSON(result, [] { return false; }), json(result).dump());
    }
}

// A large answer whose reader has gone is not written to its end.
TEST(DiffResultJSON, AStoppedTextIsNotWritten) {
    std::vector<DiffResult::Row> rows;
    for (int i = 0; i < 1000; ++i) rows.push_back({"/f" + std::to_string(i), Kind::added, Type::file, {}, 1, {}, 2, {}});
    const DiffResult result("V", 1, 2, std::move(rows), {}, false, {});
    int asked = 0;
    // The callback says go on at the first question and stop at the second. The answer is then no
    // value instead of half a text, and the count of 2 shows that the encoder does not ask again
    // after a stop.
    EXPECT_EQ(encodeDiffResultJSON(result, [&] { return ++asked > 1; }), std::nullopt);
    EXPECT_EQ(asked, 2);
}

// The loss is one way: the byte \xFF is written as U+FFFD, so the decoded path no longer names the
// original file.
TEST(DiffResultJSON, UndecodablePathsBecomeReplacementCharacters) {
    DiffResult r("V", 1, 2, {{"/bad\xFF", Kind::added, Type::file, {}, 1, {}, 2, {}}}, {}, false, {});
    auto back = decodeDiffResultJSON(encodeDiffResultJSON(r));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->rows[0].path, "/bad\xEF\xBF\xBD");
}

namespace {

// plist_t is a void pointer, so a unique_ptr of void needs this deleter. Freeing the root node
// frees its children as well.
struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};

// A missing or wrongly typed node gives a marker text, so the comparison fails readably instead of
// reading through null. libplist allocates the string and the caller must free it, after the copy
// is made.
std::string libString(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_STRING) return "<absent>";
    char* s = nullptr;
    plist_get_string_val(node, &s);
    std::string out(s);
    free(s);
    return out;
}

}  // namespace

TEST(DiffResultPlist, OurEncodingIsReadByLibplist) {
    auto original = sample();
    plist::StringSink sink;
    ASSERT_TRUE(encodeDiffResultPlist(original, sink).ok());
    plist_t raw = nullptr;
    plist_from_bin(sink.data.data(), static_cast<uint32_t>(sink.data.size()), &raw);
    // Takes ownership before the next check, which may return early. Nodes fetched from the root
    // are borrowed and must not be freed on their own.
    std::unique_ptr<void, PlistFree> root(raw);
    ASSERT_TRUE(root);
    EXPECT_EQ(libString(plist_dict_get_item(raw, "volumeUUID")), original.volumeUUID);
    uint64_t xidB = 0;
    plist_get_uint_val(plist_dict_get_item(raw, "xidB"), &xidB);
    EXPECT_EQ(xidB, original.xidB);
    plist_t rows = plist_dict_get_item(raw, "rows");
    ASSERT_EQ(plist_array_get_size(rows), original.rows.size());
    for (uint32_t i = 0; i < original.rows.size(); ++i) {
        plist_t row = plist_array_get_item(rows, i);
        EXPECT_EQ(libString(plist_dict_get_item(row, "path")), original.rows[i].path);
        EXPECT_EQ(libString(plist_dict_get_item(row, "kind")), rawValue(original.rows[i].kind));
        EXPECT_EQ(plist_dict_get_item(row, "oldPath") != nullptr, original.rows[i].oldPath.has_value());
        EXPECT_EQ(plist_dict_get_item(row, "oldSize") != nullptr, original.rows[i].oldSize.has_value());
    }
    uint64_t mtime = 0;
    plist_get_uint_val(plist_dict_get_item(plist_array_get_item(rows, 0), "newMTimeNS"), &mtime);
    // The unsigned getter returns the stored 64 bits, 2 to the power 64 less 50, and the cast
    // brings back -50.
    EXPECT_EQ(static_cast<int64_t>(mtime), -50);
    uint8_t truncated = 0;
    plist_get_bool_val(plist_dict_get_item(raw, "truncated"), &truncated);
    EXPECT_EQ(truncated, 1);
    EXPECT_EQ(plist_array_get_size(plist_dict_get_item(raw, "treeEntries")), 2u);

    auto back = decodeDiffResultPlist(sink.data);
    ASSERT_TRUE(back.ok()) << back.error().description;
    expectSame(*back, original);
}

// A tree read in place from combined entries decodes as the same tree held
// as entries; what the mask hides is left out, and the file is the same
// bytes as the held form.
TEST(DiffResultPlist, ATreeReadInPlaceDecodesAsTheHeldTree) {
    const std::vector<SI::Entry> combined = {entry("/"), entry("/a", SI::EntryType::directory, 0),
                                             entry("/a/b", SI::EntryType::symlink, 9), entry("/a/b c"),
                                             entry("/\xC3\xA9", SI::EntryType::other, 3)};
    const SI::SortedEntryList list(combined);
    // The mask runs parallel to combined, and an empty mask shows everything. The second case
    // hides /a and the last entry but keeps both children of /a, so hiding a folder does not hide
    // what is under it.
    struct Case {
        const char* name;
        std::vector<bool> shown;
    } cases[] = {{"all shown", {}}, {"some hidden", {true, false, true, true, false}},
                 {"none shown", {false, false, false, false, false}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rowsOnly = sample();
        rowsOnly.treeEntries.clear();
        plist::StringSink streamed;
        const DiffTreeSource source{list, c.shown};
        ASSERT_TRUE(encodeDiffResultPlist(rowsOnly, streamed, &source).ok());

        auto held = rowsOnly;
        for (size_t i = 0; i < combined.size(); ++i)
            if (c.shown.empty() || c.shown[i]) held.treeEntries.emplace_back(combined[i]);
        plist::StringSink whole;
        ASSERT_TRUE(encodeDiffResultPlist(held, whole).ok());
        EXPECT_EQ(streamed.data, whole.data);
        auto back = decodeDiffResultPlist(streamed.data);
        ASSERT_TRUE(back.ok()) << back.error().description;
        expectSame(*back, held);
    }
}

TEST(DiffResultPlist, LibplistEncodingIsReadByOurs) {
    // Row 7 may carry another kind: one bad row fails the whole record.
    auto build = [](const char* seventhKind) {
        // Only the root is owned here; each node set into a dict or appended to an array belongs
        // to that container from then on.
        std::unique_ptr<void, PlistFree> root(plist_new_dict());
        plist_t r = root.get();
        plist_dict_set_item(r, "volumeUUID", plist_new_string("1b4e28ba-2fa1-11d2-883f-0016d3cca427"));
        plist_dict_set_item(r, "xidA", plist_new_uint(120));
        plist_dict_set_item(r, "xidB", plist_new_uint(185));
        plist_t rows = plist_new_array();
        // Twenty rows are more than the 14 whose count fits in a binary plist array's marker byte,
        // so the decoder must also read a separate length.
        for (int i = 0; i < 20; ++i) {
            plist_t row = plist_new_dict();
            plist_dict_set_item(row, "path",
                                plist_new_string(("/d/\xC3\xA9l\xC3\xA8ve " + std::to_string(i)).c_str()));
            plist_dict_set_item(row, "kind", plist_new_string(i == 7 ? seventhKind : i % 2 ? "modified" : "moved"));
            plist_dict_set_item(row, "type", plist_new_string("file"));
            // The shift pushes sizes past 32 bits: row 3 has 3 times 2 to the power 33,
            // 25769803776.
            plist_dict_set_item(row, "newSize", plist_new_uint(uint64_t(i) << 33));
            if (i % 2 == 0) plist_dict_set_item(row, "oldPath", plist_new_string("/before"));
            plist_array_append_item(rows, row);
        }
        plist_dict_set_item(r, "rows", rows);
        plist_t tree = plist_new_array();
        plist_t e = plist_new_dict();
        plist_dict_set_item(e, "path", plist_new_string("/d"));
        plist_dict_set_item(e, "type", plist_new_string("directory"));
        plist_dict_set_item(e, "size", plist_new_uint(0));
        plist_array_append_item(tree, e);
        plist_dict_set_item(r, "treeEntries", tree);
        char* bin = nullptr;
        uint32_t length = 0;
        plist_to_bin(r, &bin, &length);
        std::string bytes(bin, length);
        plist_to_bin_free(bin);
        return bytes;
    };

    auto decoded = decodeDiffResultPlist(build("modified"));
    ASSERT_TRUE(decoded.ok()) << decoded.error().description;
    EXPECT_EQ(decoded->xidB, 185u);
    ASSERT_EQ(decoded->rows.size(), 20u);
    EXPECT_EQ(decoded->rows[3].path, "/d/\xC3\xA9l\xC3\xA8ve 3");
    EXPECT_EQ(decoded->rows[3].kind, Kind::modified);
    EXPECT_EQ(decoded->rows[3].newSize, int64_t(3) << 33);
    EXPECT_EQ(decoded->rows[4].oldPath, "/before");
    EXPECT_FALSE(decoded->rows[3].oldPath.has_value());
    EXPECT_FALSE(decoded->truncated);       // key missing
    EXPECT_EQ(decoded->totalRowCount, 20);  // key missing
    EXPECT_EQ(decoded->treeEntries, (std::vector<DiffResult::TreeEntry>{{"/d", Type::directory, 0}}));

    EXPECT_FALSE(decodeDiffResultPlist(build("renamed")).ok());
    // The header is right, but the text is too short to hold the 32-byte trailer.
    EXPECT_FALSE(decodeDiffResultPlist("bplist00 but not really").ok());
}
