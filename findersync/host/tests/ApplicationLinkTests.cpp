// The application started for a link when it does not run: the link is in
// its environment, and nothing of it on a command line that any user reads.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <QDBusConnection>

#include "findersync/host/ApplicationLink.hpp"
#include "findersync/host/tests/HostTestSupport.hpp"
#include "shared/protocol/FinderProtocol.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::findersync {
namespace {

TEST(ApplicationLink, AStartedApplicationFindsTheLinkInItsEnvironmentOnly) {
    findersync::testing::ensureApplication();
    tr::testing::TempDir prefix("link-prefix");
    std::filesystem::create_directories(prefix.path() + "/bin");
    const std::string seen = prefix.file("seen");
    // Writes how many arguments it got, then the variable, once done.
    const std::string program = prefix.path() + "/bin/Tessarune";
    tr::testing::writeFile(program, "#!/bin/sh\nprintf '%s:' \"$#\" > '" + seen + ".part'\nprintf '%s' \"$" +
                                        protocol::kOpenLinkVariable + "\" >> '" + seen + ".part'\nmv '" + seen +
                                        ".part' '" + seen + "'\n");
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);

    const std::string link = "tessarune://snapshot?path=%2Fhome%2Fa&ticket=0B4B1F1E-3D7C-4E55-9E0D-6F2B7A9C1D01";
    // No session bus: the application cannot be running on it.
    ASSERT_TRUE(openInApplication(QDBusConnection("no-bus"), link, false, prefix.path()));
    for (int i = 0; i < 200 && !std::filesystem::exists(seen); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(tr::testing::readFile(seen), "0:" + link) << "no argument, the link in the environment";
}

}  // namespace
}  // namespace tr::findersync
