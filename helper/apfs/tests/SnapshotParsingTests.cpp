// The list-call record parser, the diskutil catalog and the XID cache, from
// crafted inputs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "helper/apfs/APFSManager.hpp"
#include "helper/apfs/DiskutilSnapshotCatalog.hpp"
#include "helper/apfs/SnapshotXIDResolutionCache.hpp"
#include "helper/log/HelperLog.hpp"
#include "shared/core/Paths.hpp"
#include "tests/support/TempDir.hpp"

using namespace tr;
using namespace tr::apfs;
using tr::testing::TempDir;

namespace {

// One list record as the kernel lays it out, with every field settable.
struct RecordSpec {
    uint32_t length = 0;  // 0: computed
    // One test clears the lowest bit to tell the parser that the name was not returned.
    uint32_t returned = 0x82000201;
    // Counted from the name reference at byte 24, so 32 leads to byte 56, where the name starts.
    // An offset of -25 points to byte -1, just before the record.
    int32_t nameOffset = 32;
    // A length of 100 would end the name at byte 156, far past the 61 bytes of a default record.
    uint32_t nameLength = 0;  // 0: computed from name + NUL
    int64_t seconds = 1700000000;
    // Unsigned, so that a test can set all bits, which is how a negative count looks in these
    // eight bytes.
    uint64_t nanoseconds = 500000000;
    uint64_t fileID = 42;
    std::string name = "snap";
};

// Lays out each record as length at byte 0, returned set at 4, name offset at 24, name length at
// 28, seconds at 32, nanoseconds at 40, file ID at 48 and the name from 56. Bytes not written stay
// zero. The default name "snap" with its NUL makes 56 + 5 = 61 bytes.
std::vector<uint8_t> encode(const std::vector<RecordSpec>& specs) {
    std::vector<uint8_t> buf;
    for (auto s : specs) {
        std::string nameBytes = s.name + '\0';
        uint32_t len = s.length ? s.length : static_cast<uint32_t>(56 + nameBytes.size());
        // The buffer always holds the whole record, whatever its length field says.
        std::vector<uint8_t> r(std::max<size_t>(len, 56 + nameBytes.size()), 0);
        // Copies as many bytes as the value's type has, so the field types in the record decide
        // the width. Changing one would overwrite its neighbour or leave a gap.
        auto put = [&](size_t off, auto v) { std::memcpy(r.data() + off, &v, sizeof v); };
        put(0, len);
        put(4, s.returned);
        put(24, s.nameOffset);
        // Zero means "compute it", so a name length of zero cannot be asked for here; the test for
        // it patches the finished buffer.
        put(28, s.nameLength ? s.nameLength : static_cast<uint32_t>(nameBytes.size()));
        put(32, s.seconds);
        put(40, s.nanoseconds);
        put(48, s.fileID);
        std::memcpy(r.data() + 56, nameBytes.data(), nameBytes.size());
        buf.insert(buf.end(), r.begin(), r.end());
    }
    return buf;
}

// Returns "ok" for a list that parses, so a case that should fail but does not shows up as a
// differing text. The error code is checked here for all callers.
std::string parseError(const std::vector<uint8_t>& buf, int count) {
    auto r = APFSManager::parseSnapshotListEntries(buf.data(), buf.size(), count);
    if (r) return "ok";
    EXPECT_EQ(r.error().code, 1033);
    return r.error().description;
}

// Takes over the node and frees it, so a caller can build a tree inside the call but must not use
// it afterwards. The copy keeps the NUL bytes of the binary format.
std::string binaryPlist(plist_t root) {
    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(root, &bin, &len);
    std::string out(bin, len);
    plist_to_bin_free(bin);
    plist_free(root);
    return out;
}

// A null name or XID leaves that key out, which is how the incomplete entries are made. The XID
// node may have any type and belongs to the dictionary afterwards.
plist_t entry(const char* name, plist_t xid) {
    plist_t d = plist_new_dict();
    if (name) plist_dict_set_item(d, "SnapshotName", plist_new_string(name));
    if (xid) plist_dict_set_item(d, "SnapshotXID", xid);
    return d;
}

// The entries pass to the array and the array to the root, so the single free when the text is
// made releases them all.
std::string catalog(std::vector<plist_t> entries) {
    plist_t root = plist_new_dict();
    plist_t arr = plist_new_array();
    for (auto e : entries) plist_array_append_item(arr, e);
    plist_dict_set_item(root, "Snapshots", arr);
    return binaryPlist(root);
}

}  // namespace

