// Restore jobs: start (after the request's checks and the caller's rights),
// status and the active list for the job's own user, and cancellation.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "helper/daemon/Administrators.hpp"
#include "helper/daemon/ClientIdentity.hpp"
#include "helper/daemon/PeerAuthorization.hpp"
#include "helper/history/restore/RestoreExecution.hpp"
#include "helper/history/restore/RestoreJob.hpp"
#include "helper/log/HelperLog.hpp"
#include "helper/log/RestoreMessages.hpp"
#include "helper/log/ServiceMessages.hpp"
#include "helper/service/ServiceFrame.hpp"
#include "helper/service/ServiceMethods.hpp"
#include "helper/service/ServiceValidators.hpp"
#include "shared/core/Paths.hpp"
#include "shared/protocol/Selectors.hpp"
#include "shared/rules/IndexPaths.hpp"

namespace tr::service {

namespace msg = HelperLog::service;
using nlohmann::json;

namespace {

// One limit shared by the permission checks made when a request arrives and by those made while a
// restore runs.
constexpr double kCheckTimeout = 60;
constexpr const char* kReadOperation = "read this item's history";
constexpr const char* kReplaceOperation = "replace this item";

Error unavailable() { return internalError("Snapshot history is unavailable"); }

// Root's rename ignores the sticky bit, so the kernel's rule is applied
// here: in such a folder a user replaces only what that user owns, or
// anything when the folder is the user's.
Status checkStickyFolder(const std::string& item, uid_t uid) {
    // The sticky rule doesn't bind root, so no look at the disk is needed.
    if (uid == 0) return {};
    // Root's own look, under the caller's deadline: the mount may stop
    // answering after the checks passed.
    auto refused = std::make_shared<std::atomic<bool>>(false);
    auto& checks = daemon::PeerAuthorization::shared();
    // A look that runs past its time may still be going when this method returns. The block
    // therefore owns copies of the path and the uid and shares the flag, and refers to nothing on
    // this stack.
    const auto looked = checks.lookOnBehalf(
        checks.throttleKey(item), item, uid, kCheckTimeout, [item, uid, refused](const auto&) {
            const std::string folder(IndexPaths::parentFolder(item));
            struct ::stat folderStat {}, itemStat {};
            // stat follows a link to the real folder, whose mode and owner are what count. A
            // folder without the sticky bit, or one that can't be read, leads to no refusal from
            // this check.
            if (::stat(folder.c_str(), &folderStat) != 0 || !(folderStat.st_mode & S_ISVTX)) return;
            // lstat, because a replace swaps the link itself and not its target. If the item no
            // longer exists there is no owner to protect, and the flag stays false.
            if (::lstat(item.c_str(), &itemStat) != 0) return;
            // Example: in a folder of mode 1777 owned by root, an item of uid 1001 may be replaced
            // by 1001, while 1000 matches neither owner and is refused.
            if (itemStat.st_uid == uid || folderStat.st_uid == uid) return;
            refused->store(true);
        });
    // Tested before the flag: after a timeout the flag may still be false only because the look
    // hasn't finished, and that must not pass as permission.
    if (looked == daemon::PeerAuthorization::Verdict::unresponsive)
        return daemon::volumeUnresponsiveError(kReplaceOperation, item);
    if (*refused) return daemon::permissionDeniedError(kReplaceOperation, item);
    return {};
}

// Goes from cheap checks to costly ones: the form of the arguments, then history, volume and
// identity, then the caller's rights on disk. The job is created only after all of them, so a
// refused request leaves nothing to undo.
void startFileRestore(MethodCall& c, daemon::HelperEnvironment& environment) {
    auto& service = *c.service;
    const std::string volumeUUID = c.text(0);
    const std::string path = c.text(1);
    // The optional source and destination come last in the call (6 and 5), after the snapshot
    // number (2) and the two switches (3 and 4).
    const auto sourcePath = c.optionalText(6);
    const auto destinationPath = c.optionalText(5);
    const bool replace = c.boolean(3);
    auto fail = [&](const Error& error) {
        c.logFailure(msg::failed("startFileRestore", error.description));
        c.responder.fail(error);
    };
    // The texts come from the client, so their form is checked before they are used to look up a
    // volume or to build a path.
    if (!isValidVolumeUUID(volumeUUID) || !isValidAbsolutePath(path))
        return fail(internalError("Malformed volume or path"));
    if (sourcePath && !isValidAbsolutePath(*sourcePath)) return fail(internalError("Malformed source path"));
    if (destinationPath && !isValidAbsolutePath(*destinationPath))
        return fail(internalError("Malformed destination path"));
    auto history = environment.history;
    if (!history) return fail(unavailable());
    auto volume = apfs::APFSManager::volumeInfo(volumeUUID);
    if (!volume.ok()) return fail(volume.error());
    // Without a uid there is nobody to check rights for. The call fails here and doesn't fall back
    // to the helper's own rights.
    if (!service.peerUID) return fail(internalError("Could not securely resolve the requesting user's identity"));
    const uid_t uid = *service.peerUID;
    // The client's path is turned into the item's place under the current mount point; the rights
    // are asked about that live item.
    const std::string item = IndexPaths::livePath(volume->mountPoint, path);
    auto& checks = daemon::PeerAuthorization::shared();
    // The first argument picks the kind of access: false asks for reading, true for writing.
    // Reading is needed even when the copy goes elsewhere, since the restore shows the caller the
    // item's old content.
    if (auto s = checks.authorize(false, item, uid, kReadOperation, kCheckTimeout); !s) return fail(s.error());
    const std::string writeOperation = replace ? "replace this item" : "restore a copy here";
    // With no destination given, the write check is made on the item's own place. The operation
    // text only changes the wording of a refusal.
    if (auto s = checks.authorize(true, destinationPath.value_or(item), uid, writeOperation, kCheckTimeout); !s)
        return fail(s.error());
    if (replace)
        if (auto s = checkStickyFolder(item, uid); !s) return fail(s.error());

    history::RestoreRequest request;
    request.volume = *volume;
    request.path = path;
    request.snapshotXID = c.uint64(2);
    // The request carries the caller's identity along with the choices, because the job runs on
    // after this call has ended and checks rights again for that uid.
    request.replaceOriginal = replace;
    request.takeSafetySnapshot = c.boolean(4);
    request.destinationPath = destinationPath;
    request.snapshotSourcePath = sourcePath;
    request.client = service.client;
    request.user = service.user;
    request.peerUID = service.peerUID;
    request.administrator = daemon::isAdministrator(uid);
    // Gives back the job's identifier, not its outcome. The client sends it as the first argument
    // when it asks for the status or cancels.
    auto job = history->startRestore(request);
    if (!job.ok()) return fail(job.error());
    replyText(c.responder, *job);
}

// Test installations may slow the copy between items, or hold a replace
// once it has its safety snapshot or right before its exchange (root-owned files of the installation
// hold the pauses in milliseconds), so tests can act while a restore runs.
// Looked at once per run, and only where the installation has a test client
// list, which production installs never have.
long testPause(const std::string& prefix, const char* name) {
    // Returns 0 for no pause, which is also the answer when the file is absent, is not a regular
    // file or fails the trust check. Because of lstat a symbolic link is turned down too.
    const std::string file = prefix + "/etc/" + name;
    struct ::stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !daemon::isTrustedPath(file)) return 0;
    long milliseconds = 0;
    // A failed read of the number leaves 0, and a negative one is raised to 0: "250" gives 250,
    // while "-5" and "abc" both give 0.
    std::ifstream(file) >> milliseconds;
    return std::max(milliseconds, 0L);
}

// Called through prepareRun, so a changed pause file takes effect at the next run without
// restarting the helper.
void prepareTestPauses(history::RestoreChecks& checks) {
    const std::string prefix = paths::installPrefix();
    struct ::stat st {};
    if (::lstat(daemon::InstalledClients::testClientsFile(prefix).c_str(), &st) != 0) return;
    // A pause of 0 leaves the hook unset. The number is captured by value because the hook is
    // called after this method has returned.
    if (const long copy = testPause(prefix, "tessarune-test-restore-pause"))
        checks.copyHooks.beforeItem = [copy] { std::this_thread::sleep_for(std::chrono::milliseconds(copy)); };
    if (const long safety = testPause(prefix, "tessarune-test-restore-safety-pause"))
        checks.afterSafetySnapshot = [safety] { std::this_thread::sleep_for(std::chrono::milliseconds(safety)); };
    if (const long exchange = testPause(prefix, "tessarune-test-restore-exchange-pause"))
        checks.beforeExchange = [exchange] {
            // Logged before the sleep, so the log shows that the hold has begun while there is
            // still time to act.
            HelperLog::debug(HelperLog::restore::testPauseBeforeExchange(exchange));
            std::this_thread::sleep_for(std::chrono::milliseconds(exchange));
        };
}

}  // namespace

