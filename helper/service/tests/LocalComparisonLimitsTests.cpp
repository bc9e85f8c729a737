// Root walks the trees a local comparison names: its disk reads run in the
// idle class and each user has one comparison running at a time.
#include <gtest/gtest.h>
#include <linux/ioprio.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/service/LocalComparisonMethods.hpp"
#include "helper/stores/tests/StoreTestSupport.hpp"
#include "platform/dirlist/IoPriority.hpp"

namespace tr::service {
namespace {

class LocalComparisonLimits : public stores::testing::LoggedStateRootTest {};

TEST_F(LocalComparisonLimits, TheWalkRunsIdleAndASecondRequestOfTheSameUserIsRefused) {
    auto made = history::SnapshotHistoryManager::create(apfs::APFSManager());
    ASSERT_TRUE(made) << made.error().description;
    auto history = *made;
    const std::string tree = root_.path() + "/tree";
    for (const char* folder : {"a", "b", "a/c"}) std::filesystem::create_directories(tree + "/" + folder);
    tr::testing::writeFile(tree + "/a/c/file", "data");

    std::mutex lock;
    std::vector<int> ioClasses;
    std::promise<void> walking, release;
    auto released = release.get_future().share();
    bool first = true;
    // Called on the walk's threads before each folder below the root.
    history->scanner.beforeOpeningDirectory = [&](const std::string&) {
        bool hold = false;
        {
            std::lock_guard g(lock);
            ioClasses.push_back(dirlist::currentThreadIOClass());
            hold = std::exchange(first, false);
        }
        if (!hold) return;
        walking.set_value();
        released.wait();
    };
    auto compare = [&] { return compareLocalPathsForCaller(tree, tree, false, std::nullopt, 0u, {.history = history}); };

    auto running = std::async(std::launch::async, compare);
    // Lets the held walk go on every way out, before `running` waits for it.
    struct Release {
        std::promise<void>& promise;
        bool done = false;
        void now() {
            if (!std::exchange(done, true)) promise.set_value();
        }
        ~Release() { now(); }
    } letGo{release};
    walking.get_future().wait();
    auto second = compare();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().code, 1099);
    EXPECT_EQ(second.error().description, "Another comparison of yours is still running; try again when it has finished.");
    letGo.now();
    auto done = running.get();
    ASSERT_TRUE(done.ok()) << done.error().description;

    EXPECT_TRUE(compare().ok()) << "the slot is free again once the first has ended";
    std::lock_guard g(lock);
    ASSERT_FALSE(ioClasses.empty());
    for (int ioClass : ioClasses) EXPECT_EQ(ioClass, IOPRIO_CLASS_IDLE);
}

}  // namespace
}  // namespace tr::service
