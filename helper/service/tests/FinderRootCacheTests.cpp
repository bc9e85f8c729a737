/*
 * Checks how a cache turns an inventory of volumes into file-manager roots, and when it goes back
 * for a fresh one. The cache tests feed it from a fake inventory: a test edits the volume list or
 * hangs a callback inside the listing, calls roots(), then reads the mount paths or an error code.
 * The fake counts its listings, which tells a stored answer from a new one. Invalidations come
 * between two requests or in the middle of one.
 */
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "helper/service/ServiceFinderRootCache.hpp"

namespace tr::service {
namespace {

using volumes::APFSVolume;

// With a mount path, the defaults describe a volume that becomes a root, so a case names only what
// it changes.
APFSVolume volume(const std::string& id, std::optional<std::string> mount, bool internal = false,
                  std::optional<std::string> role = std::nullopt, std::string kind = "btrfs") {
    APFSVolume v;
    v.id = id;
    v.name = "V" + id;
    v.mountPath = std::move(mount);
    v.isInternal = internal;
    v.role = std::move(role);
    v.fileSystemKind = std::move(kind);
    return v;
}

struct Inventory {
    std::vector<APFSVolume> volumes;
    std::atomic<int> listings{0};
    std::function<void()> during;  // runs inside a listing
    // The lambda holds `this`, so the Inventory must outlive the cache and stay in place. It reads
    // `volumes` and `during` at each call, which lets a test change them after the cache is built.
    FinderRootInventoryCache::Providers providers() {
        return {.listVolumes =
                    [this] {
                        ++listings;
                        if (during) during();
                        return volumes;
                    },
                .isTracked = [](const std::string& uuid) { return uuid != "UNTRACKED"; }};
    }
};

std::vector<std::string> mountsOf(const std::vector<volumes::FinderSyncRoot>& roots) {
    std::vector<std::string> out;
    for (const auto& r : roots) out.push_back(r.mountPath);
    return out;
}

TEST(FinderRootInventoryCache, ListsOnceAndAgainOnlyAfterAnInvalidation) {
    Inventory inv;
    // A volume that cannot hold snapshots is no root, external or not: every
    // item of the file manager's menu takes or reads snapshots. One whose
    // kind is not known yet is.
    inv.volumes = {volume("A", "/mnt/a"), volume("B", std::nullopt), volume("C", "/mnt/c", false, "Backup"),
                   volume("UNTRACKED", "/mnt/u", true), volume("UNTRACKED", "/mnt/external", false),
                   volume("E", "/media/stick", false, std::nullopt, "ext4"),
                   volume("F", "/mnt/ext4", true, std::nullopt, "ext4"),
                   volume("L", "/mnt/late", false, std::nullopt, "")};
    FinderRootInventoryCache cache(inv.providers());
    auto roots = cache.roots();
    ASSERT_TRUE(roots.ok());
    // B drops out for its missing mount path, C for its role (otherwise it is like A), E and F for
    // ext4. Being untracked counts only against the internal volume: /mnt/u is gone, /mnt/external
    // stays.
    EXPECT_EQ(mountsOf(*roots), (std::vector<std::string>{"/mnt/a", "/mnt/external", "/mnt/late"}));
    EXPECT_EQ((*roots)[0].topLevelDirs, std::vector<std::string>{"/mnt/a"});
    EXPECT_FALSE((*roots)[0].isSystemData);
    ASSERT_TRUE(cache.roots().ok());
    EXPECT_EQ(inv.listings, 1);
    cache.invalidate("disk appeared");
    ASSERT_TRUE(cache.roots().ok());
    EXPECT_EQ(inv.listings, 2);
}

TEST(FinderRootInventoryCache, ARequestDuringTheFirstRefreshIsStillLoading) {
    Inventory inv;
    inv.volumes = {volume("A", "/mnt/a")};
    FinderRootInventoryCache cache(inv.providers());
    std::optional<Result<std::vector<volumes::FinderSyncRoot>>> concurrent;
    bool once = true;
    inv.during = [&] {
        // std::exchange returns the old value, so only the first listing gets past this line; a
        // listing started by the nested request cannot start yet another.
        if (!std::exchange(once, false)) return;
        // The listing blocks here until the second thread has its answer. A roots() that waited
        // for the running refresh would hang the test, so it has to answer at once with an error.
        concurrent = std::async(std::launch::async, [&] { return cache.roots(); }).get();
    };
    ASSERT_TRUE(cache.roots().ok());
    ASSERT_TRUE(concurrent.has_value());
    ASSERT_FALSE(concurrent->ok());
    EXPECT_EQ(concurrent->error().domain, "Tessarune.FinderRoots");
    EXPECT_EQ(concurrent->error().code, 1);
    EXPECT_EQ(concurrent->error().description, "File-manager root inventory is still loading");
}

TEST(FinderRootInventoryCache, AnInvalidationDuringARefreshDiscardsItsResult) {
    Inventory inv;
    inv.volumes = {volume("A", "/mnt/a")};
    FinderRootInventoryCache cache(inv.providers());
    inv.during = [&] { cache.invalidate(std::nullopt); };
    auto first = cache.roots();
    // No earlier snapshot exists to fall back on, so the discarded listing leaves an error.
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().code, 4);

    inv.during = nullptr;
    ASSERT_TRUE(cache.roots().ok());
    inv.volumes = {volume("B", "/mnt/b")};
    inv.during = [&] { cache.invalidate(std::nullopt); };
    auto discarded = cache.roots();
    ASSERT_TRUE(discarded.ok());
    EXPECT_EQ(mountsOf(*discarded), std::vector<std::string>{"/mnt/a"});  // the earlier snapshot's
}

TEST(FinderRootInventoryCache, AnEmptyInventoryKeepsThePreviousVolumesAndStaysInvalidated) {
    Inventory inv;
    FinderRootInventoryCache cache(inv.providers());
    auto none = cache.roots();
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().code, 2);

    inv.volumes = {volume("A", "/mnt/a")};
    ASSERT_TRUE(cache.roots().ok());
    cache.invalidate("disk disappeared");
    inv.volumes.clear();
    auto kept = cache.roots();
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(mountsOf(*kept), std::vector<std::string>{"/mnt/a"});
    const int before = inv.listings;
    ASSERT_TRUE(cache.roots().ok());
    // Compared with a count taken just before, so only the last request matters: a stored answer
    // would leave the count unchanged.
    EXPECT_EQ(inv.listings, before + 1);  // degraded: the next request lists again
}

TEST(FinderTopLevelDirectories, OtherVolumesObserveTheirMountPath) {
    // With the flag false, the list passed in adds nothing: "/old" does not come back.
    EXPECT_EQ(finderTopLevelDirectories("/mnt/x", false, {"/old"}), std::vector<std::string>{"/mnt/x"});
}

}  // namespace
}  // namespace tr::service
