// The binary property-list form of a comparison result, as artifact files
// hold it. Written and read without building a generic object tree.
#include <array>

#include "shared/diff/DiffResultCoding.hpp"
#include "shared/plist/BinaryPlistReader.hpp"
#include "shared/plist/BinaryPlistWriter.hpp"

namespace tr {
namespace {

using plist::BinaryPlistReader;
using plist::BinaryPlistWriter;
using Ref = uint64_t;

// Interned keys, kinds, types and the two Booleans.
constexpr uint64_t kConstantObjects = 16 + 5 + 4 + 2;

// Objects that belong to this row alone: its dictionary, its path and each optional value present.
// Keys, kind and type are interned and counted in kConstantObjects. A row with both sizes and both
// times comes to 6.
uint64_t rowObjects(const DiffResult::Row& row) {
    return 2 + row.oldSize.has_value() + row.newSize.has_value() + row.oldMTimeNS.has_value() +
           row.newMTimeNS.has_value() + row.oldPath.has_value();
}

// Every decoding failure goes through here, so all carry the same domain and code and differ only
// in the reason in brackets.
Error corrupt(const std::string& why) {
    return Error{kDiffResultDecodingDomain, 4864,
                 "The data couldn't be read because it isn't in the correct format. (" + why + ")"};
}

}  // namespace

// Works from the leaves up: a dictionary or array is made from the references of objects already
// written, so rows and tree entries come first and the root last. The writer needs its object
// bound before the first write, which is why the rows are gone through twice.
Status encodeDiffResultPlist(const DiffResult& result, plist::ByteSink& sink, const DiffTreeSource* tree) {
    // Counts the entries that `shown` hides as well, so the bound may be higher than the number of
    // objects written, but not lower.
    const uint64_t treeBound = result.treeEntries.size() + (tree ? tree->entries.size() : 0);
    // The 7 are the root, the two arrays, the volume string, both xids and the total; "truncated"
    // is one of the interned Booleans. Each tree entry adds a dictionary, a path and a size. One
    // row with two sizes and no tree gives 27 + 7 + 0 + 4 = 38. A new field or key has to be added
    // to these counts.
    uint64_t bound = kConstantObjects + 7 + 3 * treeBound;
    for (const auto& row : result.rows) bound += rowObjects(row);
    BinaryPlistWriter w(sink, bound);

    std::vector<Ref> rowRefs;
    rowRefs.reserve(result.rows.size());
    // Eight is the most a row can fill: path, kind and type, plus five optional values. Both
    // arrays are reused, and only the first n slots belong to the current row.
    std::array<Ref, 8> keys{}, values{};
    for (const auto& row : result.rows) {
        // A sink that takes no more ends the work, not only the writing.
        if (w.failed()) return w.finish(0);
        size_t n = 0;
        auto add = [&](const char* key, Ref value) {
            keys[n] = w.uniqueString(key);
            values[n] = value;
            ++n;
        };
        add("path", w.string(row.path));
        add("kind", w.uniqueString(rawValue(row.kind)));
        add("type", w.uniqueString(rawValue(row.type)));
        if (row.oldSize) add("oldSize", w.integer(*row.oldSize));
        if (row.newSize) add("newSize", w.integer(*row.newSize));
        if (row.oldMTimeNS) add("oldMTimeNS", w.integer(*row.oldMTimeNS));
        if (row.newMTimeNS) add("newMTimeNS", w.integer(*row.newMTimeNS));
        if (row.oldPath) add("oldPath", w.string(*row.oldPath));
        rowRefs.push_back(w.dictionary(std::span(keys.data(), n), std::span(values.data(), n)));
    }
    Ref rows = w.array(rowRefs);
    rowRefs = {};

    // A tree can hold millions of entries: its keys and types are looked up
    // once, not per entry.
    std::vector<Ref> treeRefs;
    treeRefs.reserve(treeBound);
    std::array<Ref, 3> treeKeys{};
    std::array<Ref, 4> typeRefs{};
    std::array<bool, 4> typeWritten{};
    auto addTreeEntry = [&](std::string_view path, DiffResult::EntryType type, int64_t size) {
        // Each call adds one reference, so the list is empty only on the first call and the keys
        // are looked up just then.
        if (treeRefs.empty()) treeKeys = {w.uniqueString("path"), w.uniqueString("type"), w.uniqueString("size")};
        // The enum's value is the index, from file at 0 to other at 3. A fifth entry type needs
        // longer arrays here and a higher kConstantObjects.
        const auto t = static_cast<size_t>(type);
        if (!typeWritten[t]) {
            typeRefs[t] = w.uniqueString(rawValue(type));
            typeWritten[t] = true;
        }
        std::array<Ref, 3> v{w.string(path), typeRefs[t], w.integer(size)};
        treeRefs.push_back(w.dictionary(treeKeys, v));
    };
    for (const auto& entry : result.treeEntries) {
        if (w.failed()) return w.finish(0);
        addTreeEntry(entry.path, entry.type, entry.size);
    }
    if (tree) {
        // `at` must advance for hidden entries too, because `shown` runs parallel to `entries`
        // and, unless empty, must be as long. With true, false, true, the entries at 0 and 2 are
        // written.
        size_t at = 0;
        tree->entries.forEach([&](const SnapshotIndex::Entry& e) {
            // The callback returns nothing with which to end the walk, so after a failure it
            // merely skips the remaining entries; the check below then ends the encoding.
            if (!w.failed() && (tree->shown.empty() || tree->shown[at])) addTreeEntry(e.path, entryType(e.type), e.size);
            ++at;
        });
        // The 0 stands in for a root that was never built; finish is called here for its Status.
        if (w.failed()) return w.finish(0);
    }
    Ref treeArray = w.array(treeRefs);
    treeRefs = {};

    std::array<Ref, 7> topKeys{w.uniqueString("volumeUUID"), w.uniqueString("xidA"),
                               w.uniqueString("xidB"),       w.uniqueString("rows"),
                               w.uniqueString("treeEntries"), w.uniqueString("truncated"),
                               w.uniqueString("totalRowCount")};
    // Paired with topKeys by position, so both lists must change together. The xids use the full
    // unsigned range, as the decoder reads them; the total is signed.
    std::array<Ref, 7> topValues{w.string(result.volumeUUID),
                                 w.unsignedInteger(result.xidA),
                                 w.unsignedInteger(result.xidB),
                                 rows,
                                 treeArray,
                                 w.boolean(result.truncated),
                                 w.integer(result.totalRowCount)};
    return w.finish(w.dictionary(topKeys, topValues));
}

namespace {

// Field names of a row, and a memo of the key and value objects already
// seen: encoders write each key, kind and type once and refer to it from
// every row, so a row is decoded without comparing strings.
enum class RowKey : int8_t { unknown, path, kind, type, oldSize, newSize, oldMTimeNS, newMTimeNS, oldPath };

// Serves one decode: the memos are keyed by object reference, which means something only within
// the reader `r`, and that reader must outlive this object. They are mutable so that the const
// methods can fill them.
struct Decoder {
    const BinaryPlistReader& r;
    mutable std::vector<std::pair<Ref, RowKey>> keyMemo;
    mutable std::vector<std::pair<Ref, int>> kindMemo, typeMemo;

