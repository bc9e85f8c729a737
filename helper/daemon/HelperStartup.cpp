#include "helper/daemon/HelperStartup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <systemd/sd-daemon.h>

#include "helper/daemon/CLISymlinkReconciler.hpp"
#include "helper/daemon/Dispatcher.hpp"
#include "helper/daemon/HelperEnvironment.hpp"
#include "helper/daemon/HelperListener.hpp"
#include "helper/daemon/ShutdownCoordinator.hpp"
#include "helper/log/DaemonMessages.hpp"
#include "helper/log/HelperLog.hpp"
#include "helper/stores/StateFolderLock.hpp"
#include "platform/xpc/Socket.hpp"
#include "shared/core/Paths.hpp"
#include "shared/protocol/Selectors.hpp"
#include "shared/protocol/TessaruneXPC.hpp"
#include "shared/runtime/HeapSettings.hpp"
#include "shared/runtime/TerminationSignals.hpp"
#include "shared/safefs/SafeFS.hpp"

namespace tr::daemon {

namespace msg = HelperLog::daemon;

std::optional<rlim_t> descriptorLimitTarget(rlim_t soft, rlim_t hard) {
    const rlim_t target = hard == RLIM_INFINITY ? kDescriptorCeiling : std::min(hard, kDescriptorCeiling);
    if (soft != RLIM_INFINITY && soft < target) return target;
    return std::nullopt;
}

void raiseDescriptorLimit() {
    struct rlimit limits {};
    if (::getrlimit(RLIMIT_NOFILE, &limits) != 0) return;
    auto target = descriptorLimitTarget(limits.rlim_cur, limits.rlim_max);
    if (!target) return;
    const rlim_t old = limits.rlim_cur;
    limits.rlim_cur = *target;
    if (::setrlimit(RLIMIT_NOFILE, &limits) == 0) HelperLog::info(msg::descriptorLimitRaised(old, *target));
    else HelperLog::warn(msg::descriptorLimitNotRaised(old, std::strerror(errno)));
}

Result<UniqueFd> helperListeningSocket(bool* boundHere) {
    const std::string path = paths::helperSocket();
    if (boundHere) *boundHere = false;
    const int handed = sd_listen_fds(1);
    for (int i = 0; i < handed; ++i) {
        const int fd = SD_LISTEN_FDS_START + i;
        if (sd_is_socket_unix(fd, SOCK_STREAM, 1, path.c_str(), 0) > 0) return UniqueFd(fd);
    }
    if (boundHere) *boundHere = true;
    const auto slash = path.rfind('/');
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    auto made = SafeFS::openCreatingIntermediates(folder, 0755, [](const SafeFS::Directory&) { return Status{}; });
    if (!made.ok()) return made.error();
    return xpc::listenUnix(path, 0666);
}

namespace {

void installBuiltInHandlers(Dispatcher& dispatcher) {
    dispatcher.setHandler(protocol::sel::protocolVersion,
                          [](const auto&, const auto&, const Responder& r) { r.reply({TessaruneXPC::protocolVersion}); });
    dispatcher.setHandler(protocol::sel::requestQuit, [](const auto&, const auto&, const Responder& r) {
        ShutdownCoordinator::shared().requestQuit(ShutdownCoordinator::kQuitTimeoutSeconds,
                                                  [&r](bool started) { r.reply({started}); });
    });
}

// Runs the stop hooks and then the final steps, as a drain would (both
// write what is still deferred), on a thread of their own, so that a hook
// stuck on a busy lock cannot hold the exit past the bound; answers whether
// they finished in time.
bool stopWithin(HelperEnvironment& environment, std::chrono::milliseconds bound) {
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool finished = false;
    };
    auto done = std::make_shared<Done>();
    std::thread([&environment, done] {
        environment.stop();
        ShutdownCoordinator::shared().runFinalSteps();
        std::lock_guard guard(done->m);
        done->finished = true;
        done->cv.notify_all();
    }).detach();
    std::unique_lock lock(done->m);
    return done->cv.wait_for(lock, bound, [&] { return done->finished; });
}

// Removes the socket file only when it is still the socket this process
// bound: a newer helper may have bound the path since.
std::string removeOwnSocket(const std::string& path, const struct stat& bound) {
    switch (xpc::removeOwnSocket(path, bound)) {
        case xpc::OwnSocketRemoval::alreadyGone: return "its socket was already gone";
        case xpc::OwnSocketRemoval::notOurs: return "the socket path belongs to another process now; left in place";
        case xpc::OwnSocketRemoval::failed: return std::string("could not remove its socket: ") + std::strerror(errno);
        case xpc::OwnSocketRemoval::removed: break;
    }
    return "removed its socket " + path;
}

}  // namespace

