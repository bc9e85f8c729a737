// The delta read from the tree's change records must equal the one a full
// scan of the new snapshot compared with the old one gives, whatever
// happened in between.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "helper/history/scanner/ChangedScan.hpp"
#include "platform/btrfs/Subvolumes.hpp"
#include "shared/core/UniqueFd.hpp"
#include "tests/support/BtrfsFixture.hpp"

namespace tr::history {
namespace {

namespace fs = std::filesystem;
using SnapshotIndex::Entry;
using tr::testing::BtrfsFixture;
using tr::testing::runChecked;

using Entries = std::map<std::string, Entry>;

// The head as the old snapshot's full scan.
class MapHead : public HeadView {
public:
    explicit MapHead(const Entries& rows) : rows_(rows) {}
    std::optional<Entry> entry(const std::string& path) override {
        auto it = rows_.find(path);
        return it == rows_.end() ? std::nullopt : std::optional<Entry>(it->second);
    }
    void childNames(const std::string& folder, std::vector<std::string>& out) override {
        const std::string prefix = folder == "/" ? "/" : folder + "/";
        for (auto it = rows_.upper_bound(prefix); it != rows_.end() && it->first.starts_with(prefix); ++it)
            if (it->first.find('/', prefix.size()) == std::string::npos && it->first != prefix)
                out.push_back(it->first.substr(prefix.size()));
    }
    void descendants(const std::string& folder, std::vector<Entry>& out) override {
        const std::string prefix = folder == "/" ? "/" : folder + "/";
        for (auto it = rows_.upper_bound(prefix); it != rows_.end() && it->first.starts_with(prefix); ++it)
            out.push_back(it->second);
    }

private:
    const Entries& rows_;
};

Entries fullScan(const std::string& root, const ScanOptions& options) {
    auto r = SnapshotScanner{}.scan(root, options);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().description);
    Entries out;
    if (r.ok()) r->forEachEntry([&](const Entry& e) { out.emplace(e.path, e); });
    return out;
}

ChangeMap fullDelta(const Entries& before, const Entries& after) {
    ChangeMap out;
    for (const auto& [path, e] : after) {
        auto it = before.find(path);
        if (it == before.end()) out.emplace(path, PathTransition{std::nullopt, e});
        else if (!(it->second == e)) out.emplace(path, PathTransition{it->second, e});
    }
    for (const auto& [path, e] : before)
        if (!after.contains(path)) out.emplace(path, PathTransition{e, std::nullopt});
    return out;
}

uint64_t creationTransaction(const std::string& snapshot) {
    UniqueFd fd(::open(snapshot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    btrfs::SubvolumeFacts facts;
    EXPECT_EQ(btrfs::subvolumeFacts(fd.get(), 0, facts), 0);
    return facts.otransid;
}

// Changes that the tree no longer allows (a parent turned into a file)
// are skipped: the rounds stay random without failing.
void put(const std::string& path, size_t bytes, std::mt19937& rng) {
    std::string data(bytes, '\0');
    for (auto& c : data) c = char(rng());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Random changes to the live volume. Nested subvolumes live under /subs,
// which nothing else touches (they need their own calls to go).
class Churn {
public:
    Churn(std::string volume, uint32_t seed) : v_(std::move(volume)), rng_(seed) {}

    void populate() {
        for (const char* d : {"/a", "/a/b", "/a/b/c", "/d", "/d/cache", "/cache", "/e", "/e/f", "/subs", "/keep"})
            fs::create_directory(v_ + d, ec_);
        for (int i = 0; i < 150; ++i) put(pick(folders()) + "/f" + std::to_string(next_++), size(), rng_);
        fs::create_symlink("a/b", v_ + "/e/link");
        runChecked({"btrfs", "-q", "subvolume", "create", v_ + "/subs/s0"});
    }

    void round(int changes) {
        for (int i = 0; i < changes; ++i) change();
    }
    // A snapshot a restore may copy from.
    void restoreFrom(std::string snapshot) { snapshots_.push_back(std::move(snapshot)); }

private:
    size_t size() { return rng_() % 3 == 0 ? 6000 + rng_() % 9000 : rng_() % 900; }
    template <class T>
    const T& pick(const std::vector<T>& from) {
        return from[rng_() % from.size()];
    }
    bool inSubs(const std::string& p) const {
        if (p.starts_with(v_ + "/subs")) return true;
        for (const auto& s : placed_)
            if (p == s || p.starts_with(s + "/")) return true;
        return false;
    }
    std::vector<std::string> folders() const {
        std::vector<std::string> out{v_};
        for (auto& e : fs::recursive_directory_iterator(v_))
            if (e.is_directory() && !e.is_symlink() && !inSubs(e.path())) out.push_back(e.path());
        return out;
    }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (auto& e : fs::recursive_directory_iterator(v_))
            if (e.is_regular_file() && !e.is_symlink() && !inSubs(e.path())) out.push_back(e.path());
        return out;
    }
    std::string fresh(const std::string& folder) { return folder + "/n" + std::to_string(next_++); }

    void change() {
        const auto all = files();
        const auto dirs = folders();
        const int kind = int(rng_() % 18);
        if (all.empty() && kind < 6) return put(fresh(pick(dirs)), size(), rng_);
        switch (kind) {
            case 0: return put(pick(all), size(), rng_);  // rewritten
            case 1: (void)::chmod(pick(all).c_str(), 0600 | (rng_() % 2 ? 044 : 0)); return;
            case 2: {  // the time alone
                const timespec times[2] = {{0, UTIME_OMIT}, {time_t(1'600'000'000 + rng_() % 1000), 5}};
                (void)::utimensat(AT_FDCWD, pick(all).c_str(), times, AT_SYMLINK_NOFOLLOW);
                return;
            }
            case 3: (void)::rename(pick(all).c_str(), fresh(pick(dirs)).c_str()); return;  // across folders
            case 4: (void)::link(pick(all).c_str(), fresh(pick(dirs)).c_str()); return;    // one more link
            case 5: {  // a file becomes a folder with the same name
                const std::string f = pick(all);
                fs::remove(f, ec_);
                fs::create_directory(f, ec_);
                return put(f + "/inner", size(), rng_);
            }
            case 6: return put(fresh(pick(dirs)), size(), rng_);
            case 7: {  // a new folder with files
                const std::string d = fresh(pick(dirs));
                fs::create_directory(d, ec_);
                for (int i = 0; i < 3; ++i) put(fresh(d), size(), rng_);
                return;
            }
            case 8: case 9: {  // a folder moves elsewhere, or goes with all it holds
                if (dirs.size() < 4) return;
                const std::string d = pick(dirs);
                if (d == v_) return;
                if (kind == 9) {
                    fs::remove_all(d, ec_);
                    return;
                }
                const std::string to = fresh(pick(dirs));
                if (to.starts_with(d + "/")) return;
                (void)::rename(d.c_str(), to.c_str());
                return;
            }
            case 10: {  // a folder becomes a link
                const std::string d = pick(dirs);
                if (d == v_) return;
                fs::remove_all(d, ec_);
                fs::create_symlink("elsewhere", d, ec_);
                return;
            }
            case 11: {  // a nested subvolume comes, or takes the name of a folder or a file
                std::string s = v_ + "/subs/s" + std::to_string(next_++);
                if (rng_() % 2) {
                    const std::string at = rng_() % 2 || all.empty() ? pick(dirs) : pick(all);
                    if (at == v_ || at.starts_with(v_ + "/keep")) return;
                    fs::remove_all(at, ec_);
                    s = at;
                    placed_.push_back(s);
                }
                runChecked({"btrfs", "-q", "subvolume", "create", s});
                put(s + "/inside", 10, rng_);
                return;
            }
            case 12: {  // two files, or two folders apart, exchange their names
                std::string x, y;
                if (rng_() % 2) {
                    if (all.size() < 2) return;
                    x = pick(all), y = pick(all);
                } else {
                    x = pick(dirs), y = pick(dirs);
                    if (x == v_ || y == v_ || x.starts_with(y + "/") || y.starts_with(x + "/")) return;
                }
                if (x != y) (void)::renameat2(AT_FDCWD, x.c_str(), AT_FDCWD, y.c_str(), RENAME_EXCHANGE);
                return;
            }
            case 13: {  // deleted, its name noted to come back; a second name may keep the inode
                const std::string f = pick(all);
                if (rng_() % 2) (void)::link(f.c_str(), (v_ + "/keep/" + std::to_string(next_++)).c_str());
                gone_.push_back(f);
                fs::remove(f, ec_);
                return;
            }
            case 14: {  // a deleted name comes back: a new file, or an inode a second name kept
                if (gone_.empty()) return;
                const std::string f = gone_.back();
                gone_.pop_back();
                if (fs::exists(f, ec_) || !fs::is_directory(fs::path(f).parent_path(), ec_)) return;
                const auto kept = files();
                for (const auto& k : kept)
                    if (k.starts_with(v_ + "/keep/") && rng_() % 2) {
                        (void)::link(k.c_str(), f.c_str());
                        return;
                    }
                return put(f, size(), rng_);
            }
            case 15: {  // renamed away, a new file under the old name
                const std::string f = pick(all);
                if (::rename(f.c_str(), fresh(pick(dirs)).c_str()) == 0) put(f, size(), rng_);
                return;
            }
            case 16: {  // a deleted name restored from the newest snapshot that holds it, as a copy
                if (gone_.empty()) return;
                const std::string f = gone_.back();
                if (fs::exists(f, ec_) || !fs::is_directory(fs::path(f).parent_path(), ec_)) return;
                for (auto s = snapshots_.rbegin(); s != snapshots_.rend(); ++s) {
                    const std::string from = *s + f.substr(v_.size());
                    if (!fs::is_regular_file(from, ec_)) continue;
                    gone_.pop_back();
                    runChecked({"cp", "--reflink=always", "--preserve=all", from, f});
                    return;
                }
                return;
            }
            case 17: {  // a folder goes and comes back holding other files
                if (dirs.size() < 4) return;
                const std::string d = pick(dirs);
                if (d == v_ || d.starts_with(v_ + "/keep") || d.starts_with(v_ + "/d/cache")) return;
                fs::remove_all(d, ec_);
                fs::create_directory(d, ec_);
                return put(fresh(d), size(), rng_);
            }
            default: {  // inside the excluded folders
                fs::create_directories(v_ + "/d/cache/deep", ec_);
                return put(v_ + "/d/cache/deep/" + std::to_string(rng_() % 4), size(), rng_);
            }
        }
    }

    std::string v_;
    std::mt19937 rng_;
    std::vector<std::string> gone_;  // deleted files' names, newest last
    std::vector<std::string> snapshots_;
    std::vector<std::string> placed_;  // subvolumes made at a name the tree held
    int next_ = 0;
    std::error_code ec_;
};

TEST(ChangedScan, EqualsTheFullScanDeltaOnRandomChanges) {
    struct Case {
        uint32_t seed;
        bool excludeCache;
        bool parallel;  // folders read on several workers
    } cases[] = {{1, true, false}, {2, false, true}, {3, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE("seed " + std::to_string(c.seed));
        BtrfsFixture fx;
        ExclusionRules rules;
        if (c.excludeCache) rules.names.insert("cache");
        ScanOptions options;
        options.parallel = c.parallel;
        options.workerCount = c.parallel ? 3 : 0;
        options.skipUnreadable = true;
        options.exclusions = &rules;

        Churn churn(fx.volume(), c.seed);
        churn.populate();
        std::string previous = fx.topLevel() + "/snap0";
        runChecked({"btrfs", "-q", "subvolume", "snapshot", "-r", fx.volume(), previous});
        Entries head = fullScan(previous, options);
        churn.restoreFrom(previous);
        for (int round = 1; round <= 6; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            churn.round(round == 1 ? 0 : 3 * round);  // the first: nothing changed
            const std::string next = fx.topLevel() + "/snap" + std::to_string(round);
            runChecked({"btrfs", "-q", "subvolume", "snapshot", "-r", fx.volume(), next});
            Entries now = fullScan(next, options);
            churn.restoreFrom(next);

            MapHead view(head);
            auto delta = scanChangesSince(SnapshotScanner{}, next, creationTransaction(previous), view, options);
            if (!delta.ok()) FAIL() << delta.error().description;
            EXPECT_EQ(delta->changes, fullDelta(head, now));
            if (round == 1) {
                EXPECT_TRUE(delta->changes.empty());
            }
            head = std::move(now);
            previous = next;
        }
    }
}

// What cannot be read from a read-only tree is refused, so that the caller
// walks in full.
TEST(ChangedScan, RefusesATreeThatIsNotAReadOnlySnapshot) {
    BtrfsFixture fx;
    Entries none;
    MapHead view(none);
    for (const std::string& root : {fx.volume(), fx.volume() + "/missing", std::string("relative")}) {
        auto delta = scanChangesSince(SnapshotScanner{}, root, 0, view, ScanOptions{});
        EXPECT_FALSE(delta.ok()) << root;
    }
}

}  // namespace
}  // namespace tr::history
