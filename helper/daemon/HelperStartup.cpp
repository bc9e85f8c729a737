#include "helper/daemon/HelperStartup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <systemd/sd-daemon.h>

#include "helper/daemon/CLISymlinkReconciler.hpp"
#include "helper/daemon/Dispatcher.hpp"
#include "helper/daemon/HelperEnvironment.hpp"
#include "helper/daemon/HelperListener.hpp"
#include "helper/daemon/ShutdownCoordinator.hpp"
#include "helper/log/DaemonMessages.hpp"
#include "helper/log/HelperLog.hpp"
#include "platform/xpc/Socket.hpp"
#include "shared/core/Paths.hpp"
#include "shared/protocol/Selectors.hpp"
#include "shared/protocol/TessaruneXPC.hpp"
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

Result<UniqueFd> helperListeningSocket() {
    const std::string path = paths::helperSocket();
    const int handed = sd_listen_fds(1);
    for (int i = 0; i < handed; ++i) {
        const int fd = SD_LISTEN_FDS_START + i;
        if (sd_is_socket_unix(fd, SOCK_STREAM, 1, path.c_str(), 0) > 0) return UniqueFd(fd);
    }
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
        r.reply({ShutdownCoordinator::shared().requestQuit(ShutdownCoordinator::kQuitTimeoutSeconds)});
    });
}

}  // namespace

int runHelper(int argc, char** argv, const HelperExtensions& extensions) {
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
    raiseDescriptorLimit();
    HelperLog::info(msg::starting());
    HelperLog::info(msg::processIDs(::getuid(), ::geteuid(), ::getgid()));
    HelperLog::info(msg::machService(TessaruneXPC::machServiceName));
    HelperLog::info(msg::bundle(TessaruneXPC::helperBundleID, argc > 0 && argv[0] ? argv[0] : "?"));

    auto& environment = HelperEnvironment::shared();
    ShutdownCoordinator::shared().setHooks({.stopEnvironment = [&environment] { environment.stop(); }});
    environment.startScheduler();
    HelperLog::info(msg::schedulerStarted());

    CLISymlinkReconciler(CLISymlinkReconciler::defaultOptions()).reconcile();

    static Dispatcher dispatcher([] { return ShutdownCoordinator::shared().isDraining(); });
    installBuiltInHandlers(dispatcher);
    if (extensions.installHandlers) extensions.installHandlers(dispatcher);
    auto socket = helperListeningSocket();
    if (!socket.ok()) {
        HelperLog::error(msg::listenFailed(socket.error().description));
        return 1;
    }
    // Lives until the process ends, like the socket it owns.
    static HelperListener listener(std::move(*socket), InstalledClients(paths::installPrefix()), dispatcher,
                                   {.isDraining = [] { return ShutdownCoordinator::shared().isDraining(); },
                                    .accepted = [&environment, accepted = extensions.accepted](
                                                    const std::shared_ptr<Session>& s) {
                                        if (accepted) accepted(s);
                                        environment.registerConnection(s);
                                    }});
    listener.resume();
    HelperLog::info(msg::listening(TessaruneXPC::machServiceName));
    HelperLog::info(msg::requirementHeader());
    HelperLog::info(msg::requirement(listener.designatedRequirement()));
    HelperLog::info(msg::enteringRunLoop());
    sd_notify(0, "READY=1");

    // The run loop: everything happens on the listener's and the queues'
    // threads; the drain ends the process.
    std::mutex m;
    std::condition_variable never;
    std::unique_lock lock(m);
    never.wait(lock, [] { return false; });
    HelperLog::warn(msg::runLoopReturned());
    return 0;
}

}  // namespace tr::daemon
