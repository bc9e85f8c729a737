// The JSON form of a comparison result, as XPC replies carry it.
#include <stdexcept>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "shared/diff/DiffResult.hpp"
#include "shared/diff/DiffResultCoding.hpp"
#include "shared/safefs/Utf8Lossy.hpp"

namespace tr {
namespace {

using nlohmann::json;

// Linux names are bytes; JSON text must be UTF-8.
std::string text(const std::string& s) { return isValidUTF8(s) ? s : decodeUTF8Lossy(s); }

// Thrown by the helpers and from_json functions below. decodeDiffResultJSON catches it as a
// std::exception and turns it into an Error; anyone who calls get<DiffResult>() directly has to
// expect the throw.
struct DecodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void typeMismatch(const char* key) {
    throw DecodingError(std::string("wrong type for \"") + key + "\"");
}

const json& required(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) throw DecodingError(std::string("key \"") + key + "\" not found");
    return *it;
}

// An explicit null counts as absent here. required() hands a null back as found, and the type
// check that follows then refuses it.
const json* optional(const json& j, const char* key) {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
}

// nlohmann parses non-negative integers as unsigned, and is_number_integer() is true for those
// too, so the range test has to come before the get: 9223372036854775808 would otherwise turn
// negative instead of failing. A float such as 1.0 is refused.
int64_t asInt64(const json& v, const char* key) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) typeMismatch(key);
    if (!v.is_number_integer()) typeMismatch(key);
    return v.get<int64_t>();
}

// Accepts a signed value that isn't negative, as JSON built in code may hold. Without the sign
// test, -1 would come out as 18446744073709551615.
uint64_t asUInt64(const json& v, const char* key) {
    if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<int64_t>() < 0)) typeMismatch(key);
    return v.get<uint64_t>();
}

std::string asString(const json& v, const char* key) {
    if (!v.is_string()) typeMismatch(key);
    return v.get<std::string>();
}

}  // namespace

// dump() throws on invalid UTF-8 by default, hence text() around both paths. The price is that a
// name which isn't UTF-8 comes back from a round trip with different bytes.
void to_json(json& j, const DiffResult::Row& row) {
    j = json::object();
    j["path"] = text(row.path);
    j["kind"] = rawValue(row.kind);
    j["type"] = rawValue(row.type);
    if (row.oldSize) j["oldSize"] = *row.oldSize;
    if (row.newSize) j["newSize"] = *row.newSize;
    if (row.oldMTimeNS) j["oldMTimeNS"] = *row.oldMTimeNS;
    if (row.newMTimeNS) j["newMTimeNS"] = *row.newMTimeNS;
    if (row.oldPath) j["oldPath"] = text(*row.oldPath);
}

// Sets every field, clearing the optional ones whose key is absent or null, so a reused row keeps
// nothing old. Keys it doesn't know are ignored. A throw can leave the row half filled.
void from_json(const json& j, DiffResult::Row& row) {
    if (!j.is_object()) typeMismatch("row");
    row.path = asString(required(j, "path"), "path");
    auto kind = changeKindFromRaw(asString(required(j, "kind"), "kind"));
    if (!kind) throw DecodingError("unknown change kind");
    row.kind = *kind;
    auto type = entryTypeFromRaw(asString(required(j, "type"), "type"));
    if (!type) throw DecodingError("unknown entry type");
    row.type = *type;
    auto opt = [&](const char* key, std::optional<int64_t>& out) {
        const json* v = optional(j, key);
        out = v ? std::optional<int64_t>(asInt64(*v, key)) : std::nullopt;
    };
    opt("oldSize", row.oldSize);
    opt("newSize", row.newSize);
    opt("oldMTimeNS", row.oldMTimeNS);
    opt("newMTimeNS", row.newMTimeNS);
    const json* oldPath = optional(j, "oldPath");
    row.oldPath = oldPath ? std::optional<std::string>(asString(*oldPath, "oldPath")) : std::nullopt;
}

void to_json(json& j, const DiffResult::TreeEntry& entry) {
    // nlohmann makes an object, not an array, of a list whose items are all pairs that begin with
    // a string.
    j = json{{"path", text(entry.path)}, {"type", rawValue(entry.type)}, {"size", entry.size}};
}

void from_json(const json& j, DiffResult::TreeEntry& entry) {
    if (!j.is_object()) typeMismatch("treeEntry");
    entry.path = asString(required(j, "path"), "path");
    auto type = entryTypeFromRaw(asString(required(j, "type"), "type"));
    if (!type) throw DecodingError("unknown entry type");
    entry.type = *type;
    entry.size = asInt64(required(j, "size"), "size");
}

