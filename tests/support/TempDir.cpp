/*
 * Gives tests throw-away directories, child processes with captured output, and small file and
 * text helpers. A directory lives exactly as long as its object, so paths taken from it must not
 * be used afterwards. run() reports the child's outcome as data; runChecked() builds on it and
 * turns a non-zero status into an exception.
 */
#include "tests/support/TempDir.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace tr::testing {

TempDir::TempDir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the six X characters in place, so the
    // template must be a writable string, which then holds the real path.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

ProgramFolders::ProgramFolders() : runtime_("tessarune-runtime") {}

std::vector<std::string> ProgramFolders::environment() const {
    std::vector<std::string> out = {"XDG_RUNTIME_DIR=" + runtime_.path()};
    if (const char* base = std::getenv("TMPDIR"); base && *base) out.push_back(std::string("TMPDIR=") + base);
    return out;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void makeReachableByOthers(const std::string& path, const std::string& ownTop) {
    namespace fs = std::filesystem;
    const fs::path top = fs::path(ownTop).lexically_normal();
    fs::path p = fs::path(path).lexically_normal();
    const auto rel = p.lexically_relative(top);
    // Purely lexical check, made before any mode changes. With ownTop /tmp/a, /tmp/a/b/c gives
    // "b/c" and passes, /tmp/x gives "../x" and throws, and ownTop itself gives "." and passes.
    if (rel.empty() || *rel.begin() == "..")
        throw std::runtime_error("makeReachableByOthers: " + path + " is not below " + ownTop);
    for (;; p = p.parent_path()) {
        if (::chmod(p.c_str(), 0755) != 0) throw std::runtime_error("chmod failed: " + p.string());
        if (p == top) break;
    }
    // From here up folders are only inspected: for /tmp/a that means /tmp and then /. The execute
    // bit for others is what lets them pass through a directory.
    for (p = top.parent_path(); !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
            throw std::runtime_error("other users cannot search " + p.string() +
                                     "; set TMPDIR to a folder they can reach");
        if (p == p.root_path()) break;
    }
}

CommandResult run(const std::vector<std::string>& argv, const std::string& input) {
    int inPipe[2], outPipe[2], errPipe[2];
    // Close-on-exec keeps the child from inheriting the raw pipe ends; the dup2 copies at 0, 1 and
    // 2 don't carry the flag. A child holding its own write end of stdin would never see end of
    // input.
    if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    CommandResult result;
    if (rc != 0) {
        ::close(inPipe[1]);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        result.status = 127;
        // posix_spawnp returns the error number instead of setting errno.
        result.err = std::string("spawn failed: ") + strerror(rc);
        return result;
    }
    if (!input.empty()) {
        ssize_t ignored = ::write(inPipe[1], input.data(), input.size());
        (void)ignored;
    }
    ::close(inPipe[1]);
    // Both streams are drained together, so a child that fills one pipe isn't blocked while the
    // parent waits on the other.
    struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    char buf[65536];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
            } else {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so a finished stream drops out while the other
                // continues.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // Exit code 3 gives 3; death by signal 9 gives -9.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return result;
}

std::string runChecked(const std::vector<std::string>& argv) {
    auto r = run(argv);
    if (r.status != 0) {
        std::string cmd;
        for (auto& a : argv) cmd += a + " ";
        throw std::runtime_error("command failed (" + std::to_string(r.status) + "): " + cmd + "\n" + r.out + r.err);
    }
    return r.out;
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f << content;
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> outputLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A match counts only at the start of the text or right after a newline: key "time" skips the one
// inside "runtime=/x" and searches on.
std::string outputField(const std::string& out, const std::string& key) {
    auto at = out.find(key + "=");
    while (at != std::string::npos && at > 0 && out[at - 1] != '\n') at = out.find(key + "=", at + 1);
    if (at == std::string::npos) return "<missing " + key + ">";
    at += key.size() + 1;
    // Without a final newline find returns npos, and the oversized count makes substr stop at the
    // end of the text.
    return out.substr(at, out.find('\n', at) - at);
}

}  // namespace tr::testing