TEST(SnapshotListParser, ReadsRecordsInBufferOrder) {
    RecordSpec a;
    a.name = "first";
    RecordSpec b;
    b.name = "caf\xC3\xA9";
    b.fileID = 7;
    // Seconds before the epoch are negative while the nanoseconds still count upwards: -1 + 0.25
    // gives the -0.75 expected below.
    b.seconds = -1;
    b.nanoseconds = 250000000;
    // The name ends at byte 62, so 18 bytes of padding follow. The third record is only found if
    // the parser moves on by the length field and not by the end of the name.
    b.length = 80;  // padding after the name
    RecordSpec c;
    // The explicit length of 5 keeps the NULs in the string, which would otherwise end at the
    // first one.
    c.name = std::string("x\xFFy\0\0", 5);  // invalid byte, extra NULs
    auto buf = encode({a, b, c});
    auto r = APFSManager::parseSnapshotListEntries(buf.data(), buf.size(), 3);
    ASSERT_TRUE(r) << r.error().description;
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0], (InventoryEntry{"first", 42, 1700000000.5}));
    EXPECT_EQ((*r)[1].name, "caf\xC3\xA9");
    EXPECT_EQ((*r)[1].fileID, 7u);
    EXPECT_DOUBLE_EQ((*r)[1].ctime, -0.75);
    // The invalid byte becomes U+FFFD, written as these three bytes, and the trailing NULs are
    // dropped.
    EXPECT_EQ((*r)[2].name, "x\xEF\xBF\xBDy");
}

TEST(SnapshotListParser, EveryMalformedRecordFailsWithItsReason) {
    // Starts from a valid record and changes one thing, so each case can only fail for the reason
    // it names.
    auto with = [](auto change) {
        RecordSpec s;
        change(s);
        return s;
    };
    // The short lengths each stop inside a field: 20 before the returned set ends at 24, 28 before
    // the name reference ends at 32, 40 before the nanoseconds end at 48, and 52 before the file
    // ID ends at 56. The bytes themselves are all in the buffer, so only the length field can
    // cause the refusal.
    struct Case {
        const char* what;
        std::vector<uint8_t> buffer;
        int count;
        std::string reason;
    } cases[] = {
        {"no room for a length", {1, 2, 3}, 1, "missing length field"},
        {"length below 4", encode({with([](RecordSpec& s) { s.length = 3; })}), 1, "invalid length 3"},
        {"length past the end", encode({RecordSpec{}}), 1, ""},
        {"no returned set", encode({with([](RecordSpec& s) { s.length = 20; })}), 1, "missing returned-attributes set"},
        {"name not returned", encode({with([](RecordSpec& s) { s.returned = 0x82000200; })}), 1,
         "kernel omitted required attributes"},
        {"no name reference", encode({with([](RecordSpec& s) { s.length = 28; })}), 1, "missing name reference"},
        {"no creation time", encode({with([](RecordSpec& s) { s.length = 40; })}), 1, "missing creation time"},
        {"nanoseconds of a second", encode({with([](RecordSpec& s) { s.nanoseconds = 1000000000; })}), 1,
         "invalid creation-time nanoseconds"},
        {"negative nanoseconds", encode({with([](RecordSpec& s) { s.nanoseconds = uint64_t(-1); })}), 1,
         "invalid creation-time nanoseconds"},
        {"no file ID", encode({with([](RecordSpec& s) { s.length = 52; })}), 1, "missing 64-bit file ID"},
        {"zero file ID", encode({with([](RecordSpec& s) { s.fileID = 0; })}), 1, "zero file ID"},
        {"empty name reference", encode({with([](RecordSpec& s) { s.nameLength = 0xFFFFFFFF; })}), 1,
         "invalid name range"},
        {"name before the record", encode({with([](RecordSpec& s) { s.nameOffset = -25; })}), 1, "invalid name range"},
        {"name past the record", encode({with([](RecordSpec& s) { s.nameLength = 100; })}), 1, "invalid name range"},
        {"only NULs", encode({with([](RecordSpec& s) { s.name = std::string(3, '\0'); })}), 1, "empty snapshot name"},
    };
    // A record whose length runs past the buffer's end.
    auto& past = cases[2];
    // Little-endian 255, in a buffer that holds only the 61 bytes of one record.
    std::memcpy(past.buffer.data(), "\xFF\x00\x00\x00", 4);
    past.reason = "invalid length 255";
    for (auto& c : cases) EXPECT_EQ(parseError(c.buffer, c.count), "Malformed snapshot-list entry 0: " + c.reason) << c.what;

    // Zero name length is its own case of the name range.
    auto zero = encode({RecordSpec{}});
    // Overwrites the name length at bytes 28 to 31, since the encoder would replace a zero by the
    // computed value.
    std::memset(zero.data() + 28, 0, 4);
    EXPECT_EQ(parseError(zero, 1), "Malformed snapshot-list entry 0: invalid name range");
    // The index names the failing record.
    auto two = encode({RecordSpec{}, with([](RecordSpec& s) { s.fileID = 0; })});
    EXPECT_EQ(parseError(two, 2), "Malformed snapshot-list entry 1: zero file ID");
    // Two records are announced but one is there: after the first no bytes remain for the length
    // of the second.
    EXPECT_EQ(parseError(encode({RecordSpec{}}), 2), "Malformed snapshot-list entry 1: missing length field");
}