    // Lets a null value stand for a missing one. A reference whose kind can't be read doesn't
    // count as absent and is left to the typed read that follows.
    bool isAbsent(Ref ref) const {
        auto k = r.kind(ref);
        return k && *k == BinaryPlistReader::Kind::null;
    }

    Result<std::string> text(Ref ref, const char* key) const {
        auto s = r.string(ref);
        if (!s) return corrupt(std::string("\"") + key + "\" is not a string");
        return s;
    }

    Result<int64_t> int64(Ref ref, const char* key) const {
        auto v = r.integer(ref);
        if (!v) return corrupt(std::string("\"") + key + "\" is not a 64-bit integer");
        return v;
    }

    // A key that isn't a string, or isn't in the table, gives `unknown`, which row() passes over,
    // so extra keys don't make a file unreadable. That answer is remembered as well.
    RowKey rowKey(Ref ref) const {
        for (const auto& [known, key] : keyMemo)
            if (known == ref) return key;
        RowKey key = RowKey::unknown;
        auto s = r.string(ref);
        if (s) {
            static constexpr std::pair<const char*, RowKey> names[] = {
                {"path", RowKey::path},       {"kind", RowKey::kind},          {"type", RowKey::type},
                {"oldSize", RowKey::oldSize}, {"newSize", RowKey::newSize},    {"oldMTimeNS", RowKey::oldMTimeNS},
                {"newMTimeNS", RowKey::newMTimeNS}, {"oldPath", RowKey::oldPath}};
            for (const auto& [name, k] : names)
                if (*s == name) key = k;
        }
        // The memo is searched from the front, so its size is capped to keep the search short when
        // a file repeats its keys as separate objects. Past 64 the string is read again each time,
        // with the same answer.
        if (keyMemo.size() < 64) keyMemo.emplace_back(ref, key);
        return key;
    }

