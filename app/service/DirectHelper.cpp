/*
 * Starts, finds and stops the helper as a plain background process, without a service manager. A
 * pid file and the listener on the helper's socket are the two ways to find it, and a pid counts
 * only if its executable is the installed binary. start() first calls find(), replaces a helper
 * whose binary was updated, then spawns, records the pid and waits for the socket. stop() holds
 * the process by a pidfd while it signals and waits. Functions that return an optional string give
 * a message on failure and nullopt on success.
 */
#include "app/service/DirectHelper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/xpc/Socket.hpp"
#include "shared/core/Paths.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/safefs/SafeFS.hpp"

extern char** environ;

namespace tr::directhelper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kStartDeadline = 30s;
constexpr auto kStopDeadline = 30s;

// The installed binary as the kernel names it in /proc/<pid>/exe.
std::string resolved(const std::string& helperPath) {
    // When the path cannot be resolved, for example because the binary is gone, it is compared as
    // given.
    std::error_code ec;
    auto real = fs::canonical(helperPath, ec);
    return ec ? helperPath : real.string();
}

// Guards against a stale pid that now belongs to another program. Linux adds " (deleted)" to the
// exe link once the running file has been unlinked, as happens when an update renames a new binary
// over it; such a helper is still ours but marked as replaced. An unreadable link counts as no
// helper.
std::optional<Running> asHelper(pid_t pid, const std::string& helperPath) {
    if (pid <= 0) return std::nullopt;
    std::error_code ec;
    const std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    if (ec) return std::nullopt;
    const std::string binary = resolved(helperPath);
    if (exe == binary) return Running{pid, false};
    if (exe == binary + " (deleted)") return Running{pid, true};
    return std::nullopt;
}

std::optional<pid_t> pidFromFile() {
    UniqueFd fd(::open(paths::helperPidFile().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::nullopt;
    char text[32];
    ssize_t n;
    do n = ::read(fd.get(), text, sizeof text);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    // Apart from trailing newlines and spaces the whole text must be a number: "123\n" gives 123,
    // while "12x" or an empty file gives nothing. Zero and negative numbers are turned away later
    // by asHelper().
    std::string_view digits(text, static_cast<size_t>(n));
    while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' ')) digits.remove_suffix(1);
    pid_t pid = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (err != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return pid;
}

std::optional<std::string> recordPid(pid_t pid) {
    auto parent = SafeFS::pinParent(paths::helperPidFile());
    if (!parent) return "Could not record the helper's pid in " + paths::helperPidFile() + ": " + parent.error().description;
    if (auto written = SafeFS::writeFile(std::to_string(pid) + "\n", parent->second, parent->first, 0644, 0, 0); !written)
        return "Could not record the helper's pid in " + paths::helperPidFile() + ": " + written.error().description;
    return std::nullopt;
}

void removePidFile() { ::unlink(paths::helperPidFile().c_str()); }

// Forks the helper into a session of its own (it outlives the caller) and
// returns its pid once it has exec'd, or the failure.
std::optional<pid_t> spawn(const std::string& helperPath, const std::string& log, std::string& failure) {
    // The environment is prepared before fork(), because a child of a process with several threads
    // may only make async-signal-safe calls until it execs, and allocating memory is not one.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        // Not ours to pass on: the helper would take them for socket activation.
        if (entry.starts_with("NOTIFY_SOCKET=") || entry.starts_with("LISTEN_FDS=") || entry.starts_with("LISTEN_PID="))
            continue;
        env.emplace_back(entry);
    }
    // These pointers lead into the strings of env, so they are taken only after env has stopped
    // growing; a reallocation could move short strings.
    std::vector<char*> envC;
    for (auto& s : env) envC.push_back(s.data());
    envC.push_back(nullptr);
    std::string argv0 = helperPath;
    char* argv[] = {argv0.data(), nullptr};

    int report[2];
    // Close-on-exec keeps both pipe ends out of the running helper.
    if (::pipe2(report, O_CLOEXEC) != 0) {
        failure = std::string("Could not start the helper: ") + std::strerror(errno) + ".";
        return std::nullopt;
    }
    UniqueFd readEnd(report[0]), writeEnd(report[1]);
    pid_t child = ::fork();
    if (child < 0) {
        failure = std::string("Could not start the helper: ") + std::strerror(errno) + ".";
        return std::nullopt;
    }
    if (child == 0) {
        ::setsid();
        // The second fork lets the middle process exit at once, so the helper is adopted by init
        // or a subreaper and the caller never has to reap it. It also is not the session leader,
        // so it cannot pick up a controlling terminal by opening one.
        pid_t helper = ::fork();
        // This branch also takes a failed fork: it sends -1, which the parent rejects below.
        if (helper != 0) {
            (void)!::write(writeEnd.get(), &helper, sizeof helper);
            ::_exit(helper > 0 ? 0 : 1);
        }
        int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // A log that cannot be opened does not stop the start; output then goes to the /dev/null
        // descriptor. A failed exec exits with 127 and is not sent through the pipe, so start()
        // learns of it from the pidfd.
        int err = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (in < 0) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(err >= 0 ? err : in, 1);
        ::dup2(err >= 0 ? err : in, 2);
        ::execve(argv[0], argv, envC.data());
        ::_exit(127);
    }
    // With the parent's copy closed, read() sees end of file if the child dies before writing,
    // where it would otherwise block.
    writeEnd.reset();
    pid_t helper = -1;
    ssize_t n;
    do n = ::read(readEnd.get(), &helper, sizeof helper);
    while (n < 0 && errno == EINTR);
    ::waitpid(child, nullptr, 0);
    if (n != static_cast<ssize_t>(sizeof helper) || helper <= 0) {
        failure = "Could not start the helper.";
        return std::nullopt;
    }
    return helper;
}

}  // namespace

