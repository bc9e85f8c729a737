// Random changes to a real btrfs volume, a read-only snapshot after each
// step, every snapshot scanned and indexed as baseline then deltas. At every
// XID the store's reconstruction must equal a fresh scan of that snapshot,
// also after random deletions and their compaction. The seed is printed on
// failure; TESSARUNE_HISTORY_PROPERTY_SEED replays a run and
// TESSARUNE_HISTORY_PROPERTY_SCALE makes the runs larger.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "helper/history/scanner/SnapshotScanner.hpp"
#include "helper/history/store/tests/HistoryStoreTestSupport.hpp"
#include "platform/btrfs/Subvolumes.hpp"
#include "shared/core/UniqueFd.hpp"
#include "tests/support/BtrfsFixture.hpp"

namespace tr::history::testing {
namespace {

namespace fs = std::filesystem;
using SnapshotIndex::Entry;
using SnapshotIndex::ShardedEntries;
using State = std::map<std::string, Entry>;
using tr::testing::BtrfsFixture;
using tr::testing::runChecked;

// Keyed by path, so both states come out in the same byte order and can be looked up by name. Of
// two entries with the same path, emplace keeps the first.
State byPath(const ShardedEntries& entries) {
    State out;
    entries.forEachEntry([&](const Entry& e) { out.emplace(e.path, e); });
    return out;
}

// Keeps printable ASCII and writes other bytes as hex, so invalid UTF-8 or a newline in a name
// cannot garble a failure message: the byte 0xff comes out as \xff. The loop variable is unsigned
// because a signed char would turn bytes from 0x80 up negative and spoil both the range test and
// the hex digits.
std::string printable(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) out += c >= 0x20 && c < 0x7f ? std::string(1, char(c)) : fmt::format("\\x{:02x}", c);
    return out;
}

std::string describe(const Entry& e) {
    return fmt::format("type {} inode {} parent {} size {} mtime {} meta {} generation {}", int(e.type), e.inode,
                       e.parentInode, e.size, e.mtimeNS, e.metaBits, e.generation);
}

// The paths where two states differ, one line each; empty when equal.
std::string difference(const State& scanned, const State& stored) {
    // Two passes are needed: the first finds paths that the store lacks or holds with other
    // values, the second those that only the store has. The text is built for the failure message,
    // so the caller just compares it with an empty string.
    std::string out;
    for (const auto& [p, e] : scanned) {
        auto it = stored.find(p);
        if (it == stored.end())
            out += fmt::format("only scanned {}: {}\n", printable(p), describe(e));
        else if (!(it->second == e))
            out += fmt::format("differs {}: scanned {} / stored {}\n", printable(p), describe(e), describe(it->second));
    }
    for (const auto& [p, e] : stored)
        if (!scanned.contains(p)) out += fmt::format("only stored {}: {}\n", printable(p), describe(e));
    return out;
}

// Changes a live tree at random, as a user would between snapshots.
class TreeMutator {
public:
    TreeMutator(std::string root, uint32_t seed) : root_(std::move(root)), rng_(seed) {}

    // Each operation lists the tree afresh, so it sees what the ones before it did. pick(12) gives
    // 0 to 11, and both 4 and 11 rewrite a file, which makes that twice as likely as any other
    // change. An operation that finds nothing to work on does nothing.
    void step(int operations) {
        for (int i = 0; i < operations; ++i) {
            switch (pick(12)) {
                case 0: createFile(); break;
                case 1: createFolder(); break;
                case 2: createOther(); break;
                case 3: remove(); break;
                case 4: rewrite(); break;
                case 5: renameEntry(); break;
                case 6: moveFolder(); break;
                case 7: changeMode(); break;
                case 8: changeOwner(); break;
                case 9: changeFlags(); break;
                case 10: swapKind(); break;
                default: rewrite(); break;
            }
        }
    }

