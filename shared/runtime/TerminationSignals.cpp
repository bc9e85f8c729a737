/*
 * A signal handler receives no context of its own, so the pipe sits in a file-level array that is
 * filled before either handler is registered.
 */
#include "shared/runtime/TerminationSignals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace tr::runtime {
namespace {

int terminationPipe[2] = {-1, -1};

void onTermination(int signal) {
    // write() can change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const char byte = static_cast<char>(signal);
    (void)!::write(terminationPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

int installTerminationPipe(bool nonBlocking) {
    if (::pipe2(terminationPipe, O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0)) != 0) return -1;
    struct sigaction action {};
    action.sa_handler = onTermination;
    ::sigemptyset(&action.sa_mask);
    // Restartable system calls resume after the handler instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &action, nullptr) != 0 || ::sigaction(SIGINT, &action, nullptr) != 0) return -1;
    return terminationPipe[0];
}

}  // namespace tr::runtime
