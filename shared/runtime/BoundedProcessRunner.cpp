#include "shared/runtime/BoundedProcessRunner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "shared/core/Paths.hpp"
#include "shared/core/UniqueFd.hpp"

extern char** environ;

namespace tr::runtime {
namespace BoundedProcessRunner {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kChunk = 65536;
constexpr auto kTermGrace = 2s;  // after SIGTERM, and again after SIGKILL
// How long the output may stay open after the program ended: a descendant
// that inherited a pipe must not hold the caller (and its queue) forever.
constexpr auto kReaderGrace = 1s;

std::string errnoText(int err) { return std::strerror(err); }

struct Stream {
    UniqueFd fd;
    std::string data;
    bool truncated = false;
    std::optional<std::string> readError;
};

// One run: the child, its pipes, and the loop that serves them all from the
// calling thread, so nothing outlives the call.
class Run {
public:
    Run(size_t limit) : limit_(limit) {}

    std::optional<std::string> start(const std::string& path, const std::vector<std::string>& arguments,
                                     const std::optional<std::string>& input,
                                     const std::optional<std::vector<std::string>>& environment);
    // Serves the pipes until the program has ended or `until` passed.
    bool pumpUntilExit(Steady::time_point until) { return pump(until, [&] { return exited_; }); }
    // Serves the pipes until both outputs reached end of file or `until` passed.
    bool pumpUntilClosed(Steady::time_point until) { return pump(until, [&] { return !out_.fd && !err_.fd; }); }
    void signal(int sig) { ::kill(pid_, sig); }
    void closeOutputs() {
        out_.fd.reset();
        err_.fd.reset();
    }
    void abandonChild();

    const Stream& out() const { return out_; }
    const Stream& err() const { return err_; }
    bool exited() const { return exited_; }
    int32_t status() const { return status_; }

private:
    template <class Done>
    bool pump(Steady::time_point until, Done done);
    void readFrom(Stream& s);
    void writeInput();
    void reapIfExited();