    // Four folders come first so that the files have places to spread over; after that about one
    // new entry in six is a folder.
    void populate(int files) {
        for (int i = 0; i < 4; ++i) createFolder();
        for (int i = 0; i < files; ++i) (pick(6) == 0 ? createFolder() : createFile());
    }

private:
    // A number from 0 to n - 1, as the distribution includes both ends. n must be at least 1: with
    // 0, n - 1 would wrap to the largest size_t.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

    std::string randomName() {
        // NFC and NFD spellings, invalid UTF-8, a newline, case twins.
        static const char* pool[] = {"report",      "Report.pdf", "caf\xc3\xa9",  "cafe\xcc\x81", "bad\xff",
                                     "bad\xfe",     "line\nbreak", "notes",       "NOTES",        "a b",
                                     "\xe6\x97\xa5", "x\x01y",     ".hidden",     "z"};
        // Two names in three get a running number; the rest stay bare, so the same spelling turns
        // up in several folders and case twins such as notes and NOTES can meet in one.
        std::string n = pool[pick(std::size(pool))];
        if (pick(3)) n += std::to_string(counter_++);
        return n;
    }

    struct Listing {
        std::vector<std::string> folders, files, others;  // others: links, FIFOs
    };
    Listing list() const {
        Listing l;
        // The root is always folders[0]. Callers that delete, move or alter a folder start from
        // index 1 to leave it alone, and those that need just some folder can count on the list
        // not being empty.
        l.folders.push_back(root_);
        for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
            // The status of the entry itself, not of a link's target: a link to a folder such as
            // /etc belongs in others and must not be offered as a folder to create files in.
            const auto s = it->symlink_status();
            const std::string p = it->path().string();
            if (fs::is_directory(s))
                l.folders.push_back(p);
            else if (fs::is_regular_file(s))
                l.files.push_back(p);
            else
                l.others.push_back(p);
        }
        return l;
    }
    // Null for an empty list. The pointer leads into the caller's vector, so that vector must
    // outlive its use.
    const std::string* any(const std::vector<std::string>& v) { return v.empty() ? nullptr : &v[pick(v.size())]; }
    std::string freePathIn(const std::string& folder) {
        // Tries names until one is free. This ends because numbered names keep changing. lstat
        // makes a dangling link count as taken, where stat would report its name as free.
        for (;;) {
            std::string p = folder + "/" + randomName();
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0) return p;
        }
    }
    // Four size classes, equally likely: empty, 1 to 100 bytes, 100 to 3099 bytes and 8192 to
    // 78191 bytes. The content is one letter repeated.
    std::string content() {
        // Mostly small files btrfs keeps inline; some with extents.
        const size_t sizes[] = {0, 1 + pick(100), 100 + pick(3000), 8192 + pick(70000)};
        return std::string(sizes[pick(std::size(sizes))], char('a' + pick(26)));
    }
    // The caller's flags decide what happens to an existing file: O_EXCL refuses it, O_TRUNC
    // replaces its content, O_APPEND adds to it. A failed ASSERT leaves only this function, so the
    // test itself asks HasFatalFailure after the changes.
    static void write(const std::string& path, const std::string& data, int flags) {
        tr::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, 0644));
        ASSERT_TRUE(fd.valid()) << printable(path);
        ASSERT_EQ(::write(fd.get(), data.data(), data.size()), ssize_t(data.size()));
    }

    void createFile() {
        const auto l = list();
        write(freePathIn(*any(l.folders)), content(), O_EXCL);
    }
    void createFolder() {
        const auto l = list();
        ASSERT_EQ(::mkdir(freePathIn(*any(l.folders)).c_str(), 0755), 0);
    }
    void createOther() {
        const auto l = list();
        const std::string p = freePathIn(*any(l.folders));
        if (pick(2)) {
            ASSERT_EQ(::symlink(pick(2) ? "../elsewhere" : "/etc", p.c_str()), 0);
        } else {
            ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
        }
    }
    // One time in four a folder goes with all it holds, if there is one besides the root;
    // otherwise a single file, link or FIFO is unlinked.
    void remove() {
        const auto l = list();
        if (pick(4) == 0 && l.folders.size() > 1) {
            fs::remove_all(l.folders[1 + pick(l.folders.size() - 1)]);
            return;
        }
        std::vector<std::string> leaves = l.files;
        leaves.insert(leaves.end(), l.others.begin(), l.others.end());
        if (const auto* p = any(leaves)) {
            ASSERT_EQ(::unlink(p->c_str()), 0);
        }
    }
    // Writes into the existing file, so its inode stays, unlike in swapKind. Appending empty
    // content changes nothing, which leaves a step without effect on the file.
    void rewrite() {
        const auto l = list();
        if (const auto* p = any(l.files)) write(*p, content(), pick(3) == 0 ? O_APPEND : O_TRUNC);
    }
    void renameEntry() {
        const auto l = list();
        std::vector<std::string> leaves = l.files;
        leaves.insert(leaves.end(), l.others.begin(), l.others.end());
        const auto* from = any(leaves);
        if (!from) return;
        // Within its folder or into another one.
        const std::string folder = pick(2) ? fs::path(*from).parent_path().string() : *any(l.folders);
        ASSERT_EQ(::rename(from->c_str(), freePathIn(folder).c_str()), 0);
    }
    void moveFolder() {
        const auto l = list();
        if (l.folders.size() < 2) return;
        const std::string from = l.folders[1 + pick(l.folders.size() - 1)];
        std::vector<std::string> targets;
        // A folder cannot be moved into itself or below itself; rename would fail with EINVAL. The
        // added slash keeps a sibling such as /a1 eligible when /a moves. The root always
        // qualifies, so targets is never empty.
        for (const auto& d : l.folders)
            if (d != from && !d.starts_with(from + "/")) targets.push_back(d);
        ASSERT_EQ(::rename(from.c_str(), freePathIn(*any(targets)).c_str()), 0);
    }
    void changeMode() {
        const auto l = list();
        static const mode_t modes[] = {0600, 0644, 0755, 0700, 0444, 0750};
        std::vector<std::string> all = l.files;
        // Links stay out because chmod follows them: one made by createOther may point to /etc,
        // whose mode would then change.
        all.insert(all.end(), l.folders.begin() + 1, l.folders.end());
        if (const auto* p = any(all)) {
            ASSERT_EQ(::chmod(p->c_str(), modes[pick(std::size(modes))]), 0);
        }
    }
    // Links and FIFOs may be included here since lchown acts on the link itself. User and group
    // are drawn separately. Giving files to other owners needs root's privileges.
    void changeOwner() {
        const auto l = list();
        static const uid_t ids[] = {0, 1000, 65534};
        std::vector<std::string> all = l.files;
        all.insert(all.end(), l.others.begin(), l.others.end());
        all.insert(all.end(), l.folders.begin() + 1, l.folders.end());
        if (const auto* p = any(all)) {
            ASSERT_EQ(::lchown(p->c_str(), ids[pick(3)], ids[pick(3)]), 0);
        }
    }
    void changeFlags() {
        // nodump and compression leave every later change possible, unlike
        // immutable or append-only.
        const auto l = list();
        std::vector<std::string> all = l.files;
        all.insert(all.end(), l.folders.begin() + 1, l.folders.end());
        const auto* p = any(all);
        if (!p) return;
        // Flags can be read and set through a read-only descriptor, which also opens folders.
        tr::UniqueFd fd(::open(p->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(fd.valid()) << printable(*p);
        int flags = 0;
        ASSERT_EQ(::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags), 0);
        // Flips one flag and keeps the others as read, so a later call on the same entry can clear
        // it again.
        flags ^= pick(2) ? FS_NODUMP_FL : FS_COMPR_FL;
        ASSERT_EQ(::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags), 0) << std::strerror(errno);
    }
    void swapKind() {
        // A file becomes a folder of the same name, or a folder a file.
        const auto l = list();
        // Also turns to the folders when there is no file to swap; with only the root left,
        // nothing happens.
        if (pick(2) && !l.files.empty()) {
            const std::string p = *any(l.files);
            ASSERT_EQ(::unlink(p.c_str()), 0);
            ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
            // The folder was made just now and is empty, so any name is free and freePathIn is not
            // needed.
            if (pick(2)) write(p + "/" + randomName(), content(), O_EXCL);
        } else if (l.folders.size() > 1) {
            const std::string p = l.folders[1 + pick(l.folders.size() - 1)];
            fs::remove_all(p);
            write(p, content(), O_EXCL);
        }
    }

    std::string root_;
    std::mt19937 rng_;
    int counter_ = 0;
};

