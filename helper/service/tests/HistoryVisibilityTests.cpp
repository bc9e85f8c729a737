// Which changed paths a caller may see, decided on real folders as that
// caller (the tests run as root).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "helper/service/HistoryVisibility.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TemporaryAccount.hpp"

namespace tr::service {
namespace {

namespace fs = std::filesystem;
using Kind = DiffResult::ChangeKind;

// A volume stand-in: public, closed and own folders, and another user's home.
struct VolumeTree {
    tr::testing::TempDir dir;
    explicit VolumeTree(uid_t owner) {
        ::chmod(dir.path().c_str(), 0755);
        for (auto [name, mode, uid] : {std::tuple{"pub", 0755, uid_t(0)}, {"closed", 0700, uid_t(0)},
                                       {"mine", 0700, owner}, {"home", 0755, uid_t(0)}, {"home/other", 0755, 54321}}) {
            fs::create_directories(dir.file(name));
            ::chmod(dir.file(name).c_str(), mode);
            EXPECT_EQ(::chown(dir.file(name).c_str(), uid, uid), 0);
        }
    }
    const std::string& root() const { return dir.path(); }
};

DiffResult::Row row(std::string path, Kind kind, std::optional<std::string> oldPath = std::nullopt) {
    DiffResult::Row r;
    r.path = std::move(path);
    r.kind = kind;
    r.oldPath = std::move(oldPath);
    return r;
}

std::vector<std::string> paths(const DiffResult& result) {
    std::vector<std::string> out;
    for (const auto& r : result.rows) out.push_back(r.path);
    for (const auto& e : result.treeEntries) out.push_back("tree:" + e.path);
    return out;
}

struct Checks {
    std::atomic<int> threads{0};
    daemon::PeerAuthorization* authorization;
    daemon::PeerVisibility* homes;
    explicit Checks(const std::string& root) {
        daemon::PeerAuthorization::Config config;
        config.beforeCheck = [this](const std::string&, uid_t) { ++threads; };
        // Lives for the process, as a stuck check's thread may still use it.
        authorization = new daemon::PeerAuthorization(config);
        homes = new daemon::PeerVisibility(
            [root](Date) {
                return std::vector<HomeDirectory>{{54321, "other", root + "/home/other", root, "/home/other"}};
            },
            [] { return Date::now(); });
    }
};

// The live inode of a folder of the tree, 0 when there is none.
uint64_t liveInode(const VolumeTree& tree, const std::string& folder) {
    struct ::stat st {};
    return ::lstat((tree.root() + folder).c_str(), &st) == 0 ? st.st_ino : 0;
}

// A caller's view of the tree with the index and the snapshots at hand: the
// index holds `indexed(folder)` for each folder (0: none), and the snapshots
// show a deleted folder when `snapshotsShow`. The questions are kept.
struct IndexedView {
    std::set<std::string> levelsAsked;
    std::vector<std::string> deletedAsked;
    std::optional<HistoryVisibility> visibility;
    IndexedView(const VolumeTree& tree, Checks& checks, uid_t uid, std::function<uint64_t(const std::string&)> indexed,
                bool snapshotsShow) {
        auto made = HistoryVisibility::forCaller({uid, false}, tree.root(), *checks.authorization, *checks.homes);
        EXPECT_TRUE(made.ok());
        if (!made.ok()) return;
        visibility.emplace(std::move(*made));
        visibility->useIndexedFolders([this, indexed](const std::vector<std::string>& folders) {
            std::map<std::string, uint64_t> out;
            for (const auto& f : folders) {
                levelsAsked.insert(f);
                if (const uint64_t inode = indexed(f)) out[f] = inode;
            }
            return Result<std::map<std::string, uint64_t>>(out);
        });
        visibility->useDeletedFolderCheck([this, snapshotsShow](const std::vector<std::string>& folders) {
            deletedAsked.insert(deletedAsked.end(), folders.begin(), folders.end());
            return Result<std::vector<bool>>(std::vector<bool>(folders.size(), snapshotsShow));
        });
    }
    IndexedView(const IndexedView&) = delete;
    IndexedView& operator=(const IndexedView&) = delete;
};

DiffResult sample() {
    DiffResult result;
    result.rows = {
        row("/top", Kind::added),
        row("/pub/f", Kind::modified),
        row("/closed/g", Kind::deleted),
        row("/mine/h", Kind::added),
        row("/mine/gone/x", Kind::deleted),      // gone below the caller's own folder
        row("/pub/gone/x", Kind::deleted),       // gone below a folder of root's
        row("/closed/gone/y", Kind::deleted),    // gone below a closed folder
        row("/home/other/f", Kind::modified),    // another user's home, readable or not
        row("/pub/new", Kind::moved, "/closed/old"),
        row("/pub/new2", Kind::moved, "/pub/old2"),
    };
    result.treeEntries = {{"/pub", DiffResult::EntryType::directory, 0},
                          {"/closed/g", DiffResult::EntryType::file, 1}};
    result.truncated = true;
    result.totalRowCount = 300000;
    return result;
}

TEST(HistoryVisibility, KeepsWhatTheCallerCouldReadThemselves) {
    tr::testing::TemporaryAccount account;
    VolumeTree tree(account.uid());
    Checks checks(tree.root());

    struct Case {
        const char* name;
        HistoryVisibility::Caller caller;
        std::vector<std::string> kept;
    };
    const std::vector<std::string> everything = paths(sample());
    const Case cases[] = {
        {"root sees all", {0u, false}, everything},
        {"an administrator sees all", {account.uid(), true}, everything},
        {"a user sees their own and the open folders",
         {account.uid(), false},
         {"/top", "/pub/f", "/mine/h", "/mine/gone/x", "/pub/new2", "tree:/pub"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        checks.threads = 0;
        auto visibility = HistoryVisibility::forCaller(c.caller, tree.root(), *checks.authorization, *checks.homes);
        ASSERT_TRUE(visibility.ok());
        auto result = sample();
        ASSERT_TRUE(visibility->filter(result).ok());
        EXPECT_EQ(paths(result), c.kept);
        EXPECT_TRUE(result.truncated);
        // The count a user is shown counts only what that user sees.
        const bool all = c.kept == everything;
        EXPECT_EQ(result.totalRowCount, all ? 300000 : int64_t(result.rows.size()));
        // Every folder of the answer in one check, not one thread each.
        EXPECT_LE(checks.threads.load(), 1);

        // A tree written as it is read is judged as the same entries held.
        auto visibilityForTree =
            HistoryVisibility::forCaller(c.caller, tree.root(), *checks.authorization, *checks.homes);
        ASSERT_TRUE(visibilityForTree.ok());
        auto rowsOnly = sample();
        SnapshotIndex::SortedEntryList entries;
        for (const auto& e : rowsOnly.treeEntries)
            entries.push_back({e.type == DiffResult::EntryType::directory ? SnapshotIndex::EntryType::directory
                                                                          : SnapshotIndex::EntryType::file,
                               e.path});
        rowsOnly.treeEntries.clear();
        auto shown = visibilityForTree->filter(rowsOnly, entries);
        ASSERT_TRUE(shown.ok());
        std::vector<std::string> kept = paths(rowsOnly);
        size_t at = 0;
        entries.forEach([&](const SnapshotIndex::Entry& e) {
            if (shown->empty() || (*shown)[at]) kept.push_back("tree:" + e.path);
            ++at;
        });
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(shown->empty(), all);
    }
}

// A folder the caller may not search is a hidden tree only when it, the
// folders above it and every folder the head holds below it are the indexed
// ones: a folder below it that is not (a folder replaced since) may hold
// rows the snapshots that held it show.
TEST(HistoryVisibility, AHiddenTreeIsAClosedFolderWhoseWholeTreeIsTheIndexedOne) {
    tr::testing::TemporaryAccount account;
    VolumeTree tree(account.uid());
    Checks checks(tree.root());
    for (const char* folder : {"closed/a/b", "pub/c", "listless/open", "mine/d"}) fs::create_directories(tree.dir.file(folder));
    ::chmod(tree.dir.file("closed/a").c_str(), 0755);
    ::chmod(tree.dir.file("closed/a/b").c_str(), 0755);
    ::chmod(tree.dir.file("listless").c_str(), 0711);  // searchable, not readable
    ::chmod(tree.dir.file("listless/open").c_str(), 0755);
    ::chmod(tree.dir.file("pub/c").c_str(), 0755);
    const auto inodeOf = [&](const std::string& folder) { return liveInode(tree, folder); };
    using Folders = std::vector<std::pair<std::string, uint64_t>>;
    struct Case {
        const char* name;
        std::optional<Folders> below;  // what the head holds below /closed
        bool hidden;
    };
    const Folders indexed{{"/closed/a", inodeOf("/closed/a")}, {"/closed/a/b", inodeOf("/closed/a/b")}};
    const Case cases[] = {
        {"every folder below is the indexed one", indexed, true},
        {"a folder below was replaced", Folders{indexed[0], {"/closed/a/b", inodeOf("/closed/a/b") + 1}}, false},
        {"a folder below is gone", Folders{indexed[0], indexed[1], {"/closed/a/gone", 999999}}, false},
        {"too many folders below", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IndexedView view(tree, checks, account.uid(), inodeOf, false);
        ASSERT_TRUE(view.visibility);
        auto& visibility = view.visibility;
        visibility->useHeadFolders([&](const std::string& folder, size_t) {
            EXPECT_EQ(folder, "/closed");
            return Result<std::optional<Folders>>(c.below);
        });
        EXPECT_FALSE(visibility->isHiddenTree("/closed")) << "not met yet";
        auto seen = visibility->visible({"/closed/a/b/f", "/pub/c/f", "/listless/open/f", "/mine/d/f", "/listless/f"});
        ASSERT_TRUE(seen.ok());
        EXPECT_EQ(*seen, (std::vector<bool>{false, true, true, true, false}));
        // Met on the way: only the folder the caller may not search, not
        // the one they may search but not read.
        EXPECT_EQ(visibility->closedFolders(), std::vector<std::string>{"/closed"});
        EXPECT_TRUE(visibility->closedFolders().empty()) << "each is told once";
        EXPECT_EQ(visibility->isHiddenTree("/closed"), c.hidden);
        EXPECT_FALSE(visibility->isHiddenTree("/listless"));
    }
    // Without the index's folders, nothing is a hidden tree.
    auto plain = HistoryVisibility::forCaller({account.uid(), false}, tree.root(), *checks.authorization, *checks.homes);
    ASSERT_TRUE(plain.ok());
    ASSERT_TRUE(plain->visible({"/closed/a/b/f"}).ok());
    EXPECT_FALSE(plain->isHiddenTree("/closed"));
}

// Many folders of one batch refused inside a closed folder: its tree is
// decided there, and when hidden their levels are not looked at one by
// one. A folder replaced below it keeps the tree open, and is judged as the
// snapshots had it.
TEST(HistoryVisibility, ABatchInsideAHiddenTreeIsJudgedByTheTree) {
    tr::testing::TemporaryAccount account;
    VolumeTree tree(account.uid());
    Checks checks(tree.root());
    std::vector<std::string> below{"/closed/swap"};
    for (size_t i = 0; i < HistoryVisibility::kHiddenTreeFoldersWorthDeciding; ++i)
        below.push_back(fmt::format("/closed/d{:03}", i));
    for (const auto& folder : below) {
        fs::create_directories(tree.root() + folder);
        ::chmod((tree.root() + folder).c_str(), 0755);
    }
    std::sort(below.begin(), below.end());
    const auto inodeOf = [&](const std::string& folder) { return liveInode(tree, folder); };
    std::vector<std::string_view> paths;
    std::vector<std::string> files;
    for (const auto& folder : below) files.push_back(folder + "/f");
    for (const auto& file : files) paths.push_back(file);
    for (const bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "/closed/swap replaced since the index" : "every folder the indexed one");
        // What the index holds: the live inodes, but another for a folder replaced since.
        const auto indexedInode = [&](const std::string& folder) {
            return inodeOf(folder) + (swapped && folder == "/closed/swap" ? 1 : 0);
        };
        int treesRead = 0;
        // The snapshots held every folder open.
        IndexedView view(tree, checks, account.uid(), [&](const std::string& f) { return inodeOf(f) ? indexedInode(f) : 0; },
                         true);
        ASSERT_TRUE(view.visibility);
        auto& visibility = view.visibility;
        const auto& levelsAsked = view.levelsAsked;
        const auto& deletedAsked = view.deletedAsked;
        visibility->useHeadFolders([&](const std::string& folder, size_t) {
            ++treesRead;
            EXPECT_EQ(folder, "/closed");
            std::vector<std::pair<std::string, uint64_t>> out;
            for (const auto& f : below) out.emplace_back(f, indexedInode(f));
            return Result<std::optional<std::vector<std::pair<std::string, uint64_t>>>>(out);
        });
        auto seen = visibility->visible(paths);
        ASSERT_TRUE(seen.ok());
        for (size_t i = 0; i < below.size(); ++i)
            EXPECT_EQ((*seen)[i], swapped && below[i] == "/closed/swap") << below[i];
        EXPECT_EQ(treesRead, 1);
        EXPECT_EQ(visibility->isHiddenTree("/closed"), !swapped);
        EXPECT_EQ(treesRead, 1) << "decided once";
        if (swapped) {
            EXPECT_EQ(deletedAsked, std::vector<std::string>{"/closed/swap"});
        } else {
            EXPECT_TRUE(deletedAsked.empty());
            EXPECT_FALSE(levelsAsked.contains("/closed/d000")) << "a folder of the hidden tree was looked at alone";
        }
    }
}

// Folders the head no longer holds, refused by the caller's walk inside a
// closed folder, are judged by the snapshots that held them whatever the
// batch holds: the tree's shortcut hides only the folders the head holds
// there. Around the count at which a tree is decided.
TEST(HistoryVisibility, FoldersTheHeadNoLongerHoldsAreJudgedByTheSnapshotsAtAnyBatchSize) {
    tr::testing::TemporaryAccount account;
    VolumeTree tree(account.uid());
    Checks checks(tree.root());
    constexpr size_t kDecided = HistoryVisibility::kHiddenTreeFoldersWorthDeciding;
    static_assert(kDecided == 64);
    std::vector<std::string> live;
    for (size_t i = 0; i < kDecided; ++i) {
        live.push_back(fmt::format("/closed/held{:03}", i));
        fs::create_directories(tree.root() + live.back());
        ::chmod((tree.root() + live.back()).c_str(), 0755);
    }
    const auto inodeOf = [&](const std::string& folder) { return liveInode(tree, folder); };
    struct Case {
        size_t deleted;  // folders gone from the volume and the head, open in the snapshots
        size_t held;     // live folders the head holds
        bool treeDecided;
    };
    const Case cases[] = {
        {kDecided - 1, 0, false},
        {kDecided, 0, true},
        {kDecided, kDecided, true},
        {0, kDecided - 1, false},
        {0, kDecided, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} deleted, {} held", c.deleted, c.held));
        std::vector<std::string> files, deleted;
        for (size_t i = 0; i < c.deleted; ++i) {
            deleted.push_back(fmt::format("/closed/gone{:03}", i));
            files.push_back(deleted.back() + "/f");
        }
        const std::vector<std::string> held(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(c.held));
        for (const auto& folder : held) files.push_back(folder + "/f");
        IndexedView view(tree, checks, account.uid(), inodeOf, true);
        ASSERT_TRUE(view.visibility);
        int treesRead = 0;
        view.visibility->useHeadFolders([&](const std::string& folder, size_t) {
            ++treesRead;
            EXPECT_EQ(folder, "/closed");
            std::vector<std::pair<std::string, uint64_t>> out;
            for (const auto& f : held) out.emplace_back(f, inodeOf(f));
            return Result<std::optional<std::vector<std::pair<std::string, uint64_t>>>>(out);
        });
        std::vector<std::string_view> paths(files.begin(), files.end());
        auto seen = view.visibility->visible(paths);
        ASSERT_TRUE(seen.ok());
        for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ((*seen)[i], i < c.deleted) << files[i];
        EXPECT_EQ(view.deletedAsked, deleted);
        EXPECT_EQ(treesRead, c.treeDecided ? 1 : 0);
        if (!held.empty()) {
            EXPECT_NE(view.levelsAsked.contains(held.front()), c.treeDecided)
                << "a held folder is looked at alone only outside a decided tree";
        }
    }
}

// A folder moved away with a link left at its name: the link leads to the
// very folder the index holds there, but is no folder, so the path counts
// as deleted and the snapshots judge it.
TEST(HistoryVisibility, ALinkAtAFoldersPathIsNotTheIndexedFolder) {
    tr::testing::TemporaryAccount account;
    VolumeTree tree(account.uid());
    Checks checks(tree.root());
    fs::create_directories(tree.dir.file("pub/moved"));
    ::chmod(tree.dir.file("pub/moved").c_str(), 0755);
    fs::create_directory_symlink("moved", tree.dir.file("pub/was"));
    struct ::stat moved {};
    ASSERT_EQ(::stat(tree.dir.file("pub/moved").c_str(), &moved), 0);
    for (const bool snapshotsShowIt : {false, true}) {
        SCOPED_TRACE(snapshotsShowIt ? "the snapshots show it" : "the snapshots hide it");
        IndexedView view(
            tree, checks, account.uid(),
            [&](const std::string& f) { return f == "/pub/was" ? uint64_t(moved.st_ino) : liveInode(tree, f); },
            snapshotsShowIt);
        ASSERT_TRUE(view.visibility);
        auto seen = view.visibility->visible({"/pub/was/f", "/pub/moved/f"});
        ASSERT_TRUE(seen.ok());
        EXPECT_EQ(*seen, (std::vector<bool>{snapshotsShowIt, true}));
        EXPECT_EQ(view.deletedAsked, std::vector<std::string>{"/pub/was"});
    }
}

TEST(HistoryVisibility, AnUnknownCallerGetsNoAnswer) {
    VolumeTree tree(0);
    Checks checks(tree.root());
    for (auto caller : {HistoryVisibility::Caller{std::nullopt, false}, HistoryVisibility::Caller{3999999u, false},
                        HistoryVisibility::Caller{std::nullopt, true}}) {
        auto visibility = HistoryVisibility::forCaller(caller, tree.root(), *checks.authorization, *checks.homes);
        ASSERT_FALSE(visibility.ok());
        EXPECT_EQ(visibility.error().code, 1099);
        EXPECT_EQ(visibility.error().description, "Could not securely resolve the requesting user's identity");
    }
}

}  // namespace
}  // namespace tr::service