    size_t limit_;
    pid_t pid_ = -1;
    UniqueFd pidfd_;
    Stream out_, err_;
    UniqueFd in_;
    std::string input_;
    size_t inputWritten_ = 0;
    bool exited_ = false;
    int32_t status_ = 0;
};

// Blocks SIGPIPE on this thread while the run writes to the program's input,
// so a program that closed its input cannot end the caller; a SIGPIPE raised
// here is consumed before the old mask returns.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeGuard() {
        if (!wasPending_) {
            timespec zero {};
            while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {}
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t pipe_, old_;
    bool wasPending_ = false;
};

bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return true;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::optional<std::string> Run::start(const std::string& path, const std::vector<std::string>& arguments,
                                      const std::optional<std::string>& input,
                                      const std::optional<std::vector<std::string>>& environment) {
    UniqueFd outWrite, errWrite, inRead;
    if (!makePipe(out_.fd, outWrite) || !makePipe(err_.fd, errWrite)) return errnoText(errno);
    // Without an input pipe the program keeps the caller's standard input.
    if (input && makePipe(inRead, in_)) input_ = *input;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (inRead) posix_spawn_file_actions_adddup2(&actions, inRead.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
    // The program starts with default signal handling and nothing blocked,
    // whatever the calling thread has set up.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (environment) {
        for (const auto& e : *environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    int rc = ::posix_spawn(&pid_, path.c_str(), &actions, &attr, argv.data(), environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return errnoText(rc);

    // Our copies of the child's ends go now: the outputs end when the program's do.
    outWrite.reset();
    errWrite.reset();
    inRead.reset();
    setNonBlocking(out_.fd.get());
    setNonBlocking(err_.fd.get());
    if (in_) {
        setNonBlocking(in_.get());
        if (input_.empty()) in_.reset();
    }
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    return std::nullopt;
}

void Run::readFrom(Stream& s) {
    char buf[kChunk];
    for (;;) {
        ssize_t n = ::read(s.fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return;
            s.readError = errnoText(errno);
            s.fd.reset();
            return;
        }
        if (n == 0) {
            s.fd.reset();
            return;
        }
        // Past the cap, bytes are read and dropped so the program never stalls on a full pipe.
        size_t room = limit_ > s.data.size() ? limit_ - s.data.size() : 0;
        size_t keep = std::min(room, static_cast<size_t>(n));
        s.data.append(buf, keep);
        if (keep < static_cast<size_t>(n)) s.truncated = true;
    }
}

void Run::writeInput() {
    while (inputWritten_ < input_.size()) {
        ssize_t n = ::write(in_.get(), input_.data() + inputWritten_, input_.size() - inputWritten_);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return;
            break;  // the program closed its input or ended: the rest is dropped
        }
        inputWritten_ += static_cast<size_t>(n);
    }
    in_.reset();  // end of file after the input
}

void Run::reapIfExited() {
    if (exited_) return;
    int wstatus = 0;
    pid_t r = ::waitpid(pid_, &wstatus, WNOHANG);
    if (r != pid_) return;
    exited_ = true;
    status_ = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : WEXITSTATUS(wstatus);
}

template <class Done>
bool Run::pump(Steady::time_point until, Done done) {
    for (;;) {
        reapIfExited();
        if (done()) return true;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Steady::now());
        if (left.count() <= 0) return false;
        pollfd fds[4];
        nfds_t n = 0;
        int outAt = -1, errAt = -1, inAt = -1;
        if (out_.fd) { outAt = static_cast<int>(n); fds[n++] = {out_.fd.get(), POLLIN, 0}; }
        if (err_.fd) { errAt = static_cast<int>(n); fds[n++] = {err_.fd.get(), POLLIN, 0}; }
        if (in_ && !exited_) { inAt = static_cast<int>(n); fds[n++] = {in_.get(), POLLOUT, 0}; }
        if (pidfd_ && !exited_) fds[n++] = {pidfd_.get(), POLLIN, 0};
        // Without a pidfd the exit is noticed by looking again every 10 ms.
        long long wait = left.count();
        if (!pidfd_ && !exited_) wait = std::min(wait, 10LL);
        int ready = ::poll(fds, n, static_cast<int>(std::min(wait, 60'000LL)));
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        if (outAt >= 0 && fds[outAt].revents) readFrom(out_);
        if (errAt >= 0 && fds[errAt].revents) readFrom(err_);
        if (inAt >= 0 && fds[inAt].revents) writeInput();
        if (exited_) in_.reset();
    }
}

// A child that outlived SIGKILL (stuck in the kernel) is reaped by a thread
// of its own, so it does not linger as a zombie once it ends.
void Run::abandonChild() {
    if (exited_ || pid_ <= 0) return;
    std::thread([pid = pid_] {
        int ignored;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {}
    }).detach();
}

}  // namespace

std::string deadlineMessage(double deadline) {
    return fmt::format("Process exceeded its {}-second deadline", static_cast<long long>(std::trunc(deadline)));
}

std::string limitMessage(size_t outputLimit) {
    return fmt::format("Process output exceeded the {}-byte limit", outputLimit);
}

Output run(const std::string& executablePath, const std::vector<std::string>& arguments,
           const std::optional<std::string>& input, double deadline, size_t outputLimit,
           const std::optional<std::vector<std::string>>& environment) {
    if (executablePath.empty() || executablePath.front() != '/')
        return {kLaunchFailed, {}, fmt::format("{}: the program must be given by an absolute path", executablePath), false};
    if (!std::isfinite(deadline))
        return {kLaunchFailed, {}, "The deadline must be a finite number of seconds", false};
    if (paths::isForbiddenInstalledProgram(executablePath)) {
        // A test would exercise whatever happens to be installed, not its own build.
        std::fprintf(stderr, "test process tried to run the installed program %s\n", executablePath.c_str());
        std::abort();
    }

    SigpipeGuard sigpipe;
    Run run(outputLimit);
    auto started = Steady::now();
    if (auto failure = run.start(executablePath, arguments, input, environment))
        return {kLaunchFailed, {}, *failure, false};

    // Capped far beyond any real deadline so the time point cannot overflow.
    auto allowed = std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(std::min(deadline, 1e9)));
    bool inTime = deadline > 0 && run.pumpUntilExit(started + allowed);
    bool complete;
    if (inTime) {
        complete = run.pumpUntilClosed(Steady::now() + kReaderGrace);
    } else {
        run.signal(SIGTERM);
        if (!run.pumpUntilExit(Steady::now() + kTermGrace)) {
            run.signal(SIGKILL);
            run.pumpUntilExit(Steady::now() + kTermGrace);
        }
        complete = run.pumpUntilClosed(Steady::now() + kReaderGrace);
        run.abandonChild();
        run.closeOutputs();
        return {kDeadlineExceeded, complete ? run.out().data : std::string(),
                deadlineMessage(deadline), true};
    }
    // Ended in time but a descendant still holds an output open: everything the
    // program itself wrote has been read (it is gone), so its result stands.
    (void)complete;
    run.closeOutputs();

    const Stream& out = run.out();
    const Stream& err = run.err();
    if (out.truncated || err.truncated)
        return {kOutputLimitExceeded, out.data, limitMessage(outputLimit), false};
    if (out.readError || err.readError)
        return {kReadFailed, out.data, "Could not read process output: " + (out.readError ? *out.readError : *err.readError),
                false};
    return {run.status(), out.data, err.data, false};
}

}  // namespace BoundedProcessRunner

bool waitOnSemaphoreUntilUptime(Semaphore& semaphore, double seconds) {
    if (!(seconds > 0)) return false;
    auto start = std::chrono::steady_clock::now();
    auto total = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(std::min(seconds, 1e9)));
    Duration remaining = total;
    for (;;) {
        if (semaphore.waitFor(remaining)) return true;
        remaining = total - (std::chrono::steady_clock::now() - start);
        if (remaining <= Duration::zero()) return false;
    }
}

}  // namespace tr::runtime