// Ties the snapshots on disk to the store under test: snapshot() notes each path under its XID,
// and index() and the comparison look it up there, so an XID must come from snapshot() before
// either can use it.
class ScannerHistoryEndToEndTest : public HistoryStoreTest {
protected:
    // A read-only snapshot of the volume in its store, and its XID.
    uint64_t snapshot(const BtrfsFixture& btrfs, const std::string& name) {
        const std::string path = btrfs.volume() + "/" + btrfs::kSnapshotStoreName + "/" + name;
        runChecked({"btrfs", "-q", "subvolume", "snapshot", "-r", btrfs.volume(), path});
        tr::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        EXPECT_TRUE(fd.valid()) << path;
        btrfs::SubvolumeFacts facts;
        EXPECT_EQ(btrfs::subvolumeFacts(fd.get(), 0, facts), 0) << path;
        paths_[btrfs::makeXID(facts.otransid, facts.id)] = path;
        return btrfs::makeXID(facts.otransid, facts.id);
    }

    // A failed scan is recorded as a test failure and yields no entries, so the caller goes on
    // without a result to check for.
    static ShardedEntries scan(const std::string& root) {
        auto r = SnapshotScanner{}.scan(root, ScanOptions{});
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().description);
        return r.ok() ? std::move(*r) : ShardedEntries{};
    }

    void index(const std::string& volume, uint64_t xid) {
        indexState(*store_, volume.c_str(), xid, scan(paths_.at(xid)).allEntries());
    }

    // Every indexed XID reconstructs as a fresh scan of its snapshot.
    void expectReconstructionsEqualScans(const std::string& volume, const std::vector<uint64_t>& xids) {
        for (uint64_t xid : xids) {
            const State stored = byPath(store_->withConsistentRead(
                nullptr, [&](sqlite3* c) { return store_->reconstructEntries(c, volume, xid); }));
            const State scanned = byPath(scan(paths_.at(xid)));
            // Guards against an empty success: a scan and a reconstruction that both held nothing
            // would compare as equal.
            EXPECT_GT(scanned.size(), 1u);
            EXPECT_EQ(difference(scanned, stored), "") << "xid " << xid << " (" << paths_.at(xid) << ")";
        }
    }

    // The snapshot path of each XID in the current run; cleared between runs, as every run has a
    // volume of its own.
    std::map<uint64_t, std::string> paths_;
};