int runHelper(int argc, char** argv, const HelperExtensions& extensions) {
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
    // Whoever started the helper may have stood in a folder of a removable
    // volume or a source clone; a helper that keeps that folder as its
    // working directory keeps its mount busy for as long as it runs.
    if (::chdir("/") != 0) HelperLog::warn(msg::workingDirectoryNotChanged(std::strerror(errno)));
    // Before any thread starts: what an index run frees must be able to go
    // back to the system (HeapSettings.hpp).
    runtime::configureProcessHeap();
    // Before anything reads or writes state: two helpers on one state folder
    // would each believe they own its files, mounts and restores.
    static auto stateLock = stores::lockStateFolder();
    if (!stateLock.ok()) {
        if (stateLock.error().code == EWOULDBLOCK) {
            HelperLog::error(msg::anotherHelperRuns(paths::stateDirectory()));
            return 1;
        }
        HelperLog::warn(msg::stateFolderNotLocked(stateLock.error().description));
    }
    raiseDescriptorLimit();
    HelperLog::info(msg::starting());
    HelperLog::info(msg::processIDs(::getuid(), ::geteuid(), ::getgid()));
    HelperLog::info(msg::machService(TessaruneXPC::machServiceName));
    HelperLog::info(msg::bundle(TessaruneXPC::helperBundleID, argc > 0 && argv[0] ? argv[0] : "?"));

    auto& environment = HelperEnvironment::shared();
    ShutdownCoordinator::shared().setHooks(
        {.stopEnvironment = [&environment] { environment.stop(); },
         .cancelRestoreJobs = [&environment] {
             if (environment.history) environment.history->cancelAllRestoreJobs();
         },
         .drainOwnQueues = [&environment](std::function<void()> done) {
             if (environment.history) environment.history->drainQueues(std::move(done));
             else done();
         }});
    if (extensions.prepareEnvironment) extensions.prepareEnvironment(environment);
    environment.startScheduler();
    HelperLog::info(msg::schedulerStarted());

    CLISymlinkReconciler(CLISymlinkReconciler::defaultOptions()).reconcile();

    static Dispatcher dispatcher([] { return ShutdownCoordinator::shared().isDraining(); });
    installBuiltInHandlers(dispatcher);
    if (extensions.installHandlers) extensions.installHandlers(dispatcher);
    bool boundHere = false;
    auto socket = helperListeningSocket(&boundHere);
    if (!socket.ok()) {
        HelperLog::error(msg::listenFailed(socket.error().description));
        return 1;
    }
    const std::string socketPath = paths::helperSocket();
    struct stat boundSocket {};
    // The file's identity, so that SIGTERM removes only the socket we bound.
    if (boundHere) (void)::lstat(socketPath.c_str(), &boundSocket);
    const int termination = runtime::installTerminationPipe();
    // Lives until the process ends, like the socket it owns.
    static HelperListener listener(std::move(*socket), InstalledClients(paths::installPrefix()), dispatcher,
                                   {.isDraining = [] { return ShutdownCoordinator::shared().isDraining(); },
                                    .accepted = [&environment, accepted = extensions.accepted](
                                                    const std::shared_ptr<Session>& s) {
                                        if (accepted) accepted(s);
                                        environment.registerConnection(s);
                                    }});
    listener.resume();
    HelperLog::info(msg::listening(socketPath));
    HelperLog::info(msg::requirementHeader());
    HelperLog::info(msg::requirement(listener.designatedRequirement()));
    HelperLog::info(msg::enteringRunLoop());
    sd_notify(0, "READY=1");

    // The run loop: everything happens on the listener's and the queues'
    // threads; the drain or SIGTERM ends the process.
    if (termination >= 0) {
        char byte = 0;
        while (::read(termination, &byte, 1) < 0 && errno == EINTR) {
        }
        const char* signalName = byte == SIGINT ? "SIGINT" : "SIGTERM";
        if (!stopWithin(environment, kStopBound)) HelperLog::warn(msg::stopTimedOut(signalName, kStopBound.count()));
        HelperLog::info(msg::terminated(signalName, boundHere ? removeOwnSocket(socketPath, boundSocket)
                                                              : "its socket belongs to systemd; left in place"));
        ::_exit(0);
    }
    std::mutex m;
    std::condition_variable never;
    std::unique_lock lock(m);
    never.wait(lock, [] { return false; });
    HelperLog::warn(msg::runLoopReturned());
    return 0;
}

}  // namespace tr::daemon
