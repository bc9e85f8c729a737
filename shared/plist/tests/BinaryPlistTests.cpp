/*
 * Checks the property-list writer and reader against libplist and against damaged bytes. One test
 * encodes with the writer and decodes with libplist and another goes the opposite way, so a
 * mistake shared by both of our sides cannot cancel out. The same text and number tables feed both
 * directions. The damage test truncates and overwrites a good list, then has walk read whatever
 * still opens, and the last test writes more objects than it announced.
 */
#include <plist/plist.h>

#include <cmath>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "shared/plist/BinaryPlistReader.hpp"
#include "shared/plist/BinaryPlistWriter.hpp"

using namespace tr::plist;

namespace {

// plist_t is a plain void pointer, hence the unique_ptr of void. Freeing a root frees its whole
// tree, so only roots belong in a PlistPtr; nodes fetched from a tree are borrowed.
struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

PlistPtr parseWithLibplist(const std::string& bytes) {
    // Stays null when libplist cannot parse the bytes, which the caller's assertion on the root
    // then reports.
    plist_t root = nullptr;
    plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    return PlistPtr(root);
}

std::string toBinWithLibplist(plist_t root) {
    char* out = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &out, &length);
    // Copied by length, since the binary form contains zero bytes. The buffer is libplist's own
    // and goes back through its matching call.
    std::string bytes(out, length);
    plist_to_bin_free(out);
    return bytes;
}

std::string libString(plist_t node) {
    // The marker text equals none of kTexts, so a missing or wrongly typed node shows up as a
    // failed comparison instead of a crash.
    if (!node || plist_get_node_type(node) != PLIST_STRING) return "<not a string>";
    char* s = nullptr;
    plist_get_string_val(node, &s);
    std::string out(s);
    free(s);
    return out;
}

uint64_t libUInt(plist_t node) {
    uint64_t v = 0;
    plist_get_uint_val(node, &v);
    return v;
}

// Texts that cover ASCII, the extended count (15 and more), two-byte,
// three-byte and four-byte UTF-8 (a surrogate pair in UTF-16).
const std::vector<std::string> kTexts{
    "", "a", "exactly-15-char", "a somewhat longer ASCII string that needs an extended count",
    "caf\xC3\xA9", "Cafe\xCC\x81 decomposed", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "smile \xF0\x9F\x98\x80 end"};
// Neighbours sit on both sides of each width change: 255 and 256 for one and two bytes, 65535 and
// 65536 for two and four, then four to eight, and INT64_MAX and its successor for eight to
// sixteen.
const std::vector<uint64_t> kUnsigned{0, 1, 255, 256, 65535, 65536, 0xFFFFFFFFull, 0x100000000ull,
                                      uint64_t(INT64_MAX), uint64_t(INT64_MAX) + 1, UINT64_MAX};
// The negatives take the eight-byte form, while 42 passes through integer into the unsigned path
// and takes one byte.
const std::vector<int64_t> kSigned{-1, -256, INT64_MIN, 42};

}  // namespace

TEST(BinaryPlist, OurWriterIsReadByLibplist) {
    StringSink sink;
    // The bound of 1000 makes references two bytes wide, although only 41 objects are written.
    BinaryPlistWriter w(sink, 1000);
    std::vector<BinaryPlistWriter::Ref> texts, unsignedRefs, signedRefs, many;
    for (const auto& t : kTexts) texts.push_back(w.string(t));
    for (auto v : kUnsigned) unsignedRefs.push_back(w.unsignedInteger(v));
    for (auto v : kSigned) signedRefs.push_back(w.integer(v));
    // The forty calls produce one string object, so the array built from them repeats a single
    // reference forty times.
    for (int i = 0; i < 40; ++i) many.push_back(w.uniqueString("same"));
    std::vector<BinaryPlistWriter::Ref> keys{w.uniqueString("texts"), w.uniqueString("unsigned"),
                                             w.uniqueString("signed"), w.uniqueString("many"),
                                             w.uniqueString("yes"), w.uniqueString("no"),
                                             w.uniqueString("real"), w.uniqueString("data")};
    std::vector<BinaryPlistWriter::Ref> values{w.array(texts), w.array(unsignedRefs), w.array(signedRefs),
                                               w.array(many), w.boolean(true), w.boolean(false),
                                               w.real(2.5), w.data(std::string("\x00\x01\xFF", 3))};
    // The list is far smaller than the flush threshold, so the sink receives nothing before
    // finish.
    ASSERT_TRUE(w.finish(w.dictionary(keys, values)).ok());

    auto root = parseWithLibplist(sink.data);
    ASSERT_TRUE(root);
    ASSERT_EQ(plist_get_node_type(root.get()), PLIST_DICT);
    plist_t texts2 = plist_dict_get_item(root.get(), "texts");
    ASSERT_EQ(plist_array_get_size(texts2), kTexts.size());
    // The comparison is byte for byte, so the decomposed accent has to come back as two code
    // points, not merged into one.
    for (uint32_t i = 0; i < kTexts.size(); ++i) EXPECT_EQ(libString(plist_array_get_item(texts2, i)), kTexts[i]);
    plist_t unsigned2 = plist_dict_get_item(root.get(), "unsigned");
    for (uint32_t i = 0; i < kUnsigned.size(); ++i)
        EXPECT_EQ(libUInt(plist_array_get_item(unsigned2, i)), kUnsigned[i]) << i;
    // libUInt hands back the raw 64 bits, so the cast restores the sign: all bits set becomes -1.
    plist_t signed2 = plist_dict_get_item(root.get(), "signed");
    for (uint32_t i = 0; i < kSigned.size(); ++i)
        EXPECT_EQ(static_cast<int64_t>(libUInt(plist_array_get_item(signed2, i))), kSigned[i]) << i;
    EXPECT_EQ(plist_array_get_size(plist_dict_get_item(root.get(), "many")), 40u);
    // Each starts at the opposite of its expected value, so a getter that stores nothing fails the
    // test.
    uint8_t yes = 0, no = 1;
    plist_get_bool_val(plist_dict_get_item(root.get(), "yes"), &yes);
    plist_get_bool_val(plist_dict_get_item(root.get(), "no"), &no);
    EXPECT_EQ(yes, 1);
    EXPECT_EQ(no, 0);
    double real = 0;
    plist_get_real_val(plist_dict_get_item(root.get(), "real"), &real);
    EXPECT_EQ(real, 2.5);
}

