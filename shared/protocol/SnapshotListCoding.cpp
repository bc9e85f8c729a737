// A snapshot list is the largest reply there is (thousands of records on a
// volume with hourly snapshots), so it is written and read straight as text
// instead of through a whole document. The bytes and the rules are the
// records' own (RecordJson.hpp): null reads as absent, a later duplicate key
// wins, unknown keys are skipped whatever they hold, and a wrong type fails
// the whole list.
#include <algorithm>
#include <charconv>
#include <optional>

#include "shared/protocol/SnapshotRecords.hpp"

namespace tr::protocol {

namespace {

// The members a record may carry, plus unknown for every other name. The depth checks treat
// unknown apart: only its value may be an object or array.
enum class Key { name, xid, createdAt, reclaimSizeBytes, sizeGeneration, isProtected, isAutoProtected, displayName,
                 isIndexed, tag, unknown };

// Matches the exact spelling, case included, so "Name" gives Key::unknown and its value is
// skipped. A member added to SnapshotRecord needs an entry here, a Key, a PartialRecord field and
// a case in scalar, or the list reader drops it silently.
Key keyOf(std::string_view k) {
    static constexpr std::pair<std::string_view, Key> keys[] = {
        {"name", Key::name},
        {"xid", Key::xid},
        {"createdAt", Key::createdAt},
        {"reclaimSizeBytes", Key::reclaimSizeBytes},
        {"sizeGeneration", Key::sizeGeneration},
        {"isProtected", Key::isProtected},
        {"isAutoProtected", Key::isAutoProtected},
        {"displayName", Key::displayName},
        {"isIndexed", Key::isIndexed},
        {"tag", Key::tag},
    };
    for (const auto& [text, key] : keys)
        if (text == k) return key;
    return Key::unknown;
}

// One record's members as read so far; absent until a non-null value.
struct PartialRecord {
    std::optional<std::string> name;
    std::optional<uint64_t> xid;
    std::optional<double> createdAt;
    std::optional<uint64_t> reclaimSizeBytes;
    std::optional<uint64_t> sizeGeneration;
    std::optional<bool> isProtected;
    std::optional<bool> isAutoProtected;
    std::optional<std::string> displayName;
    std::optional<bool> isIndexed;
    std::optional<std::string> tag;
};

// Receives the parser's events in text order and builds records one at a time. A value event
// stores its payload in a member and calls scalar, which checks the kind against key_ and fills
// record_; end_object turns record_ into a finished SnapshotRecord. A callback that returns false
// stops the parse, so the first fault ends the reading with its reason in failure. One reader
// serves one parse, since nothing resets depth_ or records.
class SnapshotListReader final : public nlohmann::json_sax<Json> {
public:
    std::vector<SnapshotRecord> records;
    std::string failure;

    bool null() override { return scalar(Value::null); }
    bool boolean(bool v) override {
        boolValue_ = v;
        return scalar(Value::boolean);
    }
    bool number_integer(number_integer_t v) override {
        // The parser gives signed integers to negative numbers only.
        doubleValue_ = static_cast<double>(v);
        return scalar(Value::negative);
    }
    bool number_unsigned(number_unsigned_t v) override {
        // Both forms are kept because the key decides which is used: an xid needs all 64 bits
        // exactly, while createdAt written as 7 is taken as the double 7.0.
        unsignedValue_ = v;
        doubleValue_ = static_cast<double>(v);
        return scalar(Value::unsignedInteger);
    }
    bool number_float(number_float_t v, const string_t&) override {
        doubleValue_ = v;
        return scalar(Value::floating);
    }
    bool string(string_t& v) override {
        // Only the address is kept, and it is good only for this call. The scalar call below uses
        // it at once, and text moves the content out instead of copying it.
        stringValue_ = &v;
        return scalar(Value::text);
    }
    bool binary(binary_t&) override { return scalar(Value::other); }

    bool start_object(std::size_t) override {
        if (depth_ == 1) {
            // Starts each record empty, so a member left out here cannot inherit the value of the
            // record before it.
            record_ = PartialRecord{};
        } else if (depth_ == 0) {
            return fail("expected an array");
        } else if (depth_ == 2 && key_ != Key::unknown) {
            return fail("expected a scalar for a snapshot's member");
        }
        ++depth_;
        return true;
    }
    bool key(string_t& k) override {
        // Keys deeper down are ignored so that key_ stays unknown through a skipped value. In
        // {"extra":{"name":5}} the inner name is met at depth 3, and its 5 neither reaches record_
        // nor fails as a non-string.
        if (depth_ == 2) key_ = keyOf(k);
        return true;
    }
    bool end_object() override {
        --depth_;
        // Back at depth 1 means a record has closed. An object inside an unknown member goes from
        // 3 to 2 and finishes nothing.
        if (depth_ == 1) return finishRecord();
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 1) return fail("expected an object");
        if (depth_ == 2 && key_ != Key::unknown) return fail("expected a scalar for a snapshot's member");
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        // A reason already set is more exact than this one and is kept.
        if (failure.empty()) failure = "not valid JSON";
        return false;
    }

private:
    enum class Value { null, boolean, negative, unsignedInteger, floating, text, other };

    bool fail(std::string why) {
        failure = std::move(why);
        return false;
    }

