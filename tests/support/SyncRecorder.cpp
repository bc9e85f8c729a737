// Preloaded into a program under test: every fsync, fdatasync and syncfs it
// makes, and every rename, is appended to the file named by
// TESSARUNE_SYNC_LOG as one line, "<thread>\t<call>\t<path>", a rename with
// "\t<new path>" after it, before the call goes on to the C library. Tests
// read it to see what a request cost in flushes of the disk, SQLite's
// included, which no counter inside our own code would see; the renames and
// threads tell which file an atomic replacement's temporary and folder
// flushes were for.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kPathBytes = 4096;

// The path of `name` under the folder `dirFd` (or the process's current
// folder), as the helper would see it at this moment.
void pathOf(int dirFd, const char* name, char (&out)[kPathBytes]) {
    out[0] = '\0';
    if (name && name[0] == '/') {
        std::snprintf(out, sizeof out, "%s", name);
        return;
    }
    char link[64];
    if (dirFd == AT_FDCWD)
        std::snprintf(link, sizeof link, "/proc/self/cwd");
    else
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirFd);
    ssize_t n = ::readlink(link, out, sizeof out - 1);
    out[n > 0 ? n : 0] = '\0';
    if (name) {
        const size_t used = std::strlen(out);
        std::snprintf(out + used, sizeof out - used, "/%s", name);
    }
}

void append(const char* call, const char* path, const char* to) {
    const char* logPath = std::getenv("TESSARUNE_SYNC_LOG");
    if (!logPath || !*logPath) return;
    char line[2 * kPathBytes + 64];
    const long thread = ::syscall(SYS_gettid);
    const int length = to ? std::snprintf(line, sizeof line, "%ld\t%s\t%s\t%s\n", thread, call, path, to)
                          : std::snprintf(line, sizeof line, "%ld\t%s\t%s\n", thread, call, path);
    const int out = ::open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (out >= 0) {
        // One write per line: O_APPEND keeps the lines of threads whole.
        (void)!::write(out, line, static_cast<size_t>(length < static_cast<int>(sizeof line) ? length : sizeof line - 1));
        ::close(out);
    }
}

void recordSync(const char* call, int fd) {
    const int saved = errno;
    char path[kPathBytes];
    pathOf(fd, nullptr, path);
    append(call, path, nullptr);
    errno = saved;
}

void recordRename(int fromDir, const char* from, int toDir, const char* to) {
    const int saved = errno;
    char fromPath[kPathBytes];
    char toPath[kPathBytes];
    pathOf(fromDir, from, fromPath);
    pathOf(toDir, to, toPath);
    append("rename", fromPath, toPath);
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
    recordSync("fsync", fd);
    return real(fd);
}

int fdatasync(int fd) {
    static auto real = next<int (*)(int)>("fdatasync");
    recordSync("fdatasync", fd);
    return real(fd);
}

int syncfs(int fd) {
    static auto real = next<int (*)(int)>("syncfs");
    recordSync("syncfs", fd);
    return real(fd);
}

// Recorded before the call: the old name's folder is read while it exists.
int rename(const char* from, const char* to) {
    static auto real = next<int (*)(const char*, const char*)>("rename");
    recordRename(AT_FDCWD, from, AT_FDCWD, to);
    return real(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    recordRename(fromDir, from, toDir, to);
    return real(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
    static auto real = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    recordRename(fromDir, from, toDir, to);
    return real(fromDir, from, toDir, to, flags);
}

}  // extern "C"