TEST_F(ScannerHistoryEndToEndTest, ReconstructionEqualsAFreshScanAtEveryXIDAlsoAfterDeletionsAndCompaction) {
    const int runs = 2 * scale();
    for (int run = 0; run < runs; ++run) {
        const uint32_t seed = seedFor(run);
        SCOPED_TRACE(fmt::format("seed {}", seed));
        // The store is closed before its files are removed and opened again on an empty directory,
        // so no history carries over from the previous run.
        store_.reset();
        fs::remove_all(stateDir());
        open();
        paths_.clear();
        BtrfsFixture btrfs;
        const std::string volume = btrfs.subvolumeUUID();
        // A subvolume, not a plain folder: a btrfs snapshot does not descend into nested
        // subvolumes, so the snapshots kept here are not contained in later ones. The local
        // variable btrfs does not hide the namespace before the double colon, where lookup skips
        // variables.
        runChecked({"btrfs", "-q", "subvolume", "create", btrfs.volume() + "/" + btrfs::kSnapshotStoreName});
        // The mutator works below this folder only, which keeps its random deletions away from the
        // snapshot store beside it.
        const std::string data = btrfs.volume() + "/data";
        fs::create_directories(data);
        TreeMutator mutator(data, seed);
        // A generator of its own for the test's choices, seeded differently so that they do not
        // mirror the mutator's draws.
        std::mt19937 rng(seed ^ 0x5eedu);
        auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };

        mutator.populate(150 * scale());
        std::vector<uint64_t> xids;
        const int snapshots = 4 + static_cast<int>(pick(2 * scale()));
        for (int i = 0; i < snapshots; ++i) {
            // The first snapshot shows the tree as populated and becomes the baseline. At scale 1,
            // 5 to 24 changes come before each later one.
            if (i > 0) mutator.step(5 + static_cast<int>(pick(20 * scale())));
            if (HasFatalFailure()) return;
            xids.push_back(snapshot(btrfs, fmt::format("s{}", i)));
            index(volume, xids.back());
        }
        expectReconstructionsEqualScans(volume, xids);
        if (HasFailure()) return;

        // A snapshot taken but not yet indexed while deletions are recorded
        // keeps their compaction pending until it is indexed.
        std::optional<uint64_t> pending;
        if (pick(2)) {
            mutator.step(10);
            pending = snapshot(btrfs, "pending");
            store_->registerPendingSnapshot(volume, *pending, "pending", Date::fromUnix(1000));
        }
        std::vector<uint64_t> doomed;
        for (uint64_t xid : xids)
            if (pick(3) == 0) doomed.push_back(xid);
        // At least one snapshot must go, or the deletion part would check nothing. All of them may
        // go too; then only a pending snapshot, if any, is left to compare.
        if (doomed.empty()) doomed.push_back(xids[pick(xids.size())]);
        // Shuffled so that deletions do not simply run from oldest to newest.
        std::shuffle(doomed.begin(), doomed.end(), rng);
        for (size_t i = 0; i < doomed.size();) {
            // One or two snapshots per call, cut off at the end of the list. With three doomed and
            // pick giving 1, the first batch takes indexes 0 and 1; the second starts at 2 and is
            // held to one by the min.
            std::vector<uint64_t> batch(doomed.begin() + i, doomed.begin() + std::min(doomed.size(), i + 1 + pick(2)));
            store_->deleteSnapshots(volume, batch);
            i += batch.size();
        }
        std::erase_if(xids, [&](uint64_t x) { return std::find(doomed.begin(), doomed.end(), x) != doomed.end(); });
        // Indexing comes first, since the snapshot holds the compaction back until then. After
        // that either path, the direct call or the restart, must finish the deferred work.
        if (pending) {
            index(volume, *pending);
            xids.push_back(*pending);
            if (pick(2)) {
                store_->compactPendingDeletions(volume);
            } else {
                // A restart works the deferred deletions off.
                store_.reset();
                open();
                store_->resumeDeferredDeletions();
            }
        }
        SCOPED_TRACE(fmt::format("deleted {}", fmt::join(doomed, ",")));
        // No deletion may be left waiting. Without a pending snapshot nothing above asks for
        // compaction, so deleteSnapshots must have completed it by itself.
        EXPECT_EQ(scalar("SELECT count(*) FROM history_deletions"), "0");
        expectReconstructionsEqualScans(volume, xids);
        if (HasFailure()) return;

        // The compacted history still takes deltas.
        mutator.step(15);
        xids.push_back(snapshot(btrfs, "after"));
        index(volume, xids.back());
        expectReconstructionsEqualScans(volume, xids);
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace tr::history::testing
