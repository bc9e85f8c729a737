/*
 * Runs LinuxExtensionRegistry against a made-up installation prefix and extension folder in a
 * temporary directory. The registry decides whether the extension is enabled from a symlink in the
 * file manager's folder that must point to this installation's library. Commands and the host's
 * quit go to callbacks that only record them, so no real file manager is touched.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "app/platform/LinuxExtensionRegistry.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::app {
namespace {

struct RegistryFixture : ::testing::Test {
    // mkdir() makes one level at a time, so the prefix is built from the top down before the
    // library file is written.
    RegistryFixture() {
        ::mkdir((dir.path() + "/prefix").c_str(), 0755);
        ::mkdir((dir.path() + "/prefix/lib").c_str(), 0755);
        ::mkdir((dir.path() + "/prefix/lib/nautilus").c_str(), 0755);
        std::ofstream(shim()) << "shim";
        ::mkdir(folder().c_str(), 0755);
    }
    std::string shim() const { return dir.path() + "/prefix/lib/nautilus/libtessarune-nautilus.so"; }
    std::string folder() const { return dir.path() + "/extensions-4"; }
    // Both callbacks append to the same list, which makes their order relative to each other
    // visible. They capture the fixture, so a registry must not outlive it.
    LinuxExtensionRegistry registry(std::string extensionFolder) {
        return LinuxExtensionRegistry({dir.path() + "/prefix", std::move(extensionFolder),
                                       [this](const std::vector<std::string>& argv) {
                                           calls.push_back(argv);
                                           return 0;
                                       },
                                       [this] { calls.push_back({"quit host"}); }});
    }
    tr::testing::TempDir dir{"ext-registry"};
    std::vector<std::vector<std::string>> calls;
};

TEST_F(RegistryFixture, ProbeReadsTheLinkInTheFileManagersFolder) {
    struct Case {
        const char* name;
        std::string linkTarget;  // empty: no link
        std::string folder;
        std::optional<bool> enabled;
        int status;
    } cases[] = {
        {"linked to this installation", shim(), folder(), true, 0},
        {"no link", "", folder(), false, 1},
        {"linked to another installation", "/opt/Other/lib/nautilus/libtessarune-nautilus.so", folder(), false, 1},
        {"no extension folder (another file manager)", shim(), dir.path() + "/missing", std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The link is always placed in folder(), also for the case whose registry looks in
        // "missing". That case shows that the configured folder decides, not the link.
        const std::string link = folder() + "/libtessarune-nautilus.so";
        ::unlink(link.c_str());
        if (!c.linkTarget.empty()) {
            ASSERT_EQ(::symlink(c.linkTarget.c_str(), link.c_str()), 0);
        }
        auto r = registry(c.folder);
        // The answer has three values: nullopt when the folder does not exist, false when the link
        // is absent or points elsewhere, true when it points to this shim.
        EXPECT_EQ(r.probeEnabled(), c.enabled);
        // Both calls report 0 only where the right link is already there.
        EXPECT_EQ(r.registerExtension(shim()), c.status);
        EXPECT_EQ(r.enableExtension(), c.status);
    }
}

TEST_F(RegistryFixture, ExtensionPathIsThisInstallationsShim) {
    EXPECT_EQ(registry(folder()).extensionPath(), shim());
    ::unlink(shim().c_str());
    // The path is given only while the library file exists.
    EXPECT_EQ(registry(folder()).extensionPath(), std::nullopt);
}

TEST_F(RegistryFixture, RestartQuitsTheHostThenTheFileManager) {
    registry(folder()).restartFileManager("someone");
    EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"quit host"}, {"/usr/bin/nautilus", "--quit"}}));
}

}  // namespace
}  // namespace tr::app