TEST(DiskutilSnapshotCatalog, ReadsNamesAndXIDsAndRejectsBadLists) {
    auto good = DiskutilSnapshotCatalog::parse(
        catalog({entry("a", plist_new_uint(5)), entry("b", plist_new_uint(0xFFFFFFFFFFFFFFFFull))}));
    ASSERT_TRUE(good) << good.error().description;
    // The largest 64-bit value has to come back exactly, so XIDs must stay unsigned all the way
    // and never pass through a signed or floating type.
    EXPECT_EQ(*good, (std::map<std::string, uint64_t>{{"a", 5}, {"b", 0xFFFFFFFFFFFFFFFFull}}));

    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>Snapshots</key><array>"
        "<dict><key>SnapshotName</key><string>x</string><key>SnapshotXID</key><integer>9</integer>"
        "<key>Other</key><true/></dict></array></dict></plist>";
    // The XML form is accepted as well as the binary one, and a key the parser does not use is
    // ignored.
    auto fromXML = DiskutilSnapshotCatalog::parse(xml);
    ASSERT_TRUE(fromXML);
    EXPECT_EQ(fromXML->at("x"), 9u);

    plist_t notArray = plist_new_dict();
    plist_dict_set_item(notArray, "Snapshots", plist_new_string("no"));
    plist_t arrayOfStrings = plist_new_dict();
    plist_t arr = plist_new_array();
    // An array whose members are not dictionaries is reported like a missing array, with code 2.
    plist_array_append_item(arr, plist_new_string("x"));
    plist_dict_set_item(arrayOfStrings, "Snapshots", arr);
    // The codes tell the kinds apart: 1 for data that is no plist, 2 for no usable array, 3 for an
    // entry without a proper name or XID, 4 for a zero XID and 5 for a repeated name. An empty
    // name and an XID given as a string count as missing.
    struct Case {
        std::string data;
        int64_t code;
        std::string text;
    } cases[] = {
        {"not a plist at all", 1, "diskutil returned an invalid snapshot plist: "},
        {"", 1, "diskutil returned an invalid snapshot plist: "},
        {binaryPlist(plist_new_array()), 2, "diskutil snapshot plist omitted the Snapshots array"},
        {binaryPlist(notArray), 2, "diskutil snapshot plist omitted the Snapshots array"},
        {binaryPlist(arrayOfStrings), 2, "diskutil snapshot plist omitted the Snapshots array"},
        {catalog({entry("a", plist_new_uint(1)), entry(nullptr, plist_new_uint(2))}), 3,
         "diskutil snapshot entry 1 omitted SnapshotName or SnapshotXID"},
        {catalog({entry("", plist_new_uint(2))}), 3, "diskutil snapshot entry 0 omitted SnapshotName or SnapshotXID"},
        {catalog({entry("a", plist_new_string("2"))}), 3, "diskutil snapshot entry 0 omitted SnapshotName or SnapshotXID"},
        {catalog({entry("a", nullptr)}), 3, "diskutil snapshot entry 0 omitted SnapshotName or SnapshotXID"},
        {catalog({entry("z", plist_new_uint(0))}), 4, "diskutil reported a zero XID for snapshot z"},
        {catalog({entry("d", plist_new_uint(1)), entry("d", plist_new_uint(2))}), 5,
         "diskutil reported duplicate snapshot name d"},
    };
    for (auto& c : cases) {
        auto r = DiskutilSnapshotCatalog::parse(c.data);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().domain, DiskutilSnapshotCatalog::kErrorDomain);
        EXPECT_EQ(r.error().code, c.code) << c.text;
        // Compares only the beginning, because the first two texts stop where the parser's own
        // reason follows.
        EXPECT_EQ(r.error().description.substr(0, c.text.size()), c.text);
    }
}