TEST(BinaryPlist, LibplistOutputIsReadByOurReader) {
    // Adding a node to a container hands it over, so only the root is freed and texts, numbers and
    // big need no owner.
    PlistPtr root(plist_new_dict());
    plist_t texts = plist_new_array();
    for (const auto& t : kTexts) plist_array_append_item(texts, plist_new_string(t.c_str()));
    plist_dict_set_item(root.get(), "texts", texts);
    // This libplist writes values above INT64_MAX in eight bytes, which the
    // format defines as signed; only the values it can express are used.
    std::vector<uint64_t> expressible;
    for (auto v : kUnsigned)
        if (v <= uint64_t(INT64_MAX)) expressible.push_back(v);
    plist_t numbers = plist_new_array();
    for (auto v : expressible) plist_array_append_item(numbers, plist_new_uint(v));
    plist_dict_set_item(root.get(), "unsigned", numbers);
    plist_dict_set_item(root.get(), "flag", plist_new_bool(1));
    plist_dict_set_item(root.get(), "negative", plist_new_uint(static_cast<uint64_t>(int64_t(-7))));
    plist_t big = plist_new_array();
    // With 300 distinct strings neither the array's count nor an object index fits in one byte, so
    // the reader has to handle the two-byte forms.
    for (int i = 0; i < 300; ++i) plist_array_append_item(big, plist_new_string(("item " + std::to_string(i)).c_str()));
    plist_dict_set_item(root.get(), "big", big);
    std::string bytes = toBinWithLibplist(root.get());

    auto reader = BinaryPlistReader::open(bytes);
    ASSERT_TRUE(reader.ok()) << reader.error().description;
    const auto& r = *reader;
    auto top = r.dictionary(r.top());
    ASSERT_TRUE(top.ok());
    auto textsRef = r.lookup(*top, "texts");
    ASSERT_TRUE(textsRef);
    auto textsArray = r.array(*textsRef);
    ASSERT_TRUE(textsArray.ok());
    ASSERT_EQ(textsArray->count, kTexts.size());
    for (uint64_t i = 0; i < kTexts.size(); ++i) {
        auto s = r.string(r.element(*textsArray, i));
        ASSERT_TRUE(s.ok());
        EXPECT_EQ(*s, kTexts[i]);
        // The comparison made inside the reader has to agree with the decoded text above.
        EXPECT_TRUE(r.stringEquals(r.element(*textsArray, i), kTexts[i]));
    }
    auto numbersArray = r.array(*r.lookup(*top, "unsigned"));
    ASSERT_TRUE(numbersArray.ok());
    ASSERT_EQ(numbersArray->count, expressible.size());
    for (uint64_t i = 0; i < expressible.size(); ++i) {
        auto v = r.unsignedInteger(r.element(*numbersArray, i));
        ASSERT_TRUE(v.ok()) << i << ": " << v.error().description;
        EXPECT_EQ(*v, expressible[i]);
    }
    EXPECT_EQ(*r.boolean(*r.lookup(*top, "flag")), true);
    EXPECT_EQ(*r.integer(*r.lookup(*top, "negative")), -7);
    // The same object read as -7 just before has to be refused as unsigned, not returned as a huge
    // number.
    EXPECT_FALSE(r.unsignedInteger(*r.lookup(*top, "negative")).ok());
    auto bigArray = r.array(*r.lookup(*top, "big"));
    ASSERT_EQ(bigArray->count, 300u);
    EXPECT_EQ(*r.string(r.element(*bigArray, 299)), "item 299");
    EXPECT_FALSE(r.lookup(*top, "missing"));
}