    // Common end of all value events. The depth is checked before key_, because key_ means
    // something only inside a record.
    bool scalar(Value kind) {
        if (depth_ == 0) return fail("expected an array");
        if (depth_ == 1) return fail("expected an object");
        if (depth_ > 2) return true;  // inside an unknown member
        switch (key_) {
            case Key::name: return text(kind, record_.name);
            case Key::displayName: return text(kind, record_.displayName);
            case Key::tag: return text(kind, record_.tag);
            case Key::xid: return unsignedInteger(kind, record_.xid);
            case Key::reclaimSizeBytes: return unsignedInteger(kind, record_.reclaimSizeBytes);
            case Key::sizeGeneration: return unsignedInteger(kind, record_.sizeGeneration);
            case Key::isProtected: return flag(kind, record_.isProtected);
            case Key::isAutoProtected: return flag(kind, record_.isAutoProtected);
            case Key::isIndexed: return flag(kind, record_.isIndexed);
            case Key::createdAt:
                // A null clears what an earlier duplicate stored: {"createdAt":5,"createdAt":null}
                // ends without a date, and finishRecord then refuses the record.
                if (kind == Value::null) return record_.createdAt.reset(), true;
                if (kind != Value::negative && kind != Value::unsignedInteger && kind != Value::floating)
                    return fail("expected a date (seconds since 2001)");
                record_.createdAt = doubleValue_;
                return true;
            case Key::unknown: return true;
        }
        return true;
    }

    bool text(Value kind, std::optional<std::string>& into) {
        if (kind == Value::null) return into.reset(), true;
        if (kind != Value::text) return fail("expected a string");
        into = std::move(*stringValue_);
        return true;
    }
    bool unsignedInteger(Value kind, std::optional<uint64_t>& into) {
        if (kind == Value::null) return into.reset(), true;
        // The parser's kind decides, not the numeric value: 5 passes, while -5 and 5.0 fail. An
        // integer above 18446744073709551615 arrives as floating and fails too, so nothing is
        // rounded or wrapped.
        if (kind != Value::unsignedInteger) return fail("expected an unsigned 64-bit integer");
        into = unsignedValue_;
        return true;
    }
    bool flag(Value kind, std::optional<bool>& into) {
        if (kind == Value::null) return into.reset(), true;
        if (kind != Value::boolean) return fail("expected a Boolean");
        into = boolValue_;
        return true;
    }

    // Checks the required members in a fixed order, so a record lacking both name and xid reports
    // name. A null counts as missing. The other members fall back to 0 or false, or stay absent.
    bool finishRecord() {
        auto& r = record_;
        if (!r.name) return fail("key 'name' not found");
        if (!r.xid) return fail("key 'xid' not found");
        if (!r.createdAt) return fail("key 'createdAt' not found");
        // Filled by position in the order of SnapshotRecord's fields. Swapping the two
        // neighbouring flags would still compile and exchange their meaning.
        records.push_back(SnapshotRecord{std::move(*r.name), *r.xid, Date{*r.createdAt}, r.reclaimSizeBytes,
                                         r.sizeGeneration.value_or(0), r.isProtected.value_or(false),
                                         r.isAutoProtected.value_or(false), std::move(r.displayName),
                                         r.isIndexed.value_or(false), std::move(r.tag)});
        return true;
    }

    // Open containers: 0 outside the list, 1 in the list, 2 in a record, 3 or more inside an
    // unknown member's value.
    int depth_ = 0;
    Key key_ = Key::unknown;
    PartialRecord record_;
    bool boolValue_ = false;
    uint64_t unsignedValue_ = 0;
    double doubleValue_ = 0;
    string_t* stringValue_ = nullptr;
};

}  // namespace

using text::appendMember;
using text::appendString;
using text::appendUnsigned;

// Writes members in the same order as to_json for SnapshotRecord, which the promise of equal bytes
// depends on. An empty list gives "[]".
std::string encodeSnapshotList(const std::vector<SnapshotRecord>& records) {
    std::string out;
    // An estimate that saves regrowth, not a limit: 1000 records reserve 220064 bytes, and longer
    // names simply grow the string.
    out.reserve(64 + records.size() * 220);
    out += '[';
    for (const auto& r : records) {
        // Only the first element has the address of data(), so a comma goes before every record
        // but the first.
        if (&r != records.data()) out += ',';
        out += "{\"name\":";
        appendString(out, r.name);
        appendMember(out, "xid");
        appendUnsigned(out, r.xid);
        appendMember(out, "createdAt");
        out += Json(r.createdAt.sinceReferenceDate).dump();  // the library's own shortest form
        // An absent value leaves its key out instead of writing null; the reader takes both the
        // same way.
        if (r.reclaimSizeBytes) {
            appendMember(out, "reclaimSizeBytes");
            appendUnsigned(out, *r.reclaimSizeBytes);
        }
        appendMember(out, "sizeGeneration");
        appendUnsigned(out, r.sizeGeneration);
        appendMember(out, "isProtected");
        out += r.isProtected ? "true" : "false";
        appendMember(out, "isAutoProtected");
        out += r.isAutoProtected ? "true" : "false";
        if (r.displayName) {
            appendMember(out, "displayName");
            appendString(out, *r.displayName);
        }
        appendMember(out, "isIndexed");
        out += r.isIndexed ? "true" : "false";
        if (r.tag) {
            appendMember(out, "tag");
            appendString(out, *r.tag);
        }
        out += '}';
    }
    out += ']';
    return out;
}

template <>
Result<std::vector<SnapshotRecord>> decodeJSON<std::vector<SnapshotRecord>>(std::string_view text) {
    SnapshotListReader reader;
    // A text of 100000 bytes reserves room for 500 records; a wrong guess costs only memory or
    // regrowth.
    reader.records.reserve(text.size() / 200);  // about the size of one record
    // Text after the closing bracket also fails here, and the records gathered by then are
    // dropped: a caller gets the whole list or an error, never a part.
    if (!Json::sax_parse(text, &reader)) return decodeError(reader.failure.empty() ? "not valid JSON" : reader.failure);
    return std::move(reader.records);
}

}  // namespace tr::protocol