void to_json(json& j, const DiffResult& result) {
    j = json{{"volumeUUID", text(result.volumeUUID)},
             {"xidA", result.xidA},
             {"xidB", result.xidB},
             {"rows", result.rows},
             {"treeEntries", result.treeEntries},
             {"truncated", result.truncated},
             {"totalRowCount", result.totalRowCount}};
}

// Both arrays must be present, even if empty, and one bad row or entry fails the whole result.
// Only "truncated" and "totalRowCount" may be missing: three rows without a total give false and
// 3.
void from_json(const json& j, DiffResult& result) {
    if (!j.is_object()) typeMismatch("result");
    result.volumeUUID = asString(required(j, "volumeUUID"), "volumeUUID");
    result.xidA = asUInt64(required(j, "xidA"), "xidA");
    result.xidB = asUInt64(required(j, "xidB"), "xidB");
    const json& rows = required(j, "rows");
    const json& tree = required(j, "treeEntries");
    if (!rows.is_array()) typeMismatch("rows");
    if (!tree.is_array()) typeMismatch("treeEntries");
    result.rows = rows.get<std::vector<DiffResult::Row>>();
    result.treeEntries = tree.get<std::vector<DiffResult::TreeEntry>>();
    const json* truncated = optional(j, "truncated");
    if (truncated && !truncated->is_boolean()) typeMismatch("truncated");
    result.truncated = truncated ? truncated->get<bool>() : false;
    const json* total = optional(j, "totalRowCount");
    result.totalRowCount = total ? asInt64(*total, "totalRowCount") : static_cast<int64_t>(result.rows.size());
}

// The dereference holds because nullopt is returned only after `stop` has said true, and an empty
// function is never asked.
std::string encodeDiffResultJSON(const DiffResult& result) { return *encodeDiffResultJSON(result, {}); }

std::optional<std::string> encodeDiffResultJSON(const DiffResult& result, const std::function<bool()>& stop) {
    // Row by row into the text: a tree of every row held several times the
    // text's size while a large answer was encoded. The bytes are the
    // tree's: the same keys in the same order.
    json shell = result;
    // With both arrays empty the shell's text holds "[]" for each, and the items are spliced in
    // between the brackets.
    shell["rows"] = json::array();
    shell["treeEntries"] = json::array();
    const std::string around = shell.dump();
    const std::string_view rowsKey = "\"rows\":[", treeKey = "\"treeEntries\":[";
    // json keeps its keys sorted, so "rows" comes before "treeEntries" and treeAt - rowsAt can't
    // wrap. The text begins {"rows":[ and rowsAt is 9, just past the bracket. Quotes inside the
    // volume's name are escaped, so they can't match either key.
    const size_t rowsAt = around.find(rowsKey) + rowsKey.size();
    const size_t treeAt = around.find(treeKey) + treeKey.size();
    std::string out;
    out.reserve(around.size() + approximateDiffResultJSONBytes(result));
    constexpr size_t kItemsBetweenStops = 256;
    size_t written = 0;
    const auto appendEach = [&](const auto& items) {
        bool first = true;
        for (const auto& item : items) {
            // `written` runs on across both arrays: with 200 rows, the first question comes before
            // the 56th tree entry. A result of fewer than 256 items is written without asking.
            if (stop && ++written % kItemsBetweenStops == 0 && stop()) return false;
            if (!std::exchange(first, false)) out.push_back(',');
            out += json(item).dump();
        }
        return true;
    };
    // Three slices of the shell surround the items: up to the bracket that opens the rows, from
    // the one that closes them to the one that opens the tree, and the rest.
    out.append(around, 0, rowsAt);
    if (!appendEach(result.rows)) return std::nullopt;
    out.append(around, rowsAt, treeAt - rowsAt);
    if (!appendEach(result.treeEntries)) return std::nullopt;
    out.append(around, treeAt);
    return out;
}

// An estimate, not a limit: escaped characters make the text longer than the raw path sizes
// counted here. The encoder only reserves by it, so a low figure costs a reallocation.
size_t approximateDiffResultJSONBytes(const DiffResult& result) {
    // A row's keys and values besides its paths, a tree entry's besides its path.
    constexpr size_t kRowBytes = 128, kEntryBytes = 48;
    size_t bytes = 0;
    for (const auto& row : result.rows) bytes += kRowBytes + row.path.size() + (row.oldPath ? row.oldPath->size() : 0);
    for (const auto& entry : result.treeEntries) bytes += kEntryBytes + entry.path.size();
    return bytes;
}

Result<DiffResult> decodeDiffResultJSON(std::string_view text) {
    try {
        return json::parse(text).get<DiffResult>();
    } catch (const std::exception& e) {
        return Error{kDiffResultDecodingDomain, 4864, std::string("The data couldn't be read: ") + e.what()};
    }
}

}  // namespace tr