    // A raw-value string mapped through `parse`, memoised by object.
    template <class T, class Parse>
    Result<T> memoised(Ref ref, std::vector<std::pair<Ref, int>>& memo, Parse parse, const char* what) const {
        // Values are kept as plain ints, so kinds and types need separate memos: 1 is `deleted` in
        // one and `directory` in the other. Failures aren't stored, since the first one ends the
        // decoding.
        for (const auto& [known, value] : memo)
            if (known == ref) return static_cast<T>(value);
        auto s = text(ref, what);
        if (!s) return s.takeError();
        auto v = parse(*s);
        if (!v) return corrupt(std::string("unknown ") + what + " \"" + *s + "\"");
        if (memo.size() < 64) memo.emplace_back(ref, static_cast<int>(*v));
        return *v;
    }

    // Rows and tree entries share typeMemo, so a type object met in a row needs no second parse in
    // the tree.
    Result<DiffResult::EntryType> type(Ref ref) const {
        return memoised<DiffResult::EntryType>(ref, typeMemo, entryTypeFromRaw, "entry type");
    }

    // Takes the pairs in whatever order the file has them. The flags are needed because a fresh
    // Row already holds a valid kind and type, so a missing key would otherwise pass for an added
    // file. If a key is repeated, the later value that isn't null wins.
    Result<DiffResult::Row> row(Ref ref) const {
        auto dict = r.dictionary(ref);
        if (!dict) return corrupt("a row is not a dictionary");
        DiffResult::Row row;
        bool havePath = false, haveKind = false, haveType = false;
        for (uint64_t i = 0; i < dict->count; ++i) {
            Ref value = r.value(*dict, i);
            auto optionalInt = [&](const char* name, std::optional<int64_t>& out) -> Status {
                if (isAbsent(value)) return {};
                auto v = int64(value, name);
                if (!v) return v.takeError();
                out = *v;
                return {};
            };
            Status s;
            switch (rowKey(r.element(*dict, i))) {
            case RowKey::path: {
                auto v = text(value, "path");
                if (!v) return v.takeError();
                row.path = std::move(*v);
                havePath = true;
                break;
            }
            case RowKey::kind: {
                auto k = memoised<DiffResult::ChangeKind>(value, kindMemo, changeKindFromRaw, "change kind");
                if (!k) return k.takeError();
                row.kind = *k;
                haveKind = true;
                break;
            }
            case RowKey::type: {
                auto t = type(value);
                if (!t) return t.takeError();
                row.type = *t;
                haveType = true;
                break;
            }
            case RowKey::oldSize: s = optionalInt("oldSize", row.oldSize); break;
            case RowKey::newSize: s = optionalInt("newSize", row.newSize); break;
            case RowKey::oldMTimeNS: s = optionalInt("oldMTimeNS", row.oldMTimeNS); break;
            case RowKey::newMTimeNS: s = optionalInt("newMTimeNS", row.newMTimeNS); break;
            case RowKey::oldPath:
                if (!isAbsent(value)) {
                    auto v = text(value, "oldPath");
                    if (!v) return v.takeError();
                    row.oldPath = std::move(*v);
                }
                break;
            case RowKey::unknown: break;
            }
            // Only the four integer cases set `s`; the others return their errors themselves, and
            // for them it keeps its default, which is success.
            if (!s) return s.takeError();
        }
        if (!havePath || !haveKind || !haveType) return corrupt("a row lacks \"path\", \"kind\" or \"type\"");
        return row;
    }

