// Runs one restore through the restore worker against a mounted snapshot:
// a copy beside the original, or a replace with its identity trees and the
// safety snapshot at the commit. Prints wall time, counts and peak RSS.
//
// Usage: tr_restore_bench --snapshot DIR --volume DIR --item /REL
//                         [--replace --store DIR] [--runs N]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/ResidentMemory.hpp"
#include "helper/history/restore/RestoreExecution.hpp"
#include "shared/core/Uuid.hpp"

using namespace tr;
using namespace tr::history;
namespace fs = std::filesystem;

namespace {

// Runs argv[0], looked up on PATH, without a shell, so a path with spaces still arrives as one
// argument. The vector is taken by value because execvp wants writable char pointers, and a.data()
// must stay alive until the exec. The parent blocks until the child ends.
int runCommand(std::vector<std::string> argv) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        // execvp finds the end of the arguments by this null pointer.
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 127 means the exec itself did not succeed. A child killed by a signal has no exit code and
    // gives -1, which the caller's test against 0 also counts as a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string snapshot, volume, item, store;
    bool replace = false;
    int runs = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Advances i past the value it returns, so the loop never takes a value for an option. At
        // the end of the arguments it returns an empty string, which the check after the loop
        // rejects for the required paths.
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--snapshot") snapshot = next();
        else if (a == "--volume") volume = next();
        else if (a == "--item") item = next();
        else if (a == "--store") store = next();
        else if (a == "--replace") replace = true;
        else if (a == "--runs") runs = std::stoi(next());
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    // Only the safety snapshot uses the store, so it is required with --replace alone.
    if (snapshot.empty() || volume.empty() || item.empty() || (replace && store.empty())) {
        std::fprintf(stderr, "usage: tr_restore_bench --snapshot DIR --volume DIR --item /REL [--replace --store DIR]\n");
        return 2;
    }

    // The single record stands for the mounted snapshot. Its xid of 1 must equal the request's
    // snapshotXID below.
    std::vector<protocol::SnapshotRecord> snapshots(1);
    snapshots[0].name = fs::path(snapshot).filename();
    snapshots[0].xid = 1;
    snapshots[0].createdAt = Date::now();
    int safety = 0;
    RestoreServices services;
    // Returns the vector as it stands at the call, so a listing made after a safety snapshot
    // includes that one too.
    services.listSnapshots = [&](const apfs::VolumeInfo&) -> Result<std::vector<protocol::SnapshotRecord>> {
        return snapshots;
    };
    // Whichever record is asked for, the answer is the directory given by --snapshot. The callback
    // is empty because this program mounted nothing.
    services.mountForReading = [&](const apfs::VolumeInfo&, const protocol::SnapshotRecord&)
        -> Result<RestoreServices::ReadMount> { return RestoreServices::ReadMount{snapshot, [] {}}; };
    // Makes a real read-only btrfs snapshot, so its cost falls inside the timed restore. The UUID
    // keeps names apart when several invocations share one store.
    services.createSafetySnapshot = [&](const apfs::VolumeInfo&, std::string_view, Date) -> Result<protocol::SnapshotRecord> {
        const std::string name = "safety-" + std::to_string(++safety) + "-" + makeUUIDString();
        if (runCommand({"btrfs", "-q", "subvolume", "snapshot", "-r", volume, store + "/" + name}) != 0)
            return Error{"bench", 1, "btrfs subvolume snapshot failed"};
        protocol::SnapshotRecord r;
        r.name = name;
        // Starts at 1001, clear of the source record's 1.
        r.xid = 1000 + safety;
        snapshots.push_back(r);
        return r;
    };
    // Event logging, staging records and authorization are stubs, so the measured time leaves out
    // what real ones would cost.
    services.appendEvent = [](const HelperEvent&) -> std::optional<Error> { return std::nullopt; };
    services.trackStaging = [](const std::string&, bool) { return Status{}; };
    services.untrackStaging = [](const std::string&) {};
    services.markStagingPending = [](const std::string&) {};
    services.checks.authorizeRead = [](const SafeFS::Directory&, const std::string&, bool, uid_t, const std::string&,
                                       const std::string&) { return Status{}; };
    services.checks.authorizeWrite = [](const SafeFS::Directory&, const std::string&, uid_t, const std::string&) {
        return Status{};
    };
    services.checks.authorizeRemoval = [](const SafeFS::Directory&, const std::string&, uid_t) { return Status{}; };
    services.checks.permissionDenied = [](const std::string& op, const std::string& path) {
        return Error{"bench", 1040, op + " " + path};
    };

    std::vector<double> times;
    int64_t files = 0, bytes = 0;
    // Placed after the setup, so the peak covers all the runs together.
    bench::resetPeak();
    for (int run = 0; run < runs; ++run) {
        RestoreRequest request;
        request.volume.mountPoint = volume;
        request.volume.name = "bench";
        request.path = item;
        request.snapshotXID = 1;
        request.replaceOriginal = replace;
        request.peerUID = 0;
        RestoreJob job(makeUUIDString(), request);
        const auto start = std::chrono::steady_clock::now();
        runRestore(job, services);
        // Only runRestore is timed; building the job and removing the copy stay outside.
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        const auto status = job.status();
        // One failed run ends the program with exit code 1 and no summary, so the median never
        // includes a failed restore.
        if (status.phase != RestorePhase::done) {
            std::fprintf(stderr, "restore failed: %s\n", status.error.value_or("?").c_str());
            return 1;
        }
        // Overwritten by each run: the printed counts are those of the last restore, while the
        // safety snapshot count is a total over all runs.
        files = status.filesCopied;
        bytes = status.bytesCopied;
        // Copies pile up beside the original; remove them so every run is alike.
        if (!replace && status.restoredPath) fs::remove_all(*status.restoredPath);
    }
    // The median is read by position and needs sorted times. With 4 runs it is index 2, the slower
    // of the two middle values.
    std::sort(times.begin(), times.end());
    std::printf("mode=%s items=%lld bytes=%lld median_s=%.3f safety_snapshots=%d peak_rss_mib=%.1f\n",
                replace ? "replace" : "copy", static_cast<long long>(files), static_cast<long long>(bytes),
                times[times.size() / 2], safety, bench::peakMiB());
    return 0;
}
