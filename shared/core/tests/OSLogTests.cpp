#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "shared/core/OSLog.hpp"

namespace {

// In a mount namespace of its own, with an empty /run holding only a journal
// socket: what a line logged there sends to the journal, or why not.
std::string journalDatagramOfOneLine() {
    if (::unshare(CLONE_NEWNS) != 0) return "unshare failed";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "private mounts failed";
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return "tmpfs on /run failed";
    ::mkdir("/run/systemd", 0755);
    ::mkdir("/run/systemd/journal", 0755);
    int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/run/systemd/journal/socket");
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "bind failed";
    tr::oslog::write("com.brambleoak.test", "journal", tr::oslog::Level::error, "one line\nand a second");
    char buffer[4096];
    timeval limit{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "nothing arrived";
}

}  // namespace

// The journal's library is loaded on first use; a line must still reach the
// journal with its fields, the message's newline kept.
TEST(OSLog, ALineReachesTheJournalWithItsFields) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        std::string got = journalDatagramOfOneLine();
        (void)!::write(pipeFds[1], got.data(), got.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string got;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_NE(got.find("PRIORITY=3\n"), std::string::npos) << got;
    EXPECT_NE(got.find("TESSARUNE_SUBSYSTEM=com.brambleoak.test\n"), std::string::npos) << got;
    EXPECT_NE(got.find("TESSARUNE_CATEGORY=journal\n"), std::string::npos) << got;
    // A value with a newline goes in the journal's length-prefixed form.
    EXPECT_NE(got.find("MESSAGE\n"), std::string::npos) << got;
    EXPECT_NE(got.find("one line\nand a second"), std::string::npos) << got;
}
