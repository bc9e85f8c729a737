#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/btrfs_tree.h>

#include <cerrno>
#include <string>
#include <tuple>
#include <vector>

#include "platform/btrfs/TreeSearch.hpp"
#include "shared/core/UniqueFd.hpp"
#include "tests/support/BtrfsFixture.hpp"

using namespace tr;
using namespace tr::testing;

namespace {

using Key = std::tuple<uint64_t, uint32_t, uint64_t>;

btrfs_ioctl_search_key topLevelRefs() {
    btrfs_ioctl_search_key key{};
    key.tree_id = BTRFS_ROOT_TREE_OBJECTID;
    key.min_objectid = key.max_objectid = BTRFS_FS_TREE_OBJECTID;
    key.min_type = key.max_type = BTRFS_ROOT_REF_KEY;
    key.max_offset = UINT64_MAX;
    key.max_transid = UINT64_MAX;
    return key;
}

std::vector<Key> keys(int fd, const btrfs_ioctl_search_key& range, size_t pageBytes, uint32_t itemsPerPage,
                      int& error) {
    std::vector<Key> out;
    btrfs::TreeSearch search(fd, range, pageBytes, itemsPerPage);
    btrfs::TreeItem item;
    while (search.next(item)) out.emplace_back(item.objectid, item.type, item.offset);
    error = search.error();
    return out;
}

}  // namespace

// The pages end at every possible place: one item, a few, a byte budget
// that cuts mid-way; the steps past each page's last key lose or repeat none.
TEST(TreeSearch, PagesOfAnySizeGiveTheSameItems) {
    BtrfsFixture fx;
    for (int i = 0; i < 12; ++i)
        runChecked({"btrfs", "-q", "subvolume", "create", fx.topLevel() + "/s" + std::to_string(i)});
    UniqueFd top(::open(fx.topLevel().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(top.valid());

    int error = -1;
    const auto whole = keys(top.get(), topLevelRefs(), 64 * 1024, 65536, error);
    ASSERT_EQ(error, 0);
    ASSERT_EQ(whole.size(), 13u);  // "vol" and the twelve
    struct Case {
        size_t pageBytes;
        uint32_t itemsPerPage;
    } cases[] = {{64 * 1024, 1}, {64 * 1024, 5}, {100, 65536}, {BTRFS_SEARCH_ARGS_BUFSIZE, 4096}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pageBytes) + " bytes, " + std::to_string(c.itemsPerPage) + " items");
        EXPECT_EQ(keys(top.get(), topLevelRefs(), c.pageBytes, c.itemsPerPage, error), whole);
        EXPECT_EQ(error, 0);
    }

    // A range that ends on an item's own key stops there.
    auto upTo = topLevelRefs();
    upTo.max_offset = std::get<2>(whole[4]);
    EXPECT_EQ(keys(top.get(), upTo, 64 * 1024, 1, error), std::vector<Key>(whole.begin(), whole.begin() + 5));
    EXPECT_EQ(error, 0);

    // A page too small for one item fails instead of ending early.
    EXPECT_TRUE(keys(top.get(), topLevelRefs(), 8, 65536, error).empty());
    EXPECT_EQ(error, EOVERFLOW);

    // An empty range asks nothing.
    auto empty = topLevelRefs();
    empty.max_type = BTRFS_ROOT_BACKREF_KEY;  // below the min type
    EXPECT_TRUE(keys(-1, empty, 64 * 1024, 65536, error).empty());
    EXPECT_EQ(error, 0);
}