namespace {

// Visits every reachable object, depth-limited so a container that holds
// itself ends; returns false at the first error.
bool walk(const BinaryPlistReader& r, BinaryPlistReader::Ref ref, int depth) {
    // Reaching the limit counts as success, so a container that holds itself passes the walk.
    if (depth > 8) return true;
    auto kind = r.kind(ref);
    if (!kind) return false;
    using K = BinaryPlistReader::Kind;
    switch (*kind) {
    case K::string: return r.string(ref).ok();
    // One successful reading is enough, because a negative number is refused as unsigned.
    case K::integer: return r.integer(ref).ok() || r.unsignedInteger(ref).ok();
    case K::boolean: return r.boolean(ref).ok();
    case K::real: return r.real(ref).ok();
    case K::data: return r.data(ref).ok();
    case K::array: {
        auto c = r.array(ref);
        if (!c) return false;
        for (uint64_t i = 0; i < c->count; ++i)
            if (!walk(r, r.element(*c, i), depth + 1)) return false;
        return true;
    }
    case K::dictionary: {
        auto c = r.dictionary(ref);
        if (!c) return false;
        for (uint64_t i = 0; i < c->count; ++i)
            if (!walk(r, r.element(*c, i), depth + 1) || !walk(r, r.value(*c, i), depth + 1)) return false;
        return true;
    }
    // Kinds without a case of their own count as readable.
    default: return true;
    }
}

}  // namespace

TEST(BinaryPlist, DamagedInputFailsWithoutReadingOutOfBounds) {
    StringSink sink;
    {
        BinaryPlistWriter w(sink, 100);
        std::vector<BinaryPlistWriter::Ref> items;
        // Numbers 0 to 9 give 14 characters and 10 to 19 give 15, so both the short and the
        // extended count occur.
        for (int i = 0; i < 20; ++i) items.push_back(w.string("entry number " + std::to_string(i)));
        // This and the next item add an eight-byte integer and a UTF-16 string, so the damage also
        // reaches those encodings.
        items.push_back(w.unsignedInteger(uint64_t(1) << 40));
        items.push_back(w.string("\xF0\x9F\x98\x80"));
        ASSERT_TRUE(w.finish(w.array(items)).ok());
    }
    const std::string good = sink.data;
    // Each prefix lives in a buffer of exactly its size, so a read past the
    // end is a real overrun (caught by sanitizer builds).
    for (size_t n = 0; n < good.size(); ++n) {
        // The empty prefix still gets a one-byte buffer, while the view passed on has length zero.
        std::unique_ptr<char[]> copy(new char[n ? n : 1]);
        std::memcpy(copy.get(), good.data(), n);
        auto r = BinaryPlistReader::open(std::string_view(copy.get(), n));
        // The result is ignored: a prefix may open or not, as long as reading it stays inside the
        // buffer.
        if (r) walk(*r, r->top(), 0);
    }
    size_t failures = 0;
    for (size_t i = 0; i < good.size(); ++i) {
        // 0xAF can turn a marker into an array with an extended count, and 0xFF drives a count or
        // an offset to its largest value.
        for (uint8_t value : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0x0F), uint8_t(0xAF), uint8_t(0x7F)}) {
            std::string bad = good;
            bad[i] = static_cast<char>(value);
            auto r = BinaryPlistReader::open(bad);
            if (!r || !walk(*r, r->top(), 0)) ++failures;
        }
    }
    // Some changes leave a readable list, such as a replaced letter inside a text, so only one
    // failure at least is required.
    EXPECT_GT(failures, 0u);

    // A container that refers to itself is read without looping.
    using namespace std::string_literals;
    // The one-element array A1 00 sits at offset 8 and refers to object 0, itself. The one-entry
    // offset table follows at offset 10, the 0x0A that ends the trailer. The s suffix keeps the
    // embedded zero bytes.
    std::string selfRef = "bplist00"s + "\xA1\x00"s + "\x08"s + std::string(6, '\0') + "\x01\x01"s +
                          std::string(7, '\0') + "\x01"s + std::string(8, '\0') + std::string(7, '\0') + "\x0A"s;
    auto r = BinaryPlistReader::open(selfRef);
    ASSERT_TRUE(r.ok()) << r.error().description;
    auto c = r->array(r->top());
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(r->element(*c, 0), 0u);
    EXPECT_TRUE(walk(*r, r->top(), 0));
}

TEST(BinaryPlist, WriterRefusesMoreObjectsThanAnnounced) {
    StringSink sink;
    BinaryPlistWriter w(sink, 2);
    auto a = w.string("a");
    auto b = w.string("b");
    // The two strings use up the bound, so the array is the object that breaks it. It still gets
    // index 2, and the error appears only in finish.
    auto top = w.array(std::vector<BinaryPlistWriter::Ref>{a, b});
    EXPECT_FALSE(w.finish(top).ok());
}