// Gives the history manager the helper's rights checks and user lookups as callbacks. A restore
// calls them while it works, in addition to the checks made when the request came in.
void installRestoreSupport(daemon::HelperEnvironment& environment) {
    if (!environment.history) return;
    auto checks = std::make_shared<history::RestoreChecks>();
    checks->authorizeRead = [](const SafeFS::Directory& root, const std::string& relative, bool folder, uid_t uid,
                               const std::string& keyPath, const std::string& shownPath) {
        return daemon::PeerAuthorization::shared().authorizeReadBeneath(root, relative, folder, uid, kReadOperation,
                                                                        keyPath, shownPath, kCheckTimeout);
    };
    // Asks about the folder object the restore is holding, so the answer concerns the folder being
    // written to even if its path has since come to mean another one.
    checks->authorizeWrite = [](const SafeFS::Directory& folder, const std::string& path, uid_t uid,
                                const std::string& operation) {
        return daemon::PeerAuthorization::shared().authorizeDescriptor(folder, path, uid, operation, kCheckTimeout);
    };
    checks->permissionDenied = daemon::permissionDeniedError;
    // Takes the verdict and the status together, so that a denial can be reworded to name the item
    // being replaced while other results pass through unchanged.
    checks->authorizeRemoval = [](const SafeFS::Directory& folder, const std::string& path, uid_t uid) -> Status {
        auto checked = daemon::PeerAuthorization::shared().checkDescriptor(folder, path, uid, kReplaceOperation,
                                                                           kCheckTimeout);
        // A plain refusal names the folder; a volume that stopped answering says so.
        if (checked.verdict == daemon::PeerAuthorization::Verdict::denied)
            return daemon::permissionDeniedError(kReplaceOperation, path);
        return checked.status;
    };
    // An unknown uid gives no group, and the restore has to cope with that; no default is made up
    // here.
    checks->primaryGroup = [](uid_t uid) -> std::optional<gid_t> {
        if (auto user = daemon::lookUpUser(uid)) return user->primaryGroup;
        return std::nullopt;
    };
    checks->removeTemporaryFolder = [](const std::string& mountPoint) {
        daemon::HelperEnvironment::removeLeftoverTempDirectories({mountPoint});
    };
    checks->prepareRun = prepareTestPauses;
    // The pointer is moved, so checks is empty from here on; anything to be added to it must be
    // set above this line.
    environment.history->setRestoreChecks(std::move(checks));
    environment.history->setRestoreHooks(environment.history->standardRestoreHooks());
}

