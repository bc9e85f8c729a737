/*
 * Feeds hand-built getdents64 byte batches to the directory batch parser and checks the wording of
 * the scan statistics summary. The batches live in memory, but the parser also gets a descriptor
 * of a real temporary folder, so a record's name can be matched with a file that exists or is
 * missing. Each malformed batch must give one and the same error, whatever the defect. The summary
 * test needs no filesystem, since it fills the counters directly.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>

#include "helper/history/scanner/DirectoryListing.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::history {
namespace {

using tr::testing::TempDir;

// One getdents64 record as the kernel lays it out, with a chosen length.
void appendRecord(std::string& batch, uint64_t inode, std::string_view name, int reclenOverride = -1) {
    // Header of 19 bytes, the name and its zero, rounded up to a multiple of 8: "x" gives (19 + 1
    // + 1 + 7) / 8 * 8 = 24, and the bytes left over stay zero.
    const size_t natural = (19 + name.size() + 1 + 7) / 8 * 8;
    std::string rec(natural, '\0');
    std::memcpy(rec.data(), &inode, 8);
    // An override changes only the length field. The bytes appended keep their natural size, so
    // the field can disagree with the data.
    const uint16_t reclen = reclenOverride < 0 ? uint16_t(natural) : uint16_t(reclenOverride);
    std::memcpy(rec.data() + 16, &reclen, 2);
    rec[18] = 8;  // DT_REG
    std::memcpy(rec.data() + 19, name.data(), name.size());
    batch += rec;
}

TEST(ScannerListing, CraftedBatches) {
    TempDir dir;
    tr::testing::writeFile(dir.file("x"), "data");
    tr::UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ScanStats stats;
    listing::Context ctx;
    ctx.root = dir.path();
    ctx.stats = &stats;
    // The last value, 1, is what the parsed child must carry as its parent inode.
    const listing::Folder folder{nullptr, std::string(), 1};
    const std::string malformed = "Malformed bulk directory record in " + dir.path();

    auto good = [](std::string& b) {
        appendRecord(b, 1, ".");
        appendRecord(b, 2, "..");
        appendRecord(b, 3, "x");
        appendRecord(b, 4, "gone");  // removed since it was listed: left out
    };
    struct Case {
        const char* name;
        std::function<void(std::string&)> build;
        bool wellFormed;
    };
    const Case cases[] = {
        {"well formed", good, true},
        {"length zero would loop forever", [&](std::string& b) { good(b); appendRecord(b, 5, "y", 0); }, false},
        {"length below header and one name byte", [](std::string& b) { appendRecord(b, 5, "y", 19); }, false},
        {"length past the bytes returned", [](std::string& b) { appendRecord(b, 5, "y", 4096); }, false},
        {"trailing bytes shorter than a header", [&](std::string& b) { good(b); b += std::string(7, '\0'); }, false},
        {"name without its zero", [](std::string& b) {
             appendRecord(b, 5, "y");
             // Overwrites the name, its zero and the padding up to the end of the record, so no
             // terminator is left within the stated length.
             std::memset(b.data() + 19, 'z', b.size() - 19);
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string batch;
        c.build(batch);
        std::vector<listing::Child> children;
        auto s = listing::parseBatch(ctx, folder, fd.get(), std::span<const char>(batch.data(), batch.size()), children);
        if (c.wellFormed) {
            ASSERT_TRUE(s.ok()) << s.error().description;
            // Four records go in and one child comes out: "." and ".." are dropped, and "gone" has
            // no file behind it.
            ASSERT_EQ(children.size(), 1u);
            EXPECT_EQ(children[0].entry.path, "/x");
            // The size comes from the real file, which holds the four bytes of "data"; the record
            // itself has no size field.
            EXPECT_EQ(children[0].entry.size, 4);
            EXPECT_EQ(children[0].entry.parentInode, 1u);
        } else {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error().domain, kScannerErrorDomain);
            EXPECT_EQ(s.error().code, 2);
            EXPECT_EQ(s.error().description, malformed);
        }
    }
}

TEST(ScannerListing, SummaryTexts) {
    struct Case {
        int fallbacks, dirs, entries;
        const char* expected;
    };
    // The counts pick singular or plural, the example path is the first one added, and the clause
    // on entries appears only when there is at least one. With all counts at zero there is no
    // summary.
    const Case cases[] = {
        {0, 0, 0, nullptr},
        {1, 0, 0, "bulk enumeration fell back to readdir for 1 directory, 0 dataless (evicted) treated as empty, "
                  "0 unreadable directories skipped"},
        {2, 1, 0, "bulk enumeration fell back to readdir for 2 directories, 0 dataless (evicted) treated as empty, "
                  "1 unreadable directory skipped (first: /r/d0)"},
        {1, 0, 1, "bulk enumeration fell back to readdir for 1 directory, 0 dataless (evicted) treated as empty, "
                  "0 unreadable directories skipped, 1 unreadable entry skipped (first: /r/e0)"},
        {3, 2, 2, "bulk enumeration fell back to readdir for 3 directories, 0 dataless (evicted) treated as empty, "
                  "2 unreadable directories skipped (first: /r/d0), 2 unreadable entries skipped (first: /r/e0)"},
    };
    for (const auto& c : cases) {
        ScanStats stats;
        for (int i = 0; i < c.fallbacks; ++i) stats.addFallback();
        for (int i = 0; i < c.dirs; ++i) stats.addDeniedDirectory("/r/d" + std::to_string(i));
        for (int i = 0; i < c.entries; ++i) stats.addDeniedEntry("/r/e" + std::to_string(i));
        auto s = stats.summary();
        if (!c.expected) {
            EXPECT_FALSE(s.has_value());
        } else {
            ASSERT_TRUE(s.has_value());
            EXPECT_EQ(*s, c.expected);
        }
    }
}

}  // namespace
}  // namespace tr::history
