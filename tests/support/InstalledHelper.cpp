/*
 * Lays the build out in a temporary prefix once per process and runs its helper as a child process
 * under a root folder of its own. start() forks the helper and waits on two descriptors, a notify
 * socket for readiness and a pidfd for an early exit; the pidfd later serves waitForExit and stop
 * as well. runClient starts other programs against the same root and collects their output. The
 * history queries work on copies of the helper's database, and waitForHistoryIdle combines them
 * with the mount table to tell when indexing has settled.
 */
#include "tests/support/InstalledHelper.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <thread>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tr::testing {
namespace fs = std::filesystem;

namespace {

void mustSucceed(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Every folder of a tree that another user must traverse.
void openUp(const std::string& path) { mustSucceed(::chmod(path.c_str(), 0755) == 0, "chmod " + path); }

std::string buildDirectory() {
    const char* dir = std::getenv("TESSARUNE_BUILD_DIR");
    if (!dir) throw std::runtime_error("TESSARUNE_BUILD_DIR is not set (run the test through ctest)");
    return dir;
}

// Needs root, for the chown. The mode is set explicitly because copy_file carries over the
// permissions of the source.
void copyExecutable(const std::string& from, const std::string& to) {
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    mustSucceed(::chown(to.c_str(), 0, 0) == 0, "chown " + to);
    mustSucceed(::chmod(to.c_str(), 0755) == 0, "chmod " + to);
}

// The pointers reach into the strings of `v`, which must outlive the result and stay unchanged.
// The closing null is what execve takes as the end of the list.
std::vector<char*> cStrings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Reads until end of file, which comes only when every write end of the pipe is closed. An
// interrupted read is repeated; another error ends the loop and what was read so far is returned.
std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

}  // namespace

// Built on the first call and shared from then on. When the constructor throws, the static stays
// uninitialised and the next call installs again.
InstalledBuild& InstalledBuild::shared() {
    static InstalledBuild build;
    return build;
}

InstalledBuild::InstalledBuild() : dir_("tessarune-install") {
    openUp(dir_.path());
    prefix_ = dir_.path() + "/prefix";
    auto result = run({"cmake", "--install", buildDirectory(), "--prefix", prefix_});
    if (result.status != 0) throw std::runtime_error("cmake --install failed:\n" + result.out + result.err);
    // Directories made by the install follow the umask; clients of other
    // users must reach the executables.
    for (auto& entry : fs::recursive_directory_iterator(prefix_))
        if (entry.is_directory() && !entry.is_symlink()) openUp(entry.path());
    // The iterator yields what lies below the prefix but not the prefix itself, so that one is
    // opened separately.
    openUp(prefix_);
    // A test installation from the start: the helper honours its test
    // settings only beside this list, and may read them once before a test
    // adds its first client (on another test's disk event, say).
    fs::create_directories(prefix_ + "/etc");
    openUp(prefix_ + "/etc");
    if (!fs::exists(testClientsFile())) writeFile(testClientsFile(), "");
    mustSucceed(::chmod(testClientsFile().c_str(), 0644) == 0, "chmod " + testClientsFile());
}

std::string InstalledBuild::testClientsFile() const { return prefix_ + "/etc/tessarune-test-clients.conf"; }

std::string InstalledBuild::helperExecutable() const {
    return prefix_ + "/libexec/com.brambleoak.Tessarune.Helper";
}

// Only the file name of the source is kept: class "cli" with a source "/b/probe" gives the line
// "cli <prefix>/libexec/tests/probe". A repeated call copies the executable again but leaves the
// list as it is, since the line is already there.
std::string InstalledBuild::addTestClient(const std::string& clientClass, const std::string& sourcePath) {
    const std::string installed = prefix_ + "/libexec/tests/" + fs::path(sourcePath).filename().string();
    copyExecutable(sourcePath, installed);
    openUp(prefix_ + "/libexec/tests");
    const std::string conf = testClientsFile();
    std::string existing = fs::exists(conf) ? readFile(conf) : "";
    const std::string line = clientClass + " " + installed + "\n";
    if (existing.find(line) == std::string::npos) writeFile(conf, existing + line);
    mustSucceed(::chmod(conf.c_str(), 0644) == 0, "chmod " + conf);
    return installed;
}

// A file already at the target stays, even when `sourcePath` names a different one.
std::string InstalledBuild::placeExecutable(const std::string& relativePath, const std::string& sourcePath) {
    const std::string target = prefix_ + "/" + relativePath;
    if (!fs::exists(target)) {
        copyExecutable(sourcePath, target);
        openUp(fs::path(target).parent_path());
    }
    return target;
}

InstalledHelper::InstalledHelper() : InstalledHelper(Options{}) {}

InstalledHelper::InstalledHelper(Options options)
    : options_(options), root_("tessarune-root"), notify_("tessarune-notify") {
    // Called for its effect: the installation must exist before start() asks for the executable in
    // it.
    InstalledBuild::shared();
    openUp(root_.path());
    // What a system has: /usr/local for the command links, /run and /var/log.
    for (const char* dir : {"/usr", "/usr/local", "/run", "/var", "/var/log"}) {
        fs::create_directories(root() + dir);
        openUp(root() + dir);
    }
    // An exception from here skips the destructor, which is why start() itself stops a helper that
    // did not become ready before it throws.
    if (options_.start) start();
}

InstalledHelper::~InstalledHelper() {
    // The helper goes first, so that it cannot mount anything more while the mounts below its root
    // are taken down. Both happen before the members, and with them the root folder object, are
    // destroyed.
    stop();
    // Volumes the helper mounted under its root (a created volume, a moved
    // mount point) would otherwise outlive the test and pin their loop devices.
    unmountAllBelow(root());
}

std::string InstalledHelper::socketPath() const { return root() + "/run/com.brambleoak.tessarune.helper.sock"; }
std::string InstalledHelper::logFile() const { return root() + "/var/log/com.brambleoak.tessarune.helper.log"; }
std::string InstalledHelper::log() const { return fs::exists(logFile()) ? readFile(logFile()) : ""; }

void InstalledHelper::start() {
    if (running()) return;
    const std::string notifyPath = notify_.file("notify.sock");
    ::unlink(notifyPath.c_str());
    // Bound before the fork, so the helper finds the socket however early it reports. A datagram
    // sent before the poll below waits in the socket's queue.
    int notifyFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    mustSucceed(notifyFd >= 0, "notify socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, notifyPath.c_str(), sizeof addr.sun_path - 1);
    mustSucceed(::bind(notifyFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind " + notifyPath);

    std::vector<std::string> env;
    // Inherited values of what is set below are dropped, so that the helper sees this instance's
    // root and socket. LISTEN_FDS and LISTEN_PID go too, as they describe sockets passed to the
    // test process and not to the helper.
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with("TESSARUNE_ROOT=") || entry.starts_with("NOTIFY_SOCKET=") ||
            entry.starts_with("TESSARUNE_HELPER_DEBUG=") ||
            entry.starts_with("LISTEN_FDS=") || entry.starts_with("LISTEN_PID="))
            continue;
        env.emplace_back(entry);
    }
    env.push_back("TESSARUNE_ROOT=" + root());
    env.push_back("NOTIFY_SOCKET=" + notifyPath);
    if (options_.debugLog) env.push_back("TESSARUNE_HELPER_DEBUG=1");
    env.insert(env.end(), options_.environment.begin(), options_.environment.end());
    std::vector<std::string> argv = {InstalledBuild::shared().helperExecutable()};
    // Everything the child needs, the log path included, is built before the fork: between fork
    // and execve the child of a process with threads must not allocate, as another thread may have
    // held the allocator's lock.
    auto argvC = cStrings(argv);
    auto envC = cStrings(env);
    const std::string log = logFile();
    const std::string& workingDirectory = options_.workingDirectory;

    pid_ = ::fork();
    mustSucceed(pid_ >= 0, "fork");
    if (pid_ == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int err = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        // The parent learns of any failure in the child through the pidfd, as an exit before
        // readiness.
        if (in < 0 || err < 0) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(err, 1);
        ::dup2(err, 2);
        if (!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0) ::_exit(127);
        ::execve(argvC[0], argvC.data(), envC.data());
        ::_exit(127);
    }
    // A pidfd becomes readable when its process ends, so one poll can wait for the exit and the
    // ready message together.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    const auto deadline = std::chrono::steady_clock::now() + options_.readyTimeout;
    bool ready = false;
    // poll may return early, for a signal or for a message without READY=1, so the time left is
    // worked out anew each round: with 30 s allowed and a status message after 2 s, the next poll
    // gets 28 s.
    while (!ready) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fds[2] = {{notifyFd, POLLIN, 0}, {pidfd_, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
        // The socket is looked at before the pidfd, so a helper that reported ready and then ended
        // still counts as having become ready.
        if (fds[0].revents & POLLIN) {
            char buf[512];
            ssize_t n = ::recv(notifyFd, buf, sizeof buf, 0);
            if (n > 0 && std::string_view(buf, static_cast<size_t>(n)).find("READY=1") != std::string_view::npos)
                ready = true;
        } else if (fds[1].revents) {
            break;  // exited before it was ready
        }
    }
    ::close(notifyFd);
    if (!ready) {
        // Read before stop(), so that the text ends with what the helper wrote on its own and not
        // with its shutdown.
        const std::string text = this->log();
        stop();
        throw std::runtime_error("the installed helper did not become ready; its log:\n" + text);
    }
}

// Empty when no helper is running as well as on a timeout. The status is handed out once: reaping
// clears pid_ and pidfd_, after which running() is false and start() may be called again.
std::optional<int> InstalledHelper::waitForExit(std::chrono::milliseconds timeout) {
    if (!running()) return std::nullopt;
    pollfd p{pidfd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    ::close(pidfd_);
    pidfd_ = -1;
    pid_ = -1;
    // An exit with code 3 gives 3, an end by SIGKILL gives -9.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

namespace {

// Helpers of this installation serving `root` that someone else started (the
// application's service program restarts the helper directly where no
// systemd runs): they are no child of ours, so they are found in /proc.
std::vector<pid_t> otherHelpersServing(const std::string& executable, const std::string& root) {
    std::vector<pid_t> found;
    const std::string wanted = "TESSARUNE_ROOT=" + root;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        // Only the all-digit names in /proc are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code linkError;
        // A process that ended meanwhile, or whose link cannot be read, yields an empty path and
        // is passed over.
        if (std::filesystem::read_symlink(entry.path() / "exe", linkError) != executable) continue;
        // The variables in environ are separated by null bytes. Each is compared whole, so a root
        // "/tmp/a" does not match a helper serving "/tmp/ab".
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        for (std::string variable; std::getline(in, variable, '\0');)
            if (variable == wanted) {
                found.push_back(static_cast<pid_t>(std::stol(name)));
                break;
            }
    }
    return found;
}

void endProcess(pid_t pid) {
    ::kill(pid, SIGTERM);
    // Signal 0 only probes whether the process exists; waitpid would not work for a process that
    // is no child. 100 rounds of 100 ms give it about 10 s before SIGKILL.
    for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) ::usleep(100000);
    if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
}

}  // namespace

void InstalledHelper::stop() {
    if (running()) {
        ::kill(pid_, SIGTERM);
        if (!waitForExit(std::chrono::seconds(10))) {
            ::kill(pid_, SIGKILL);
            (void)waitForExit(std::chrono::seconds(10));
        }
    }
    // Searched on every call, even when no child was running, because a helper restarted by
    // someone else leaves no trace in pid_.
    for (pid_t other : otherHelpersServing(InstalledBuild::shared().helperExecutable(), root())) endProcess(other);
}

CommandResult InstalledHelper::runClient(const std::vector<std::string>& argvIn, std::optional<uid_t> asUser,
                                         gid_t asGroup, const std::string& input) const {
    std::vector<std::string> argv = argvIn;
    // The client gets this environment alone and inherits nothing from the test, so the outcome
    // does not depend on who runs it.
    std::vector<std::string> env = {"TESSARUNE_ROOT=" + root(), "PATH=/usr/bin:/bin"};
    // A runtime folder of the client's own, removed again, for root too:
    // without one, Qt makes <tmp>/runtime-<user> (with the environment
    // cleared, in the machine's /tmp) and nothing removes it.
    TempDir runtime("tessarune-runtime");
    if (asUser) mustSucceed(::chown(runtime.path().c_str(), *asUser, asGroup) == 0, "chown runtime folder");
    env.push_back("XDG_RUNTIME_DIR=" + runtime.path());
    // A cache folder of its own too: with no home in its environment, a
    // client that plays media keeps GStreamer's plugin registry in the
    // account's home, root's own for a client run as root.
    TempDir cache("tessarune-cache");
    if (asUser) mustSucceed(::chown(cache.path().c_str(), *asUser, asGroup) == 0, "chown cache folder");
    env.push_back("XDG_CACHE_HOME=" + cache.path());
    auto argvC = cStrings(argv);
    auto envC = cStrings(env);
    // Close-on-exec keeps the original descriptors out of the client; the copies dup2 makes on 1
    // and 2 stay open across the execve.
    int out[2], err[2];
    mustSucceed(::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0, "pipe");
    int in[2] = {-1, -1};
    if (!input.empty()) {
        // Small inputs only: the whole text waits in the pipe before the client starts.
        mustSucceed(::pipe2(in, O_CLOEXEC) == 0, "pipe");
        mustSucceed(::write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size()), "input");
        ::close(in[1]);
    }
    pid_t child = ::fork();
    mustSucceed(child >= 0, "fork");
    if (child == 0) {
        if (in[0] >= 0) ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // The groups go before the user id, since a process that has given up root may no longer
        // change them. Exit code 126 tells a failure here from 127, a failed execve.
        if (asUser) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(asGroup, asGroup, asGroup) != 0 ||
                ::setresuid(*asUser, *asUser, *asUser) != 0)
                ::_exit(126);
        }
        ::execve(argvC[0], argvC.data(), envC.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (in[0] >= 0) ::close(in[0]);
    // The write ends held by this process are closed by now; with one still open, readAll would
    // wait forever. It also waits for any descendant of the client that keeps the output open.
    CommandResult result;
    // Standard error is small; read it after standard output ends.
    result.out = readAll(out[0]);
    result.err = readAll(err[0]);
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return result;
}

namespace {

// Runs `sql` on a copy of the helper's database and its log, so that the
// test never takes part in the helper's locking and checkpoints; calls
// `row` per result row. False when the copy or the query failed.
bool queryHistoryCopy(const std::string& database, const std::string& sql, const std::vector<std::string>& texts,
                      const std::function<void(sqlite3_stmt*)>& row) {
    TempDir copy("tessarune-history-copy");
    const std::string copied = copy.file("history.sqlite3");
    std::error_code ec;
    std::filesystem::copy_file(database, copied, ec);
    if (ec) return false;
    // The log is copied under the matching name, so SQLite finds it beside the copy and includes
    // transactions not yet moved into the main file.
    if (::access((database + "-wal").c_str(), F_OK) == 0) {
        std::filesystem::copy_file(database + "-wal", copied + "-wal", ec);
        if (ec) return false;
    }
    sqlite3* db = nullptr;
    bool ok = false;
    if (sqlite3_open_v2(copied.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
            // SQLite counts parameters from 1, so texts[0] fills the first question mark.
            for (size_t i = 0; i < texts.size(); ++i)
                sqlite3_bind_text(s, int(i + 1), texts[i].c_str(), -1, SQLITE_TRANSIENT);
            int rc;
            while ((rc = sqlite3_step(s)) == SQLITE_ROW) row(s);
            // Any other code means the query broke off, possibly after `row` was already called
            // for some rows.
            ok = rc == SQLITE_DONE;
        }
        // Finalizing a null statement does nothing, and a handle from a failed open still has to
        // be closed, so both calls stand outside the success branches.
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return ok;
}

// Snapshots still waiting to be indexed.
int64_t pendingSnapshotRows(const std::string& database) {
    // No database yet means nothing is waiting. A failed query gives -1 instead, which
    // waitForHistoryIdle takes as not idle, so a copy caught at a bad moment only costs another
    // poll.
    if (::access(database.c_str(), F_OK) != 0) return 0;
    int64_t count = -1;
    if (!queryHistoryCopy(database, "SELECT count(*) FROM snapshots WHERE state='pending'", {},
                          [&](sqlite3_stmt* s) { count = sqlite3_column_int64(s, 0); }))
        return -1;
    return count;
}

bool hasMountBelow(const std::string& folder) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        fields >> id >> parent >> device >> root >> mountPoint;
        // The fifth field is the mount point. With the slash added, "/r/mounts/7" counts for
        // "/r/mounts", while "/r/mounts" itself and "/r/mounts2/7" do not.
        if (mountPoint.rfind(folder + "/", 0) == 0) return true;
    }
    return false;
}

}  // namespace

bool InstalledHelper::waitForHistoryIdle(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string database = under("/var/lib/com.brambleoak.Tessarune/history.sqlite3");
    const std::string mounts = under("/run/com.brambleoak.tessarune/mounts");
    int quiet = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // One busy poll sets the count back to 0. Five quiet ones with 100 ms between them take at
        // least 400 ms, which bridges a short gap between two pieces of work. The database is
        // copied only when nothing is mounted.
        quiet = !hasMountBelow(mounts) && pendingSnapshotRows(database) == 0 ? quiet + 1 : 0;
        if (quiet >= 5) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::vector<std::pair<uint64_t, std::string>> InstalledHelper::historyRows(const std::string& volumeUUID) const {
    std::string key = volumeUUID;
    // The comparison in the query is case-sensitive, so the UUID is matched in lower case: "AB12"
    // is looked up as "ab12". The cast keeps negative char values away from tolower.
    for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::vector<std::pair<uint64_t, std::string>> rows;
    const std::string database = under("/var/lib/com.brambleoak.Tessarune/history.sqlite3");
    // An empty result may mean no database, no rows for the volume or a failed query.
    if (::access(database.c_str(), F_OK) != 0) return rows;
    (void)queryHistoryCopy(database, "SELECT xid,state FROM snapshots WHERE volume_uuid=? ORDER BY xid", {key},
                           [&](sqlite3_stmt* s) {
                               rows.emplace_back(uint64_t(sqlite3_column_int64(s, 0)),
                                                 reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
                           });
    return rows;
}

// Needs a running helper, as pid_ names the /proc entry that is read.
double InstalledHelper::cpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name, which may hold spaces: state is field 3.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    // Fields 14 and 15 are user and system time in clock ticks: 150 and 50 at 100 ticks a second
    // give 2.0 seconds.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

}  // namespace tr::testing