void registerRestoreMethods(daemon::Dispatcher& dispatcher, ServiceContext& context) {
    auto& environment = context.environment;
    serveQueued(dispatcher, protocol::sel::startFileRestore,
                {.queue = WorkQueue::query,
                 .trace = [](const json& a) -> std::optional<std::string> {
                     // Reads the first five arguments only, so a destination or source path
                     // doesn't appear in the trace.
                     return HelperLog::restore::startRestoreCall(a[0].get<std::string>(), a[1].get<std::string>(),
                                                                 a[2].get<uint64_t>(), a[3].get<bool>(),
                                                                 a[4].get<bool>());
                 }},
                [&environment](MethodCall& c) { startFileRestore(c, environment); });
    serveQueued(dispatcher, protocol::sel::restoreJobStatus, {.queue = WorkQueue::query},
                [&environment](MethodCall& c) {
                    std::optional<protocol::RestoreJobStatus> status;
                    // Without a history the status stays empty, and the client gets the same
                    // answer as for an identifier that yields no status.
                    if (auto history = environment.history)
                        status = history->restoreJobStatus(c.text(0), c.service->peerUID);
                    if (!status) return c.responder.fail(internalError("Unknown restore job"));
                    nlohmann::ordered_json j = *status;
                    replyJSON(c.responder, j);
                });
    serveQueued(dispatcher, protocol::sel::activeRestoreJobs, {.queue = WorkQueue::query},
                [&environment](MethodCall& c) {
                    // Made an array from the start, so a caller with no jobs gets [] and not null.
                    nlohmann::ordered_json list = nlohmann::ordered_json::array();
                    if (auto history = environment.history)
                        for (const auto& status : history->activeRestoreJobs(c.service->peerUID)) list.push_back(status);
                    replyJSON(c.responder, list);
                });
    serveQueued(dispatcher, protocol::sel::cancelRestoreJob, {.queue = WorkQueue::query},
                [&environment](MethodCall& c) {
                    if (auto history = environment.history) history->cancelRestoreJob(c.text(0), c.service->peerUID);
                    // Answers done even when there is no history, so the reply only means the
                    // request was taken, not that a job has stopped.
                    replyDone(c.responder);
                });
}

}  // namespace tr::service
