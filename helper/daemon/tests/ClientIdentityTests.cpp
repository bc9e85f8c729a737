/*
 * Tests which files and peers count as clients of the helper: the path trust check, the test
 * client list, the identifier classes and the cache of peer identities. The first two build real
 * files with set modes and owners in a temporary folder, and the list test then plays a peer by
 * device and inode. The cache test passes its own times, so five minutes go by without sleeping.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "helper/daemon/ClientIdentity.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::daemon {
namespace {

namespace fs = std::filesystem;
using tr::testing::TempDir;
using tr::testing::writeFile;

TEST(ClientIdentity, TrustsOnlyPathsThatOnlyRootCanChange) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    struct Case {
        const char* name;
        mode_t dirMode;
        mode_t fileMode;
        uid_t fileOwner;
        bool link;
        bool trusted;
    };
    // The values are folder mode, file mode, file owner, whether the path is a link, and the
    // expected answer. Apart from the link, each refused case changes one value of the first row,
    // so the refusal has one cause. With the sticky bit others cannot rename or remove root's
    // file, hence 01777 is accepted where 0777 is not.
    const Case cases[] = {
        {"root-owned, 0755", 0755, 0755, 0, false, true},
        {"file writable by group", 0755, 0775, 0, false, false},
        {"file writable by all", 0755, 0757, 0, false, false},
        {"file owned by another user", 0755, 0755, 65534, false, false},
        {"folder writable by all", 0777, 0755, 0, false, false},
        {"folder writable by all with sticky bit", 01777, 0755, 0, false, true},
        {"a symbolic link", 0755, 0755, 0, true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder per case keeps one case's modes from reaching the next.
        const std::string folder = dir.file("d" + std::to_string(n++));
        fs::create_directory(folder);
        ::chmod(folder.c_str(), c.dirMode);
        const std::string file = folder + "/client";
        writeFile(folder + "/real", "x");
        ::chmod((folder + "/real").c_str(), c.fileMode);
        ::chown((folder + "/real").c_str(), c.fileOwner, 0);
        // The link leads to a file that passes in the first case, so the refusal comes from the
        // link. The rename keeps the mode and owner set above.
        if (c.link) fs::create_symlink(folder + "/real", file);
        else fs::rename(folder + "/real", file);
        std::string why;
        EXPECT_EQ(isTrustedPath(file, &why), c.trusted) << why;
    }
    EXPECT_FALSE(isTrustedPath("relative/path"));
}

TEST(ClientIdentity, TestInstallationsNameClientsInARootOnlyList) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string prefix = dir.file("prefix");
    fs::create_directories(prefix + "/etc");
    fs::create_directories(prefix + "/libexec");
    writeFile(prefix + "/libexec/tool", "x");
    const std::string conf = InstalledClients::testClientsFile(prefix);
    // Of the five lines the comment, bogus and helper add no client. The finderSync line is
    // accepted although its file does not exist.
    writeFile(conf, "# test clients\ncli libexec/tool\nfinderSync /nonexistent\nbogus libexec/tool\nhelper libexec/tool\n");
    ::chmod(conf.c_str(), 0644);

    InstalledClients clients(prefix);
    auto declared = clients.declared();
    ASSERT_EQ(declared.size(), 5u);  // three fixed places, two accepted lines
    // The relative path in the list is taken from the prefix.
    EXPECT_EQ(declared[3].path, prefix + "/libexec/tool");
    EXPECT_EQ(declared[3].kind, ClientKind::cli);
    EXPECT_EQ(declared[4].kind, ClientKind::finderSync);
    EXPECT_NE(clients.designatedRequirement().find("identifier \"com.brambleoak.tessarune.cli\" at \"" + prefix +
                                                   "/libexec/tool\""),
              std::string::npos);

    // The peer runs that file: matched by identity, not by name.
    struct stat st {};
    ASSERT_EQ(::stat((prefix + "/libexec/tool").c_str(), &st), 0);
    xpc::PeerCredentials peer;
    peer.executableKnown = true;
    peer.executableDevice = st.st_dev;
    peer.executableInode = st.st_ino;
    auto match = clients.match(peer);
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(match->identifier, "com.brambleoak.tessarune.cli");

    // A list that others could write names nothing.
    ::chmod(conf.c_str(), 0666);
    // The same object now gives three entries instead of five, so the list's mode is checked again
    // on a later call and not just at construction.
    EXPECT_EQ(clients.declared().size(), 3u);
    EXPECT_FALSE(clients.match(peer).has_value());
}

TEST(ClientIdentity, ClassifiesIdentifiersExactly) {
    EXPECT_EQ(clientClass(std::string("com.brambleoak.tessarune")), ClientKind::gui);
    EXPECT_EQ(clientClass(std::string("com.brambleoak.tessarune.cli")), ClientKind::cli);
    EXPECT_EQ(clientClass(std::string("com.brambleoak.tessarune.findersync")), ClientKind::finderSync);
    // A single capital letter makes the identifier unknown: case counts.
    EXPECT_EQ(clientClass(std::string("com.brambleoak.Tessarune.cli")), ClientKind::unknown);
    EXPECT_EQ(clientClass(std::nullopt), ClientKind::unknown);
    EXPECT_EQ(peerDescription({std::string("com.brambleoak.tessarune.cli"), std::string("/p/trune"), true}),
              "com.brambleoak.tessarune.cli @ /p/trune");
    EXPECT_EQ(peerDescription({std::nullopt, std::nullopt, false}), "?");
}

TEST(PeerIdentityCache, ReusesAnIdentityForFiveMinutesAndEmptiesWhenFull) {
    PeerIdentityCache cache;
    const auto t0 = PeerIdentityCache::Clock::now();
    int resolutions = 0;
    auto resolve = [&] {
        ++resolutions;
        return PeerIdentity{std::string("id"), std::nullopt, true};
    };
    PeerIdentityCache::Key key{42, 7, 1, 2};
    cache.identity(key, resolve, t0);
    // At 299 seconds the identity is reused; at 300 it is resolved again. This use does not extend
    // its life, or the call at 300 would still find it.
    cache.identity(key, resolve, t0 + std::chrono::seconds(299));
    EXPECT_EQ(resolutions, 1);
    cache.identity(key, resolve, t0 + std::chrono::seconds(300));
    EXPECT_EQ(resolutions, 2);
    // Another program in the same process (after exec) is another key.
    cache.identity({42, 7, 1, 3}, resolve, t0 + std::chrono::seconds(300));
    EXPECT_EQ(resolutions, 3);

    PeerIdentityCache full;
    // The keys differ by pid alone. 64 fit; the 65th empties the cache and is then stored, which
    // leaves 1.
    for (pid_t pid = 1; pid <= 64; ++pid) full.identity({pid, 0, 0, 0}, resolve, t0);
    EXPECT_EQ(full.size(), 64u);
    full.identity({1000, 0, 0, 0}, resolve, t0);
    EXPECT_EQ(full.size(), 1u);
}

}  // namespace
}  // namespace tr::daemon