// The socket is asked when the pid file is missing, unreadable or names some other program, so a
// helper whose file was lost is still found.
std::optional<Running> find(const std::string& helperPath) {
    if (auto pid = pidFromFile())
        if (auto running = asHelper(*pid, helperPath)) return running;
    if (auto pid = xpc::listenerPid(paths::helperSocket())) return asHelper(*pid, helperPath);
    return std::nullopt;
}

std::optional<std::string> start(const std::string& helperPath, const std::string& log) {
    if (auto running = find(helperPath)) {
        if (!running->replaced) {
            // An absent pid file gives an empty optional, which equals no pid, so a helper found
            // through its socket gets its file written again.
            if (pidFromFile() == running->pid) return std::nullopt;
            return recordPid(running->pid);
        }
        // An update replaced its binary: the new one takes over.
        if (auto failed = stop(helperPath)) return failed;
    }
    std::string failure;
    auto pid = spawn(helperPath, log, failure);
    if (!pid) return failure;
    // Recorded before the wait, so that stop() can find a helper that is not listening yet.
    if (auto failed = recordPid(*pid)) return failed;
    // If no pidfd can be had, the loop goes on with the socket and the deadline alone.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
    const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        // The listener must be the process just spawned; another one on the socket does not count
        // as a start.
        if (xpc::listenerPid(paths::helperSocket()) == *pid) return std::nullopt;
        pollfd p{pidfd.get(), POLLIN, 0};
        // A pidfd turns readable when its process ends. The zero timeout only peeks, and the sleep
        // below sets the pace.
        if (pidfd && ::poll(&p, 1, 0) > 0) {
            removePidFile();
            return "The helper exited at start; its log is " + log + ".";
        }
        std::this_thread::sleep_for(50ms);
    }
    return "The helper did not start within 30 seconds; its log is " + log + ".";
}

std::optional<std::string> stop(const std::string& helperPath) {
    auto running = find(helperPath);
    if (!running) {
        removePidFile();
        return std::nullopt;
    }
    // From here on signals and waiting go through the pidfd, which stays tied to this one process
    // even if its pid is reused.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, running->pid, 0)));
    if (!pidfd) {
        // ESRCH means the helper ended after find() saw it, which is the result wanted.
        if (errno != ESRCH) return std::string("Could not watch the helper: ") + std::strerror(errno) + ".";
        removePidFile();
        return std::nullopt;
    }
    // The pid may have been reused between find() and pidfd_open.
    if (!asHelper(running->pid, helperPath)) return std::nullopt;
    // poll() works here where waitpid() would not, since the helper is no child of the caller.
    auto waitExit = [&pidfd](std::chrono::milliseconds t) {
        pollfd p{pidfd.get(), POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(t.count())) > 0;
    };
    ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGTERM, nullptr, 0);
    // One stopped by a signal (SIGSTOP) takes its SIGTERM only once continued.
    ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGCONT, nullptr, 0);
    // A helper that ignores SIGTERM for 30 seconds is killed and given 10 more, so this call can
    // block for about 40 seconds.
    bool ended = waitExit(std::chrono::duration_cast<std::chrono::milliseconds>(kStopDeadline));
    if (!ended) {
        ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
        ended = waitExit(10s);
    }
    if (!ended) return "The helper did not end after it was asked to stop.";
    // The file goes only after the exit is confirmed; on the failure above it stays, so a later
    // call can still find the helper.
    removePidFile();
    return std::nullopt;
}

}  // namespace tr::directhelper
