/*
 * Runs the snapshot scanner against a real btrfs volume and compares its entries with what the
 * filesystem reports through lstat, ioctl and the files' own content versions. Tests build a
 * folder tree, often take a subvolume snapshot, scan it and look entries up by their path relative
 * to the scan root, with "/" for the root itself. Many repeat the scan with one walker and in
 * parallel, expecting the same outcome. The later tests stream entries to a consumer in batches
 * and check completeness, back pressure and failure. The volume is shared by the tests of a suite,
 * so what one test leaves there is visible to those after it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/ioprio.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <cstring>
#include <memory>
#include <mutex>

#include "helper/history/scanner/EntryStream.hpp"
#include "helper/history/scanner/SnapshotScanner.hpp"
#include "platform/dirlist/IoPriority.hpp"
#include "shared/core/Cancellation.hpp"
#include "tests/support/BtrfsFixture.hpp"

namespace tr::history {
namespace {

namespace fs = std::filesystem;
using SnapshotIndex::Entry;
using SnapshotIndex::EntryType;
using SnapshotIndex::ShardedEntries;
using tr::testing::BtrfsFixture;
using tr::testing::runChecked;
using tr::testing::writeFile;

// The fsync makes btrfs allocate the extents now rather than at some later writeback, so a version
// read or a snapshot taken afterwards sees settled data. A failed ASSERT leaves only this helper;
// the calling test runs on.
void writeSynced(const std::string& path, const std::string& data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
}

// Copies the entries into a map sorted by path. Two entries with one path would collapse into the
// first.
std::map<std::string, Entry> byPath(const ShardedEntries& entries) {
    std::map<std::string, Entry> out;
    entries.forEachEntry([&](const Entry& e) { out.emplace(e.path, e); });
    return out;
}

// A failed scan is recorded as a test failure and gives an empty map, so the caller goes on. Look
// a path up with count or find before using at, which throws when the path is absent.
std::map<std::string, Entry> scanned(const std::string& root, ScanOptions options = {}) {
    auto r = SnapshotScanner{}.scan(root, options);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().description);
    return r.ok() ? byPath(*r) : std::map<std::string, Entry>{};
}

// Paths below `prefix` (exclusive) in a scan.
std::vector<std::string> below(const std::map<std::string, Entry>& m, const std::string& prefix) {
    // The slash after the prefix must match too: "/stops" takes "/stops/sibling" but not
    // "/stopsign". Pass the prefix without a trailing slash; "/" would look for "//" and find
    // nothing.
    std::vector<std::string> out;
    for (const auto& [p, e] : m)
        if (p.size() > prefix.size() && p.compare(0, prefix.size() + 1, prefix + "/") == 0) out.push_back(p);
    return out;
}

// Holds a bind mount for the length of a scope. Detaching lazily lets the unmount go through even
// while something still has a file open below it.
struct BindMount {
    std::string target;
    BindMount(const std::string& source, const std::string& at) : target(at) {
        EXPECT_EQ(::mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    }
    ~BindMount() { ::umount2(target.c_str(), MNT_DETACH); }
};

// One volume serves the whole suite, made before its first test and released after its last. Tests
// therefore need distinct area names, and a scan of the whole volume also meets the folders of
// tests that ran earlier.
class SnapshotScannerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fs_ = std::make_unique<BtrfsFixture>(); }
    static void TearDownTestSuite() { fs_.reset(); }
    // A fresh folder of the volume for one test.
    static std::string area(const std::string& name) {
        const std::string p = fs_->volume() + "/" + name;
        fs::create_directories(p);
        return p;
    }
    static inline std::unique_ptr<BtrfsFixture> fs_;
};

TEST_F(SnapshotScannerTest, EveryFieldOfEachKind) {
    const std::string root = area("kinds");
    writeSynced(root + "/file", std::string(70000, 'f'));
    writeSynced(root + "/small", "tiny");
    writeSynced(root + "/immutable", std::string(9000, 'i'));
    writeSynced(root + "/appendonly", std::string(9000, 'a'));
    ASSERT_EQ(::mkdir((root + "/dir").c_str(), 0750), 0);
    ASSERT_EQ(::symlink("file", (root + "/link").c_str()), 0);
    ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
    int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays zero-terminated even if
    // it has to be cut.
    std::strncpy(addr.sun_path, (root + "/sock").c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(sock);
    runChecked({"chattr", "+i", root + "/immutable"});
    runChecked({"chattr", "+a", root + "/appendonly"});

    // Clears the flags on every way out of the test, an early ASSERT included. While they are set,
    // the two files cannot be deleted or renamed, even by root, which would get in the way of
    // removing the tree.
    struct Unflag {
        std::string root;
        ~Unflag() {
            tr::testing::run({"chattr", "-i", root + "/immutable"});
            tr::testing::run({"chattr", "-a", root + "/appendonly"});
        }
    } unflag{root};
    const auto m = scanned(root);

    struct stat rootSt {};
    ASSERT_EQ(::lstat(root.c_str(), &rootSt), 0);
    ASSERT_TRUE(m.count("/"));
    EXPECT_EQ(m.at("/").type, EntryType::directory);
    // A folder reports size 0, although lstat may give its directory a size of its own.
    EXPECT_EQ(m.at("/").size, 0);
    EXPECT_EQ(m.at("/").parentInode, 0u);
    EXPECT_EQ(m.at("/").inode, rootSt.st_ino);

    struct Case {
        const char* name;
        EntryType type;
    };
    const Case cases[] = {{"file", EntryType::file},       {"small", EntryType::file},
                          {"immutable", EntryType::file},  {"appendonly", EntryType::file},
                          {"dir", EntryType::directory},   {"link", EntryType::symlink},
                          {"fifo", EntryType::other},      {"sock", EntryType::other}};
    // Eight cases and the root make nine entries, so an extra entry fails here even if each
    // expected one is found.
    ASSERT_EQ(m.size(), std::size(cases) + 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = root + "/" + c.name;
        const auto it = m.find(std::string("/") + c.name);
        ASSERT_NE(it, m.end());
        const Entry& e = it->second;
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(e.inode, st.st_ino);
        EXPECT_EQ(e.parentInode, rootSt.st_ino);
        // Below the root only regular files carry a size. The link to "file" has an lstat size of
        // 4, the length of its target, yet its entry says 0.
        EXPECT_EQ(e.size, c.type == EntryType::file ? st.st_size : 0);
        EXPECT_EQ(e.mtimeNS, int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
        EXPECT_EQ(e.generation, c.type == EntryType::file ? SnapshotIndex::contentVersion(path, 0) : 0);
        uint32_t flags = 0;
        // Only files and folders are opened to read the flags. A read-only open of the fifo would
        // wait for a writer, the socket cannot be opened this way, and O_NOFOLLOW refuses the
        // link. Those kinds are expected with flags 0.
        if (c.type == EntryType::file || c.type == EntryType::directory) {
            // The flags word asked the other way, through the open file.
            int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
            ::close(fd);
            // Drops the other flags the filesystem may report, so that they cannot make the
            // expected signature differ.
            flags &= FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL | FS_COMPR_FL;
        }
        // The mask 0xfff keeps the permission, setuid, setgid and sticky bits and drops the file
        // type bits of st_mode.
        EXPECT_EQ(e.metaBits, Entry::metaSignature(st.st_mode & 0xfff, st.st_uid, st.st_gid, flags));
    }
    EXPECT_NE(m.at("/immutable").metaBits,
              Entry::metaSignature(0644, 0, 0, 0));  // the flag is part of the signature
    // The literal 0644 with owner 0 and group 0 holds when the test runs as root under a umask
    // that leaves those bits alone.
    EXPECT_EQ(m.at("/immutable").metaBits, Entry::metaSignature(0644, 0, 0, FS_IMMUTABLE_FL));
    EXPECT_EQ(m.at("/appendonly").metaBits, Entry::metaSignature(0644, 0, 0, FS_APPEND_FL));

    // A root that is not a folder is one entry with its own size, never
    // followed.
    struct RootCase {
        const char* name;
        EntryType type;
    };
    for (const RootCase& c : {RootCase{"file", EntryType::file}, RootCase{"link", EntryType::symlink},
                              RootCase{"fifo", EntryType::other}}) {
        SCOPED_TRACE(c.name);
        std::vector<uint64_t> progress;
        ScanOptions options;
        options.progress = [&](uint64_t n) { progress.push_back(n); };
        const auto one = scanned(root + "/" + c.name, options);
        struct stat st {};
        ASSERT_EQ(::lstat((root + "/" + c.name).c_str(), &st), 0);
        ASSERT_EQ(one.size(), 1u);
        EXPECT_EQ(one.at("/").type, c.type);
        // Here the size is the plain lstat size for each kind: the link gives 4 as a root, where
        // it gave 0 as a child of the folder above.
        EXPECT_EQ(one.at("/").size, st.st_size);
        EXPECT_EQ(one.at("/").parentInode, 0u);
        // Even a scan of one entry reports progress, once, with the final count.
        EXPECT_EQ(progress, std::vector<uint64_t>{1});
    }
}

TEST_F(SnapshotScannerTest, GenerationFollowsRewritesAcrossSnapshots) {
    const std::string root = area("generations");
    writeSynced(root + "/kept", std::string(100000, 'k'));
    writeSynced(root + "/rewritten", std::string(100000, 'r'));
    const std::string snaps = fs_->topLevel() + "/gen-snaps";
    fs::create_directories(snaps);
    runChecked({"btrfs", "-q", "subvolume", "snapshot", "-r", fs_->volume(), snaps + "/one"});
    // Same length, other bytes: the truncating rewrite gets new extents, while the first snapshot
    // goes on holding the old ones. Only the version can tell the two files apart by content,
    // since their sizes are equal.
    writeSynced(root + "/rewritten", std::string(100000, 'R'));
    runChecked({"btrfs", "-q", "subvolume", "snapshot", "-r", fs_->volume(), snaps + "/two"});

    const auto one = scanned(snaps + "/one/generations");
    const auto two = scanned(snaps + "/two/generations");
    ASSERT_TRUE(one.count("/kept") && two.count("/kept") && one.count("/rewritten") && two.count("/rewritten"));
    // Without this check the next one would also pass if both scans had simply left the version at
    // 0.
    EXPECT_NE(one.at("/kept").generation, 0);
    EXPECT_EQ(one.at("/kept").generation, two.at("/kept").generation);
    EXPECT_NE(one.at("/rewritten").generation, two.at("/rewritten").generation);
}

TEST_F(SnapshotScannerTest, NamesAreKeptAsTheDiskHoldsThem) {
    const std::string root = area("names");
    // The first two names look alike but differ in bytes, one with a composed letter and one with
    // a combining accent. The next two end in bytes that are not valid UTF-8. Normalizing names
    // would merge the first pair, and replacing bad bytes would merge the second.
    const std::vector<std::string> names = {"caf\xc3\xa9", "cafe\xcc\x81", "bad\xff", "bad\xfe", "line\nbreak"};
    for (const auto& n : names) writeFile(root + "/" + n, n);
    const auto m = scanned(root);
    EXPECT_EQ(m.size(), names.size() + 1);
    std::set<uint64_t> inodes;
    for (const auto& n : names) {
        ASSERT_TRUE(m.count("/" + n)) << n;
        inodes.insert(m.at("/" + n).inode);
        // Each file holds its own name, so its size is the name's length in bytes: 5 for the
        // composed form and 6 for the combining one. A mix-up between those two would show.
        EXPECT_EQ(m.at("/" + n).size, int64_t(n.size()));
    }
    // As many inodes as names means that no two paths were resolved to the same file.
    EXPECT_EQ(inodes.size(), names.size());
}

TEST_F(SnapshotScannerTest, StopsAtOtherVolumesAndMountRoots) {
    // The live store, a nested subvolume and a bind mount of a sibling folder.
    const std::string vol = fs_->volume();
    runChecked({"btrfs", "-q", "subvolume", "create", vol + "/nested"});
    writeFile(vol + "/nested/inside", "n");
    fs::create_directories(vol + "/stops/sibling");
    writeFile(vol + "/stops/sibling/seen", "s");
    fs::create_directories(vol + "/stops/bound");
    runChecked({"btrfs", "-q", "subvolume", "create", vol + "/.tessarune-snapshots"});
    // Inside the snapshot the nested subvolumes, the snapshot store among them, are left as empty
    // placeholder folders. The bind mount belongs to the live tree and not to the snapshot, which
    // is why "/stops/bound" is missing from the snapshot cases.
    runChecked({"btrfs", "-q", "subvolume", "snapshot", "-r", vol, vol + "/.tessarune-snapshots/snap"});
    BindMount bind(vol + "/stops/sibling", vol + "/stops/bound");

    // These rules match none of the folders checked here, so a scan with them must stop at the
    // same places as one without.
    ExclusionRules unrelated({"/elsewhere"}, {"node_modules"}, {});
    struct Case {
        const char* name;
        std::string root;
        std::vector<std::string> stops;
        const ExclusionRules* exclusions;
    };
    const std::string snap = vol + "/.tessarune-snapshots/snap";
    const Case cases[] = {
        {"live volume", vol, {"/nested", "/.tessarune-snapshots", "/stops/bound"}, nullptr},
        {"live volume with exclusions", vol, {"/nested", "/.tessarune-snapshots", "/stops/bound"}, &unrelated},
        {"snapshot stubs", snap, {"/nested", "/.tessarune-snapshots"}, nullptr},
        {"snapshot stubs with exclusions", snap, {"/nested", "/.tessarune-snapshots"}, &unrelated},
    };
    for (const auto& c : cases) {
        for (bool parallel : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (parallel ? " parallel" : " single"));
            ScanOptions options;
            options.parallel = parallel;
            options.exclusions = c.exclusions;
            const auto m = scanned(c.root, options);
            for (const auto& stop : c.stops) {
                // The boundary folder itself must be listed; only what lies below it is left out.
                ASSERT_TRUE(m.count(stop)) << stop;
                EXPECT_EQ(m.at(stop).type, EntryType::directory);
                EXPECT_EQ(below(m, stop), std::vector<std::string>{}) << stop;
            }
            // Shows that the walk did go down into ordinary folders. Otherwise a scan that stopped
            // too early would satisfy the checks above.
            EXPECT_TRUE(m.count("/stops/sibling/seen"));
        }
    }
    // Two scans of one read-only snapshot agree, the placeholders of nested
    // subvolumes included, whose times are the clock's at each lookup.
    const auto first = scanned(snap);
    // Long enough that a time taken from the clock at lookup would differ between the two scans
    // and fail the comparison below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto second = scanned(snap);
    for (const char* stub : {"/nested", "/.tessarune-snapshots"}) {
        ASSERT_TRUE(first.count(stub) && second.count(stub)) << stub;
        // btrfs gives these placeholders inode number 2, so both stubs share it and the number
        // does not identify one folder.
        EXPECT_EQ(first.at(stub).inode, 2u) << stub;
        EXPECT_EQ(second.at(stub).mtimeNS, first.at(stub).mtimeNS) << stub;
    }
    EXPECT_TRUE(first == second);
}

TEST_F(SnapshotScannerTest, ChainDeeperThanPathMaxIsScannedWhole) {
    const std::string root = area("deep");
    const std::string component(200, 'd');
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    constexpr int kDepth = 30;  // 30 x 201 bytes: well past PATH_MAX
    for (int i = 0; i < kDepth; ++i) {
        // Each level is made and opened relative to its parent's descriptor, since the full path
        // soon becomes too long to hand to a system call. A component of 200 bytes stays below the
        // 255 allowed for one name.
        ASSERT_EQ(::mkdirat(fd, component.c_str(), 0755), 0);
        int next = ::openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    int file = ::openat(fd, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ::close(file);
    ::close(fd);

    for (bool parallel : {false, true}) {
        ScanOptions options;
        options.parallel = parallel;
        const auto m = scanned(root, options);
        std::string path;
        for (int i = 0; i < kDepth; ++i) path += "/" + component;
        path += "/bottom";
        EXPECT_GT(path.size(), size_t(PATH_MAX));
        // The 30 folders, the file at the bottom and the root make 32 entries. The path of that
        // file has 30 * 201 + 7 = 6037 bytes, against a PATH_MAX of 4096.
        EXPECT_EQ(m.size(), size_t(kDepth + 2));
        ASSERT_TRUE(m.count(path));
        EXPECT_EQ(m.at(path).type, EntryType::file);
    }
}

TEST_F(SnapshotScannerTest, FoldersChangedBeforeTheyOpen) {
    // Lies outside every scanned root below. If a swapped-in link were followed, "secret" would
    // turn up under "/victim".
    const std::string outside = area("outside");
    writeFile(outside + "/secret", "not for the scan");
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;
    };
    const Case cases[] = {
        {"swapped for a link", [&](const std::string& p) {
             // Renaming keeps the old folder and its inode alive, so the replacement cannot be
             // given the same inode number and pass for the original.
             fs::rename(p, p + ".old");
             fs::create_directory_symlink(outside, p);
         }},
        {"swapped for another folder", [&](const std::string& p) {
             fs::rename(p, p + ".old");
             fs::create_directories(p);
             writeFile(p + "/newcomer", "x");
         }},
        {"replaced by a file", [&](const std::string& p) {
             fs::rename(p, p + ".old");
             writeFile(p, "x");
         }},
        {"removed", [&](const std::string& p) { fs::rename(p, p + ".old"); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        for (bool parallel : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (parallel ? " parallel" : " single"));
            // Each change wrecks its tree, so each of the eight runs gets a root of its own,
            // "changed-0" to "changed-7".
            const std::string root = area("changed-" + std::to_string(n++));
            fs::create_directories(root + "/victim/sub");
            writeFile(root + "/victim/own", "v");
            writeFile(root + "/bystander", "b");
            SnapshotScanner scanner;
            std::string note;
            scanner.note = scanner.warn = [&](const std::string& line) { note += line; };
            // The hook runs after the parent was listed and before the folder is opened, which
            // puts the change exactly in the gap between the two. Comparing the path leaves the
            // other folders alone.
            scanner.beforeOpeningDirectory = [&](const std::string& absolute) {
                if (absolute == root + "/victim") c.change(absolute);
            };
            ScanOptions options;
            options.parallel = parallel;
            auto r = scanner.scan(root, options);
            ASSERT_TRUE(r.ok()) << r.error().description;
            const auto m = byPath(*r);
            EXPECT_TRUE(m.count("/victim"));  // listed before it changed
            EXPECT_TRUE(m.count("/bystander"));
            // Neither the old content ("own", "sub") nor the new ("newcomer", "secret") may
            // appear: the folder now at that path is not the one that was listed.
            EXPECT_EQ(below(m, "/victim"), std::vector<std::string>{});
            // The root, "/victim" and "/bystander". The renamed "victim.old" is absent because the
            // root had been read before the rename.
            EXPECT_EQ(m.size(), 3u);
            EXPECT_EQ(note, "");  // vanished folders are not counted
        }
    }
    // A link to a folder, found as such, is one entry.
    const std::string root = area("linked");
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/to-outside").c_str()), 0);
    const auto m = scanned(root);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m.at("/to-outside").type, EntryType::symlink);
}

TEST_F(SnapshotScannerTest, RootErrors) {
    const std::string missing = fs_->volume() + "/no-such-root";
    struct Case {
        std::string root;
        std::string text;
    };
    // A missing absolute path passes on the system's own error. An empty or relative root is
    // refused as an invalid argument, even ".", which does exist.
    const Case cases[] = {
        {missing, "Cannot scan " + missing + ": No such file or directory"},
        {"", "Cannot scan : Invalid argument"},
        {"relative/path", "Cannot scan relative/path: Invalid argument"},
        {".", "Cannot scan .: Invalid argument"},
    };
    for (const auto& c : cases) {
        for (bool parallel : {false, true}) {
            ScanOptions options;
            options.parallel = parallel;
            auto r = SnapshotScanner{}.scan(c.root, options);
            ASSERT_FALSE(r.ok()) << c.root;
            EXPECT_EQ(r.error().domain, kScannerErrorDomain);
            EXPECT_EQ(r.error().code, 1);
            EXPECT_EQ(r.error().description, c.text);
        }
    }
}

TEST_F(SnapshotScannerTest, ExcludedFolderKeepsItsEntry) {
    const std::string root = area("excluded");
    for (const char* d : {"node_modules/pkg", "keep/node_modules/pkg", "keep/cache/x", "keep/other/x"})
        fs::create_directories(root + "/" + d);
    // The scan root sits at volume/excluded: rules name paths from the volume root.
    ExclusionRules rules({"/excluded/keep/cache"}, {"node_modules"}, {});
    ScanOptions options;
    options.exclusions = &rules;
    // Puts the scan root's place in the volume in front of each path before the rules are applied:
    // "/keep/cache" in the scan is matched as "/excluded/keep/cache". Without it the path rule
    // would not match.
    options.rootComponents = {"excluded"};
    const auto m = scanned(root, options);
    // An excluded folder keeps its own entry and loses what lies below it, whether a name or a
    // path rule hit it. "/keep/other/x" shows that its unmatched neighbour is still walked.
    for (const char* kept : {"/node_modules", "/keep/node_modules", "/keep/cache", "/keep/other/x"})
        EXPECT_TRUE(m.count(kept)) << kept;
    for (const char* skipped : {"/node_modules", "/keep/node_modules", "/keep/cache"})
        EXPECT_EQ(below(m, skipped), std::vector<std::string>{}) << skipped;
}

TEST_F(SnapshotScannerTest, ParallelEqualsSingleAndProgress) {
    const std::string root = area("many");
    // 40 folders of 300 files: no folder passes two multiples of 5000 alone.
    for (int d = 0; d < 40; ++d) {
        // Spreads the 40 leaf folders over 8 parents, five to each; "n" takes the full number, so
        // no leaf is made twice.
        const std::string dir = root + "/d" + std::to_string(d % 8) + "/n" + std::to_string(d);
        fs::create_directories(dir);
        for (int f = 0; f < 300; ++f) writeFile(dir + "/f" + std::to_string(f), f % 7 ? "" : "seven");
    }
    std::vector<std::vector<Entry>> results;
    for (bool parallel : {false, true}) {
        SCOPED_TRACE(parallel ? "parallel" : "single");
        // In a parallel scan the progress callback can run on several threads at once, so both
        // vectors are filled under this lock.
        std::mutex lock;
        std::vector<uint64_t> calls;
        std::vector<int> ioClasses;
        ScanOptions options;
        options.parallel = parallel;
        options.throttleIO = true;
        options.progress = [&](uint64_t n) {
            std::lock_guard g(lock);
            calls.push_back(n);
            // Read on the thread that makes the call, so it shows whether the thread doing the
            // walk was really throttled.
            ioClasses.push_back(dirlist::currentThreadIOClass());
        };
        // Throttling changes the priority of a thread, and the single walk may run on this one.
        // The scan has to put the class back before it returns.
        const int before = dirlist::currentThreadIOClass();
        auto r = SnapshotScanner{}.scan(root, options);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(dirlist::currentThreadIOClass(), before);  // restored
        const uint64_t count = r->count();
        // The root, 8 parents, 40 leaves and 12000 files make 12049. That passes 5000 and 10000,
        // and with the final total gives the three progress calls expected below.
        EXPECT_EQ(count, 1u + 8 + 40 + 40 * 300);
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls.back(), count);
        if (!parallel) {
            EXPECT_EQ(calls, (std::vector<uint64_t>{5000, 10000, count}));
            EXPECT_EQ(ioClasses, (std::vector<int>(3, IOPRIO_CLASS_IDLE)));
        } else {
            // Parallel walkers can report counts beyond the mark they passed, and the first two
            // calls can arrive in either order. Hence lower bounds here in place of the exact
            // values of the single walk.
            EXPECT_GE(calls[0], 5000u);
            EXPECT_GE(std::max(calls[0], calls[1]), 10000u);
            EXPECT_EQ(ioClasses[0], IOPRIO_CLASS_IDLE);  // on a worker
            EXPECT_EQ(ioClasses[1], IOPRIO_CLASS_IDLE);
        }
        auto all = r->allEntries();
        // Entry order is not part of the comparison, so both results are sorted by path first.
        std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
        results.push_back(std::move(all));
    }
    EXPECT_EQ(results[0], results[1]);
}

// A cancel that comes while one large folder is listed ends the scan there
// with the cancellation error, not once the folder has been read whole: a
// walk for a caller who has gone stops inside a folder of any size.
TEST_F(SnapshotScannerTest, ACancelEndsTheScanInsideOneLargeFolder) {
    const std::string root = area("one-large-folder");
    for (int f = 0; f < 3000; ++f) writeFile(root + "/f" + std::to_string(f), "");
    for (bool parallel : {false, true}) {
        SCOPED_TRACE(parallel ? "parallel" : "single");
        // Atomic because walker threads may ask at the same time.
        std::atomic<int> asked{0};
        ScanOptions options;
        options.parallel = parallel;
        // The walk asks once before it lists the root; every later question
        // comes from inside the listing.
        options.isCancelled = [&] { return ++asked > 1; };
        auto r = SnapshotScanner{}.scan(root, options);
        ASSERT_FALSE(r.ok()) << "the folder was read whole; asked " << asked.load() << " times";
        // The error must come from the cancellation domain, so a caller can tell a cancelled scan
        // from one that failed.
        EXPECT_EQ(r.error().domain, kCancellationErrorDomain) << r.error().description;
    }
}

// With sync set, each write is flushed before the next one starts, so neighbouring writes are not
// gathered into one extent. Without it the data waits for a later sync.
void writeAt(int fd, off_t offset, const std::string& data, bool sync) {
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), offset), ssize_t(data.size()));
    if (sync) {
        ASSERT_EQ(::fsync(fd), 0);
    }
}

// Data no compression shrinks.
std::string noise(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (auto& c : s) {
        // The same seed gives the same bytes on each run. Unsigned overflow wraps by definition,
        // and the byte is taken from bit 16 up because the low bits of such a generator repeat
        // after short cycles.
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return s;
}

// A read-only snapshot's root is scanned with its files' versions read from
// the tree's extent maps; each must equal what the file itself tells.
TEST_F(SnapshotScannerTest, SnapshotRootVersionsEqualTheFilesOwn) {
    const std::string root = area("extent-shapes");
    struct Shape {
        const char* name;
        std::function<void(int fd)> fill;
        unsigned flags = 0;  // inode flags set while the file is empty
    };
    // Each shape leaves a different extent layout: none, inline data, a single extent, many small
    // ones, holes between blocks, reserved but unwritten space, compressed data, and an end inside
    // a block. The versions read from the tree have to agree with the files on all of them.
    const std::vector<Shape> shapes = {
        {"empty", [](int) {}},
        {"inline", [](int fd) { writeAt(fd, 0, "small", true); }},
        {"one-extent", [](int fd) { writeAt(fd, 0, noise(65536, 1), true); }},
        {"pieces", [](int fd) { for (int i = 0; i < 40; ++i) writeAt(fd, off_t(i) * 4096, noise(4096, i), true); }},
        {"every-other-block",
         [](int fd) { for (int i = 0; i < 40; ++i) writeAt(fd, off_t(i) * 8192, noise(4096, i), true); }},
        {"sparse", [](int fd) {
             // Left unsynced on purpose: the fsync of the second write flushes both, with a hole
             // from 8 KiB up to 1 MiB between them.
             writeAt(fd, 0, noise(8192, 2), false);
             writeAt(fd, 1 << 20, noise(8192, 3), true);
         }},
        {"only-holes", [](int fd) { ASSERT_EQ(::ftruncate(fd, 1 << 20), 0); }},
        {"preallocated", [](int fd) {
             // Reserves 64 KiB and then writes only the first 4 KiB, so one file has both written
             // and unwritten preallocated space.
             ASSERT_EQ(::fallocate(fd, 0, 0, 1 << 16), 0);
             writeAt(fd, 0, noise(4096, 4), true);
         }},
        {"compressed", [](int fd) { writeAt(fd, 0, std::string(1 << 17, 'z'), true); }, FS_COMPR_FL},
        {"last-block-partial", [](int fd) { writeAt(fd, 0, noise(10000, 5), true); }},
    };
    for (const auto& shape : shapes) {
        const std::string path = root + "/" + shape.name;
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path;
        // The flags are read first and written back with the new one added, so those already set
        // survive. This comes before the fill because compression applies to data written after
        // the flag is set.
        if (shape.flags) {
            unsigned flags = 0;
            ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
            flags |= shape.flags;
            ASSERT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << shape.name;
        }
        shape.fill(fd);
        ::close(fd);
    }
    // A reflinked copy shares its source's extents; a hard link is one file.
    {
        int from = ::open((root + "/one-extent").c_str(), O_RDONLY | O_CLOEXEC);
        int to = ::open((root + "/clone").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // The clone gets its own inode that refers to the same extents, while the hard link below
        // is a second name for one inode.
        ASSERT_EQ(::ioctl(to, FICLONE, from), 0);
        ::close(from);
        ::close(to);
        ASSERT_EQ(::link((root + "/pieces").c_str(), (root + "/pieces-link").c_str()), 0);
    }
    const std::string snaps = fs_->topLevel() + "/shape-snaps";
    fs::create_directories(snaps);
    runChecked({"btrfs", "-q", "subvolume", "snapshot", "-r", fs_->volume(), snaps + "/ro"});
    // The writable snapshot holds the same data, so its versions are held to the same standard as
    // the read-only one's.
    runChecked({"btrfs", "-q", "subvolume", "snapshot", fs_->volume(), snaps + "/rw"});

    for (const char* which : {"/ro", "/rw"}) {
        SCOPED_TRACE(which);
        const std::string snapshot = snaps + which;
        for (bool parallel : {false, true}) {
            ScanOptions options;
            options.parallel = parallel;
            const auto entries = scanned(snapshot, options);
            size_t files = 0;
            for (const auto& [path, e] : entries) {
                if (e.type != EntryType::file) continue;
                ++files;
                EXPECT_EQ(e.generation, SnapshotIndex::contentVersion(snapshot + path, 0)) << path;
            }
            // Ten shapes, the clone and the hard link make at least 12 files. It is a lower bound
            // because the snapshot covers the whole volume, files of other tests included. It also
            // keeps the loop above from passing on an empty scan.
            EXPECT_GE(files, shapes.size() + 2);
        }
    }
    // Unchanged data keeps its version from one snapshot to the next.
    writeSynced(root + "/one-extent", noise(65536, 9));
    runChecked({"btrfs", "-q", "subvolume", "snapshot", "-r", fs_->volume(), snaps + "/ro2"});
    const auto before = scanned(snaps + "/ro");
    const auto after = scanned(snaps + "/ro2");
    EXPECT_EQ(before.at("/extent-shapes/pieces").generation, after.at("/extent-shapes/pieces").generation);
    // The clone still refers to the old extents, so its version stays although the file it was
    // cloned from was rewritten.
    EXPECT_EQ(before.at("/extent-shapes/clone").generation, after.at("/extent-shapes/clone").generation);
    EXPECT_NE(before.at("/extent-shapes/one-extent").generation, after.at("/extent-shapes/one-extent").generation);
}

// A streamed scan of a read-only snapshot (versions from its tree) hands
// over exactly what a collected scan returns; a consumer that stops taking
// holds the walk back at a bounded distance; a consumer's failure ends the
// walk with that failure.
class StreamedScanTest : public SnapshotScannerTest {
protected:
    static constexpr int kFolders = 100;
    static constexpr int kFilesPerFolder = 300;
    // Hides the base function of the same name, so it has to call it to get the volume; the
    // teardown is inherited. The tree goes into a subvolume of its own, which keeps the entry
    // count exact.
    static void SetUpTestSuite() {
        SnapshotScannerTest::SetUpTestSuite();
        const std::string source = fs_->topLevel() + "/stream-source";
        runChecked({"btrfs", "-q", "subvolume", "create", source});
        for (int d = 0; d < kFolders; ++d) {
            const std::string dir = source + "/d" + std::to_string(d % 10) + "/n" + std::to_string(d);
            fs::create_directories(dir);
            // Files 0, 50, 100, 150, 200 and 250 of each folder hold 8 KiB of noise and the rest
            // are empty. The seed d * 1000 + f is different for each file, since f stays below
            // 1000.
            for (int f = 0; f < kFilesPerFolder; ++f)
                writeFile(dir + "/f" + std::to_string(f), f % 50 ? "" : noise(8192, unsigned(d * 1000 + f)));
        }
        ::sync();
        runChecked({"btrfs", "-q", "subvolume", "snapshot", "-r", source, snapshot()});
    }
    static std::string snapshot() { return fs_->topLevel() + "/stream-snapshot"; }
    // The root, 10 parents, 100 leaves and 100 * 300 files make 30111 entries.
    static constexpr size_t kEntries = 1 + 10 + kFolders + size_t(kFolders) * kFilesPerFolder;
};

TEST_F(StreamedScanTest, HandsOverWhatACollectedScanFinds) {
    auto collected = SnapshotScanner{}.scan(snapshot(), {});
    ASSERT_TRUE(collected.ok());
    auto expected = collected->allEntries();
    std::sort(expected.begin(), expected.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
    ASSERT_EQ(expected.size(), kEntries);
    for (bool parallel : {false, true}) {
        SCOPED_TRACE(parallel ? "parallel" : "single");
        std::vector<Entry> got;
        std::set<std::thread::id> consumers;
        ScanOptions options;
        options.parallel = parallel;
        auto streamed = SnapshotScanner{}.scanInto(snapshot(), options, [&](std::vector<Entry>& batch) -> Status {
            // Collects the calling threads: the check after the scan wants exactly one, so the
            // consumer needs no lock of its own, even with parallel walkers.
            consumers.insert(std::this_thread::get_id());
            // A batch may exceed its nominal size, but by no more than the files of one folder.
            EXPECT_LE(batch.size(), EntryStream::kBatchEntries + kFilesPerFolder);
            // The batch is handed over by mutable reference, so the consumer may move the entries
            // out of it.
            for (auto& e : batch) got.push_back(std::move(e));
            return {};
        });
        ASSERT_TRUE(streamed.ok()) << streamed.error().description;
        EXPECT_EQ(*streamed, kEntries);
        EXPECT_EQ(consumers.size(), 1u);
        std::sort(got.begin(), got.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
        EXPECT_EQ(got, expected);
    }
}

TEST_F(StreamedScanTest, AConsumerThatStopsTakingHoldsTheWalkBack) {
    for (bool parallel : {false, true}) {
        SCOPED_TRACE(parallel ? "parallel" : "single");
        std::atomic<uint64_t> walked{0};
        ScanOptions options;
        options.parallel = parallel;
        // Keeps the highest count seen, since parallel calls can arrive out of order. A failed
        // exchange reloads the current value into seen, and the loop ends once that is no longer
        // below n.
        options.progress = [&](uint64_t n) {
            uint64_t seen = walked.load();
            while (seen < n && !walked.compare_exchange_weak(seen, n)) {
            }
        };
        uint64_t walkedWhileHeld = 0;
        bool first = true;
        auto streamed = SnapshotScanner{}.scanInto(snapshot(), options, [&](std::vector<Entry>&) -> Status {
            if (!first) return {};
            first = false;
            // Held until the walk stands still.
            uint64_t last = walked.load();
            // Four readings in a row, 100 ms apart, must show no movement; any change starts the
            // count again. Only then is the walk taken to be blocked and not merely slow.
            for (int still = 0; still < 4;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                const uint64_t now = walked.load();
                still = now == last ? still + 1 : 0;
                last = now;
            }
            walkedWhileHeld = last;
            return {};
        });
        ASSERT_TRUE(streamed.ok());
        // Once the consumer takes batches again the walk runs to its end, and the total shows that
        // holding it back lost no entry.
        EXPECT_EQ(*streamed, kEntries);
        // The queue, a batch per walker and a folder each: far short of the tree.
        const size_t workers = parallel ? SnapshotScanner::parallelWorkerCount() : 1;
        EXPECT_LE(walkedWhileHeld,
                  EntryStream::kQueuedEntries + (workers + 1) * (EntryStream::kBatchEntries + kFilesPerFolder));
    }
}

TEST_F(StreamedScanTest, AConsumersFailureEndsTheWalk) {
    size_t batches = 0;
    auto streamed = SnapshotScanner{}.scanInto(snapshot(), {}, [&](std::vector<Entry>&) -> Status {
        // Fails on the second batch, so one batch has already been accepted when the walk is told
        // to stop.
        if (++batches == 2) return Error{.domain = "Test", .code = 7, .description = "disk full"};
        return {};
    });
    ASSERT_FALSE(streamed.ok());
    EXPECT_EQ(streamed.error().description, "disk full");
    // After the failure the consumer is not called again, even if further entries were already
    // waiting.
    EXPECT_EQ(batches, 2u);
}

}  // namespace
}  // namespace tr::history
