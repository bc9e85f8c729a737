/*
 * Covers the building blocks of a snapshot index: entry types and their numbers, the metadata
 * signature, the sharded tree that maps paths to entries, and the sorted list that stores paths in
 * shortened form. The container tests put entries in and read them back by lookup, sorted merge or
 * full walk, so a lost, repeated or misplaced entry shows up as a difference. Paths are compared
 * as plain bytes, without Unicode normalization.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shared/rules/SnapshotIndex.hpp"
#include "shared/rules/SortedEntryList.hpp"

namespace tr::SnapshotIndex {
namespace {

Entry fileOfSize(const std::string& path, int64_t size = 0, uint64_t inode = 0) {
    return Entry{EntryType::file, path, inode, 0, size, 0, 0, 0};
}

// 257 would become 1, a valid type, if the number were cut to 8 bits before the range check.
// Decoding from JSON accepts the same numbers but reports a bad one by an exception instead of an
// empty optional.
TEST(SnapshotIndexTest, EntryTypesFromRawValues) {
    const std::vector<std::pair<int64_t, std::optional<EntryType>>> cases = {
        {0, std::nullopt},       {1, EntryType::file},  {2, EntryType::directory}, {3, EntryType::symlink},
        {4, EntryType::other},   {5, std::nullopt},     {-1, std::nullopt},        {257, std::nullopt},
    };
    for (const auto& [raw, type] : cases) {
        EXPECT_EQ(entryTypeFromRaw(raw), type) << raw;
        EntryType decoded = EntryType::other;
        bool decodes = true;
        try {
            from_json(nlohmann::json(raw), decoded);
        } catch (const nlohmann::json::exception&) {
            decodes = false;
        }
        EXPECT_EQ(decodes, type.has_value()) << raw;
        if (type) {
            EXPECT_EQ(decoded, *type);
        }
    }
    EXPECT_EQ(nlohmann::json(EntryType::symlink).dump(), "3");
}

TEST(SnapshotIndexTest, MetaSignature) {
    // The literal pins the calculation itself; the comparisons below could also pass with a
    // different hash.
    EXPECT_EQ(uint64_t(Entry::metaSignature(0, 0, 0, 0)), 0x4d25767f9dce13f5ull);
    const int64_t base = Entry::metaSignature(0644, 1000, 100, 0);
    EXPECT_NE(Entry::metaSignature(0644, 100, 1000, 0), base);  // owner and group swapped
    EXPECT_NE(Entry::metaSignature(0640, 1000, 100, 0), base);
    EXPECT_NE(Entry::metaSignature(0644, 1000, 100, 0x10), base);
    EXPECT_EQ(Entry::metaSignature(0644, 1000, 100, 0), base);
}

TEST(SnapshotIndexTest, ShardedEntriesMapOperations) {
    ShardedEntries tree;
    EXPECT_EQ(tree.count(), 0u);
    EXPECT_TRUE(tree.isEmpty());
    // A removal that finds nothing must leave the count at 0.
    EXPECT_EQ(tree.removeValue("/absent"), std::nullopt);
    EXPECT_TRUE(tree.isEmpty());

    tree.insert(fileOfSize("/a", 1));
    tree.insert(fileOfSize("/a", 2));  // replaces
    tree.insert(fileOfSize("/b"));
    // Three inserts leave two entries, because the second /a takes the place of the first and must
    // not be counted again.
    EXPECT_EQ(tree.count(), 2u);
    ASSERT_NE(tree["/a"], nullptr);
    EXPECT_EQ(tree["/a"]->size, 2);
    EXPECT_EQ(tree["/c"], nullptr);
    EXPECT_EQ(tree.removeValue("/a"), fileOfSize("/a", 2));
    EXPECT_EQ(tree["/a"], nullptr);
    EXPECT_EQ(tree.count(), 1u);
    EXPECT_EQ(tree.allEntries(), std::vector<Entry>{fileOfSize("/b")});
}

TEST(SnapshotIndexTest, PathKeysAreBytes) {
    // "café" composed and decomposed are two files on Linux.
    ShardedEntries tree;
    tree.insert(fileOfSize("/caf\u00e9", 1));
    tree.insert(fileOfSize("/cafe\u0301", 2));
    tree.insert(fileOfSize("/Z", 3));
    tree.insert(fileOfSize("/a", 4));
    EXPECT_EQ(tree.count(), 4u);
    std::vector<std::string> paths;
    // Merging with an empty tree lists one tree in path order. The order is by byte: Z is 0x5A and
    // a is 0x61, and after "caf" the plain e, 0x65, comes before 0xC3, the first byte of the
    // composed letter.
    for (const auto& e : tree.combinedSorted(ShardedEntries())) paths.push_back(e.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/Z", "/a", "/cafe\u0301", "/caf\u00e9"}));
}

// The argument is the newer state: for /a, held by both trees, the entry of size 2 from y wins and
// appears once.
TEST(SnapshotIndexTest, CombinedSortedPrefersTheNewerState) {
    ShardedEntries x, y;
    x.insert(fileOfSize("/a", 1));
    x.insert(fileOfSize("/b"));
    y.insert(fileOfSize("/a", 2));
    y.insert(fileOfSize("/c"));
    EXPECT_EQ(x.combinedSorted(y), (std::vector<Entry>{fileOfSize("/a", 2), fileOfSize("/b"), fileOfSize("/c")}));
}

// Each path is kept as what it shares with the one before plus the rest:
// every order and overlap reads back as written, with every field.
TEST(SnapshotIndexTest, SortedEntryListReadsBackWhatWasAppended) {
    // After /deep/er/still, the path /d shares both of its bytes and has no rest of its own, yet
    // must read back whole. The same holds for a repeated path and for an empty one.
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
        {"path order", {"/", "/a", "/a b", "/a/b", "/a/b/c", "/a0", "/b"}},
        {"a shorter path after a longer one", {"/deep/er/still", "/d", "/deep"}},
        {"the same path twice", {"/same", "/same"}},
        {"nothing shared", {"/x", "y", ""}},
        {"bytes above 0x7f", {"/caf\xC3\xA9", "/caf\xC3\xA9/x", "/cafe\xCC\x81"}},
    };
    for (const auto& [name, paths] : cases) {
        SCOPED_TRACE(name);
        std::vector<Entry> entries;
        // The values include a negative time and numbers above 32 bits, so a narrowed or swapped
        // field would not read back equal.
        for (size_t i = 0; i < paths.size(); ++i)
            entries.push_back({i % 2 ? EntryType::directory : EntryType::other, paths[i], 10 + i, 1, int64_t(i), -5,
                               int64_t(i) << 40, int64_t(7 * i)});
        SortedEntryList list;
        for (const auto& e : entries) list.push_back(e);
        EXPECT_EQ(list.size(), entries.size());
        EXPECT_EQ(list.entries(), entries);
        // Building from a vector must give the same list as appending one by one.
        EXPECT_EQ(SortedEntryList(entries).entries(), entries);
    }
    EXPECT_TRUE(SortedEntryList().entries().empty());

    // Rests that fill more than one block of storage, and one longer than a
    // block between them.
    std::vector<Entry> many;
    // Most of these paths share 8 bytes with the one before and add 41, the last digit and 40
    // letters, which comes to more than 1.6 million bytes in all.
    for (uint64_t i = 0; i < 40000; ++i) {
        many.push_back({EntryType::file, "/f/" + std::to_string(100000 + i) + std::string(40, 'x'), i, 1, 0, 0, 0, 0});
        // 3 << 19 is 1572864 letters. The next /f path shares only the leading slash with this
        // one, so it also checks that the list picks up correctly after the long rest.
        if (i == 20000) many.push_back({EntryType::file, "/g/" + std::string(3 << 19, 'y'), i, 1, 0, 0, 0, 0});
    }
    SortedEntryList list;
    for (const auto& e : many) list.push_back(e);
    EXPECT_EQ(list.entries(), many);
}

TEST(SnapshotIndexTest, BuildsFromBuckets) {
    std::vector<std::vector<Entry>> buckets(ShardedEntries::shardCount);
    for (int i = 0; i < 1000; ++i) {
        Entry e = fileOfSize("/dir/f" + std::to_string(i), i);
        buckets[ShardedEntries::shardIndex(e.path)].push_back(e);
    }
    // The same path falls into the same bucket, behind the first copy. The constructor therefore
    // gets 1001 entries and must keep 1000.
    Entry later = fileOfSize("/dir/f7", 700);
    buckets[ShardedEntries::shardIndex(later.path)].push_back(later);  // repeated: the later wins
    ShardedEntries tree(std::move(buckets));
    EXPECT_EQ(tree.count(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        const Entry* e = tree["/dir/f" + std::to_string(i)];
        ASSERT_NE(e, nullptr) << i;
        EXPECT_EQ(e->size, i == 7 ? 700 : i);
    }
    size_t seen = 0;
    // The walk must not visit the entry that was replaced, so it has to agree with count().
    tree.forEachEntry([&](const Entry&) { ++seen; });
    EXPECT_EQ(seen, 1000u);
}

}  // namespace
}  // namespace tr::SnapshotIndex