    // All three keys are required and null isn't treated as absent, unlike a row's sizes, which
    // may be missing. The keys are looked up by name, so their order doesn't matter.
    Result<DiffResult::TreeEntry> treeEntry(Ref ref) const {
        auto dict = r.dictionary(ref);
        if (!dict) return corrupt("a tree entry is not a dictionary");
        auto path = r.lookup(*dict, "path"), typeRef = r.lookup(*dict, "type"), size = r.lookup(*dict, "size");
        if (!path || !typeRef || !size) return corrupt("a tree entry lacks \"path\", \"type\" or \"size\"");
        auto p = text(*path, "path");
        if (!p) return p.takeError();
        auto t = type(*typeRef);
        if (!t) return t.takeError();
        auto n = int64(*size, "size");
        if (!n) return n.takeError();
        return DiffResult::TreeEntry(std::move(*p), *t, *n);
    }
};

}  // namespace

// Checks the top-level values before decoding any row, then rows, then tree entries. The first
// error is returned in place of the result, so a caller never gets a partial one.
Result<DiffResult> decodeDiffResultPlist(std::string_view bytes) {
    auto reader = BinaryPlistReader::open(bytes);
    if (!reader) return corrupt(reader.error().description);
    const BinaryPlistReader& r = *reader;
    Decoder d{r};
    auto top = r.dictionary(r.top());
    if (!top) return corrupt("the root is not a dictionary");

    // For a required key, null is reported as not found, the same as a missing key.
    auto need = [&](const char* key) -> Result<Ref> {
        auto ref = r.lookup(*top, key);
        if (!ref || d.isAbsent(*ref)) return corrupt(std::string("key \"") + key + "\" not found");
        return *ref;
    };
    DiffResult result;
    auto volume = need("volumeUUID");
    if (!volume) return volume.takeError();
    auto volumeText = d.text(*volume, "volumeUUID");
    if (!volumeText) return volumeText.takeError();
    result.volumeUUID = std::move(*volumeText);
    for (auto [key, out] : {std::pair{"xidA", &result.xidA}, std::pair{"xidB", &result.xidB}}) {
        auto ref = need(key);
        if (!ref) return ref.takeError();
        auto v = r.unsignedInteger(*ref);
        if (!v) return corrupt(std::string("\"") + key + "\" is not an unsigned 64-bit integer");
        *out = *v;
    }
    // "treeEntries" is required even in a file that carries rows only; the encoder writes an empty
    // array then.
    auto rowsRef = need("rows");
    if (!rowsRef) return rowsRef.takeError();
    auto treeRef = need("treeEntries");
    if (!treeRef) return treeRef.takeError();
    auto rows = r.array(*rowsRef);
    if (!rows) return corrupt("\"rows\" is not an array");
    auto tree = r.array(*treeRef);
    if (!tree) return corrupt("\"treeEntries\" is not an array");

    result.rows.reserve(rows->count);
    for (uint64_t i = 0; i < rows->count; ++i) {
        auto row = d.row(r.element(*rows, i));
        if (!row) return row.takeError();
        result.rows.push_back(std::move(*row));
    }
    result.treeEntries.reserve(tree->count);
    for (uint64_t i = 0; i < tree->count; ++i) {
        auto entry = d.treeEntry(r.element(*tree, i));
        if (!entry) return entry.takeError();
        result.treeEntries.push_back(std::move(*entry));
    }
    // Absent or null leaves the default, false; a value of another type is an error, as in the
    // JSON form.
    auto truncated = r.lookup(*top, "truncated");
    if (truncated && !d.isAbsent(*truncated)) {
        auto b = r.boolean(*truncated);
        if (!b) return corrupt("\"truncated\" is not a Boolean");
        result.truncated = *b;
    }
    auto total = r.lookup(*top, "totalRowCount");
    if (total && !d.isAbsent(*total)) {
        auto n = d.int64(*total, "totalRowCount");
        if (!n) return n.takeError();
        result.totalRowCount = *n;
    } else {
        // Without a written total the rows read are counted, so five rows give 5. A written total
        // is taken as it stands and isn't compared with the rows.
        result.totalRowCount = static_cast<int64_t>(result.rows.size());
    }
    return result;
}

}  // namespace tr
