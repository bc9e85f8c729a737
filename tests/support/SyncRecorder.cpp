// Preloaded into a program under test: every fsync, fdatasync and syncfs it
// makes is appended to the file named by TESSARUNE_SYNC_LOG as one line,
// "<call> <path of the descriptor>", before the call goes on to the C
// library. Tests read it to see what a request cost in flushes of the disk,
// SQLite's included, which no counter inside our own code would see.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void record(const char* call, int fd) {
    const int saved = errno;
    const char* logPath = std::getenv("TESSARUNE_SYNC_LOG");
    if (logPath && *logPath) {
        char link[64];
        char target[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = ::readlink(link, target, sizeof target - 1);
        target[n > 0 ? n : 0] = '\0';
        char line[sizeof target + 32];
        const int length = std::snprintf(line, sizeof line, "%s %s\n", call, target);
        const int out = ::open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (out >= 0) {
            // One write per line: O_APPEND keeps the lines of threads whole.
            (void)!::write(out, line, static_cast<size_t>(length));
            ::close(out);
        }
    }
    errno = saved;
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int fsync(int fd) {
    static auto real = next<int (*)(int)>("fsync");
    record("fsync", fd);
    return real(fd);
}

int fdatasync(int fd) {
    static auto real = next<int (*)(int)>("fdatasync");
    record("fdatasync", fd);
    return real(fd);
}

int syncfs(int fd) {
    static auto real = next<int (*)(int)>("syncfs");
    record("syncfs", fd);
    return real(fd);
}

}  // extern "C"