// Works on the process-wide cache with its files below a temporary root. Memory is cleared before
// and after each test, so no rows pass from one test to another; resetting it inside a test stands
// for a restart of the helper.
class XIDCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        paths::setRootForTesting(root.path());
        cache.resetForTesting();
        logFile = root.file("helper.log");
    }
    void TearDown() override {
        HelperLog::testing::setOutput(-1, false);
        cache.resetForTesting();
        paths::setRootForTesting("");
    }
    std::string file() { return SnapshotXIDResolutionCache::filePath(uuid); }
    // Reads the file anew each time, so a test sees what was written and not what the cache
    // remembers.
    nlohmann::json stored() { return nlohmann::json::parse(tr::testing::readFile(file())); }

    TempDir root;
    std::string logFile;
    const std::string uuid = "0f3e2b1c-aaaa-4bbb-8ccc-123456789abc";
    SnapshotXIDResolutionCache& cache = SnapshotXIDResolutionCache::shared();
    // Each entry holds a name, a file ID and a creation time in seconds; the cache has to match
    // all of them.
    std::vector<InventoryEntry> entries{{"a", 11, 1.5}, {"b", 12, 2.25}, {"c", 13, 3.0}};
};

TEST_F(XIDCacheTest, StoresAnswersAndPrunesVanishedSnapshots) {
    EXPECT_FALSE(cache.cachedXIDs(uuid, entries));
    // The XIDs are out of order on purpose. Lookups return them in the order of the entries, while
    // the file keeps its rows sorted by XID.
    cache.store(uuid, entries, {300, 100, 200});
    EXPECT_EQ(cache.cachedXIDs(uuid, entries), (std::vector<uint64_t>{300, 100, 200}));

    auto j = stored();
    EXPECT_EQ(j["version"], 1);
    ASSERT_EQ(j["rows"].size(), 3u);
    // Entry b has the lowest XID and so comes first. Its time of 2.25 seconds is stored as
    // 2250000000 nanoseconds.
    EXPECT_EQ(j["rows"][0], (nlohmann::json{{"name", "b"}, {"fileID", 12}, {"ctimeNS", 2250000000}, {"xid", 100}}));
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(std::filesystem::path(file()).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A restarted helper reads the file; the upper-case UUID is the same key.
    cache.resetForTesting();
    std::string upper = uuid;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
    // Asks for b alone, which tells the cache that a and c no longer exist.
    EXPECT_EQ(cache.cachedXIDs(upper, {entries[1]}), (std::vector<uint64_t>{100}));
    // The vanished rows are gone from the file.
    EXPECT_EQ(stored()["rows"].size(), 1u);
    // One unknown entry voids the whole answer.
    EXPECT_FALSE(cache.cachedXIDs(uuid, {entries[1], InventoryEntry{"b", 12, 2.5}}));
    // An empty list is a valid question with an empty answer, which differs from having no answer
    // at all. It also prunes the last row.
    EXPECT_EQ(cache.cachedXIDs(uuid, {}), std::vector<uint64_t>{});
    EXPECT_EQ(stored()["rows"].size(), 0u);
}

TEST_F(XIDCacheTest, IgnoresFilesItCannotTrustAndKeepsInvalidKeysInMemory) {
    // The bodies are an unknown version, broken JSON, a row without most of its fields and a row
    // with a negative file ID.
    for (std::string body : {R"({"version":2,"rows":[]})", "{not json", R"({"version":1,"rows":[{"name":"a"}]})",
                             R"({"version":1,"rows":[{"name":"a","fileID":-1,"ctimeNS":1,"xid":2}]})"}) {
        cache.resetForTesting();
        std::filesystem::create_directories(std::filesystem::path(file()).parent_path());
        tr::testing::writeFile(file(), body);
        // Even an empty list gets no answer here, although a valid file without rows would give an
        // empty one. So a rejected file is not mistaken for an empty cache.
        EXPECT_FALSE(cache.cachedXIDs(uuid, {})) << body;
        // Storing must replace the rejected file by a valid one, even when there is nothing to
        // store.
        cache.store(uuid, {}, {});
        EXPECT_EQ(stored(), (nlohmann::json{{"version", 1}, {"rows", nlohmann::json::array()}})) << body;
    }
    // A key that is not a UUID is still answered from memory, but no file is made for it.
    cache.store("not-a-uuid", entries, {1, 2, 3});
    EXPECT_EQ(cache.cachedXIDs("not-a-uuid", entries), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_FALSE(std::filesystem::exists(SnapshotXIDResolutionCache::filePath("not-a-uuid")));
    // Lists of unequal length change nothing.
    cache.store(uuid, entries, {1});
    // One XID for three entries cannot be paired up, so nothing is stored and the lookup still
    // misses.
    EXPECT_FALSE(cache.cachedXIDs(uuid, entries));
}

TEST_F(XIDCacheTest, AWriteFailureIsLoggedAndMemoryStaysAuthoritative) {
    // A non-empty folder where the file belongs makes the write fail.
    std::filesystem::create_directories(file() + "/inside");
    int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    HelperLog::testing::setOutput(fd, false);
    cache.store(uuid, entries, {1, 2, 3});
    ::close(fd);
    // The rows are in memory although the write failed, so the lookup still answers.
    EXPECT_EQ(cache.cachedXIDs(uuid, entries), (std::vector<uint64_t>{1, 2, 3}));
    auto log = tr::testing::readFile(logFile);
    EXPECT_NE(log.find("WARN"), std::string::npos) << log;
    EXPECT_NE(log.find("snapshot XID cache for " + uuid + " could not be written: "), std::string::npos) << log;
}

TEST(XIDCacheKey, CreationTimesRoundToNanosecondsHalfAwayFromZero) {
    EXPECT_EQ(SnapshotXIDResolutionCache::ctimeNanoseconds(1.5), 1500000000);
    // -2.5 nanoseconds lie halfway between -2 and -3, and rounding away from zero gives -3.
    EXPECT_EQ(SnapshotXIDResolutionCache::ctimeNanoseconds(-2.5e-9), -3);
    // So many seconds do not fit a 64-bit count of nanoseconds, so there is no value instead of an
    // overflow.
    EXPECT_EQ(SnapshotXIDResolutionCache::ctimeNanoseconds(1e300), std::nullopt);
}

TEST(PermissionDeniedDescription, AddsTheAdviceOnlyForPermissionErrors) {
    // Any text beyond the system's reason would be wrong here: a missing folder is not a matter of
    // permission. EACCES and EPERM below both get the advice.
    EXPECT_EQ(APFSManager::permissionDeniedDescription("/v", ENOENT), "open(/v) failed: No such file or directory");
    const std::string advice =
        ". Tessarune does not have permission to read this volume. Its helper runs as root, so a security policy "
        "(such as AppArmor or SELinux) may be refusing it; allow it, then re-index the volume.";
    EXPECT_EQ(APFSManager::permissionDeniedDescription("/v", EACCES), "open(/v) failed: Permission denied" + advice);
    EXPECT_EQ(APFSManager::permissionDeniedDescription("/v", EPERM), "open(/v) failed: Operation not permitted" + advice);
}
