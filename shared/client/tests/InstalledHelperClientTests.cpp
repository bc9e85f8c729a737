// The client against the real installed helper, from an installed client
// executable, as root and as an unprivileged user.
#include <gtest/gtest.h>

#include "shared/protocol/TessaruneXPC.hpp"
#include "tests/support/InstalledHelper.hpp"

namespace tr::testing {
namespace {

std::string installedProbe() {
    static std::string path = InstalledBuild::shared().addTestClient("cli", TESSARUNE_CLIENT_PROBE);
    return path;
}

TEST(ClientAgainstInstalledHelper, ReadsTheProtocolVersionAsRootAndAsAnotherUser) {
    const std::string probe = installedProbe();
    InstalledHelper helper;
    const std::string helperExe = InstalledBuild::shared().helperExecutable();
    for (std::optional<uid_t> user : {std::optional<uid_t>(), std::optional<uid_t>(65534)}) {
        SCOPED_TRACE(user ? "nobody" : "root");
        auto r = helper.runClient({probe, helper.socketPath(), helperExe}, user);
        EXPECT_EQ(r.status, 0) << r.out << r.err << helper.log();
        EXPECT_NE(r.out.find("protocol=" + std::to_string(TessaruneXPC::protocolVersion) + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("version="), std::string::npos) << r.out;
    }
}

TEST(ClientAgainstInstalledHelper, RefusesAHelperThatIsNotTheExpectedExecutable) {
    const std::string probe = installedProbe();
    InstalledHelper helper;
    // Root compares the executable itself; other users, who may not read a
    // root process's executable link, its command line.
    for (std::optional<uid_t> user : {std::optional<uid_t>(), std::optional<uid_t>(65534)}) {
        SCOPED_TRACE(user ? "nobody" : "root");
        auto r = helper.runClient({probe, helper.socketPath(), "/bin/sh"}, user);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("is not the helper /bin/sh"), std::string::npos) << r.out;
    }
}

}  // namespace
}  // namespace tr::testing
