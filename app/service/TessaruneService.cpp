// libexec/tessarune-service: the privileged steps of the application, with
// fixed verbs and nothing but argv. pkexec starts it for a user; the
// application runs it directly when it is root already. It checks every
// argument itself and reads TESSARUNE_ROOT only when pkexec did not start it.
//
//   register    enable and start the helper (systemd units, or the helper
//               itself where no systemd runs); registering twice succeeds
//   unregister  stop and disable it; returns once the helper has ended
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/xpc/Socket.hpp"
#include "shared/core/Paths.hpp"
#include "shared/runtime/BoundedProcessRunner.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tr;
using namespace std::chrono_literals;

constexpr int kUsage = 64;
constexpr auto kStartDeadline = 30s;
constexpr auto kStopDeadline = 30s;
const char* const kUnits[] = {"com.brambleoak.Tessarune.Helper.socket", "com.brambleoak.Tessarune.Helper.service"};

int usage() {
    std::fprintf(stderr, "usage: tessarune-service register|unregister\n");
    return kUsage;
}

int fail(const std::string& sentence) {
    std::fprintf(stderr, "%s\n", sentence.c_str());
    return 1;
}

std::string helperPath() { return paths::installPrefix() + "/libexec/" + paths::kHelperExecutableName; }

// The pid of the process listening on the helper socket, when one answers.
std::optional<pid_t> listenerPid() { return xpc::listenerPid(paths::helperSocket()); }

bool runsHelper(pid_t pid) {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return !ec && exe == fs::path(helperPath());
}

std::string systemctl() { return fs::exists("/usr/bin/systemctl") ? "/usr/bin/systemctl" : "/bin/systemctl"; }

std::optional<std::string> runSystemctl(const std::vector<std::string>& args) {
    auto out = runtime::BoundedProcessRunner::run(systemctl(), args, std::string(), 120, 64 * 1024);
    if (out.status == 0) return std::nullopt;
    std::string text = out.stderrData;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return "systemctl " + args.front() + " failed: " + (text.empty() ? "status " + std::to_string(out.status) : text);
}

int registerWithSystemd() {
    const std::string unitDir = paths::installPrefix() + "/share/systemd";
    for (const char* unit : kUnits)
        if (!fs::exists(unitDir + "/" + unit)) return fail("The helper's service units are missing from " + unitDir + ".");
    for (const char* unit : kUnits) {
        std::error_code ec;
        fs::copy_file(unitDir + "/" + unit, std::string("/etc/systemd/system/") + unit,
                      fs::copy_options::overwrite_existing, ec);
        if (ec) return fail(std::string("Could not install ") + unit + ": " + ec.message() + ".");
        ::chmod((std::string("/etc/systemd/system/") + unit).c_str(), 0644);
    }
    if (auto e = runSystemctl({"daemon-reload"})) return fail(*e);
    if (auto e = runSystemctl({"enable", "--now", kUnits[0], kUnits[1]})) return fail(*e);
    return 0;
}

int unregisterWithSystemd() {
    // systemctl waits for the stop job, so the helper has ended on return.
    if (auto e = runSystemctl({"disable", "--now", kUnits[1], kUnits[0]})) return fail(*e);
    return 0;
}

int startDirectly() {
    if (auto pid = listenerPid(); pid && runsHelper(*pid)) return 0;
    const std::string helper = helperPath();
    const std::string log = paths::helperLogFile();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with("NOTIFY_SOCKET=") || entry.starts_with("LISTEN_FDS=") || entry.starts_with("LISTEN_PID="))
            continue;
        env.emplace_back(entry);
    }
    std::vector<char*> envC;
    for (auto& s : env) envC.push_back(s.data());
    envC.push_back(nullptr);
    std::string argv0 = helper;
    char* argv[] = {argv0.data(), nullptr};

    pid_t child = ::fork();
    if (child < 0) return fail(std::string("Could not start the helper: ") + std::strerror(errno) + ".");
    if (child == 0) {
        // A session of its own, then a second fork: the helper outlives us.
        ::setsid();
        if (::fork() != 0) ::_exit(0);
        int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        int err = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (in < 0) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(err >= 0 ? err : in, 1);
        ::dup2(err >= 0 ? err : in, 2);
        ::execve(argv[0], argv, envC.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto pid = listenerPid(); pid && runsHelper(*pid)) return 0;
        std::this_thread::sleep_for(50ms);
    }
    return fail("The helper did not start within 30 seconds; its log is " + log + ".");
}

int stopDirectly() {
    auto pid = listenerPid();
    if (!pid || !runsHelper(*pid)) return 0;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
    if (pidfd < 0) return errno == ESRCH ? 0 : fail(std::string("Could not watch the helper: ") + std::strerror(errno) + ".");
    auto waitExit = [pidfd](std::chrono::milliseconds t) {
        pollfd p {pidfd, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(t.count())) > 0;
    };
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
    bool ended = waitExit(std::chrono::duration_cast<std::chrono::milliseconds>(kStopDeadline));
    if (!ended) {
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        ended = waitExit(10s);
    }
    ::close(pidfd);
    return ended ? 0 : fail("The helper did not end after it was asked to stop.");
}

}  // namespace

int main(int argc, char** argv) {
    // Started by pkexec for a user: the installation's own root, never one
    // from the caller's environment.
    if (std::getenv("PKEXEC_UID")) ::unsetenv("TESSARUNE_ROOT");
    if (argc != 2) return usage();
    const std::string verb = argv[1];
    if (verb != "register" && verb != "unregister") return usage();
    if (::geteuid() != 0) return fail("tessarune-service must run as root.");
    if (!fs::exists(helperPath())) return fail("The Tessarune helper is not installed at " + helperPath() + ".");
    // A test installation under TESSARUNE_ROOT never touches the machine's systemd.
    const bool systemd = sd_booted() > 0 && paths::root().empty();
    if (verb == "register") return systemd ? registerWithSystemd() : startDirectly();
    return systemd ? unregisterWithSystemd() : stopDirectly();
}
