#pragma once
// What the application probes share: waiting on the event loop, a volume
// listing cut to the fixture's device, and platform services that do nothing.

#include <QCoreApplication>
#include <QTimer>
#include <QWidget>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <thread>
#include <vector>

#include "app/core/helper/HelperCalls.hpp"
#include "app/platform/FileManager.hpp"
#include "shared/client/HelperClient.hpp"
#include "app/platform/SettingsBroadcaster.hpp"
#include "shared/runtime/BoundedProcessRunner.hpp"
#include "shared/safefs/SafeFS.hpp"
#include "shared/volumes/VolumeService.hpp"

namespace tr::app::probe {

// One line of the probe's output ("key=value\n"), written whole by one
// write(2): the output is a pipe that other processes of the probe's session
// share, and a line stdio cut at its buffer's end could be split by theirs.
// What stdio still holds goes first, so the lines stay in order.
[[gnu::format(printf, 1, 2)]] inline void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string line(length > 0 ? size_t(length) : 0, '\0');
    std::vsnprintf(line.data(), line.size() + 1, format, args);
    va_end(args);
    static std::mutex writer;
    std::lock_guard lock(writer);
    std::fflush(stdout);
    for (size_t at = 0; at < line.size();) {
        const ssize_t written = ::write(STDOUT_FILENO, line.data() + at, line.size() - at);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        at += size_t(written);
    }
}

inline bool runUntil(const std::function<bool()>& done, int ms = 30000) {
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(ms);
    while (!done() && deadline.isActive()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return done();
}

// Whether the GUI thread keeps answering: a timer on it beats every 100 ms,
// and a thread of its own notes the longest gap. A GUI thread stuck past
// `limit` (waiting in the kernel on a mount that never answers) ends the
// probe with "window-answers=no", so the test that holds the mount is not
// held with it.
class GuiPulseWatch {
public:
    explicit GuiPulseWatch(std::chrono::milliseconds limit) : limit_(limit), beat_(nowMs()) {
        QObject::connect(&timer_, &QTimer::timeout, [this] { beat_ = nowMs(); });
        timer_.start(100);
        watcher_ = std::thread([this] {
            std::unique_lock lock(lock_);
            while (!stopped_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; })) {
                const int64_t gap = nowMs() - beat_;
                longest_ = std::max<int64_t>(longest_, gap);
                if (gap > limit_.count()) {
                    say("window-answers=no (the GUI thread stalled for %lld ms)\n", static_cast<long long>(gap));
                    std::_Exit(3);
                }
            }
        });
    }
    ~GuiPulseWatch() {
        {
            std::lock_guard lock(lock_);
            stop_ = true;
        }
        stopped_.notify_all();
        watcher_.join();
    }
    int64_t longestGapMs() const { return longest_; }

private:
    static int64_t nowMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    const std::chrono::milliseconds limit_;
    std::atomic<int64_t> beat_, longest_{0};
    QTimer timer_;
    std::mutex lock_;
    std::condition_variable stopped_;
    bool stop_ = false;
    std::thread watcher_;
};

// A failed step prints "failed=<what>" and makes the exit status 1.
struct Checks {
    int rc = 0;
    bool operator()(bool ok, const char* what) {
        if (!ok) {
            say("failed=%s\n", what);
            rc = 1;
        }
        return ok;
    }
};

inline void settle() {
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// A widget's picture saved as <directory>/<name>, reported as
// "screenshot=<name> saved|failed".
inline void saveScreenshot(const std::string& directory, QWidget* w, const char* name) {
    settle();
    const QString file = QString::fromStdString(directory + "/" + name);
    std::printf("screenshot=%s %s\n", name, w->grab().save(file) ? "saved" : "failed");
}

// The mount table cut to the fixture's device, rewritten before each scan.
class CutMountTable {
public:
    CutMountTable(std::string device, std::string path, std::string diskutil)
        : device_(std::move(device)), path_(std::move(path)), service_(diskutil, nullptr, path_) {
        // As the application lists.
        service_.setSpaceReadingDeadline(volumes::VolumeService::kSpaceReadingDeadlineSeconds);
    }
    // The lines of <path>.extra, when the test wrote one, come after the fixture's.
    std::vector<volumes::APFSVolume> list(bool detailed, bool force) {
        std::ifstream in("/proc/self/mountinfo");
        std::ostringstream out;
        for (std::string line; std::getline(in, line);)
            if (line.find(" /dev/" + device_ + " ") != std::string::npos) out << line << "\n";
        std::ifstream extra(path_ + ".extra");
        for (std::string line; std::getline(extra, line);) out << line << "\n";
        // Whole or not at all: another listing may be reading the table.
        auto folder = SafeFS::openDirectory(std::filesystem::path(path_).parent_path());
        if (!folder ||
            !SafeFS::writeCacheFile(out.str(), std::filesystem::path(path_).filename().string(), *folder,
                                             0644, ::geteuid(), ::getegid()))
            std::fprintf(stderr, "could not write %s\n", path_.c_str());
        auto listed = service_.listVolumes(detailed, force);
        for (const auto& v : listed)
            if (v.figuresLate) ++lateRecords_;
        ++listings_;
        return listed;
    }
    // Listings answered, and the volumes they listed late, so far.
    int listings() const { return listings_; }
    int lateRecords() const { return lateRecords_; }

private:
    std::atomic<int> listings_{0}, lateRecords_{0};
    std::string device_, path_;
    volumes::VolumeService service_;
};

// The installation's diskutil, run with bounds, over a mount table cut to the
// fixture: no probe lists the machine's own volumes.
inline volumes::VolumeService fixtureVolumes(const std::string& prefix, const std::string& mountInfo) {
    return volumes::VolumeService(
        prefix + "/libexec/diskutil",
        [](const std::string& path, const std::vector<std::string>& args, double deadline, size_t limit) {
            auto out = runtime::BoundedProcessRunner::run(path, args, std::string(), deadline, limit);
            return volumes::VolumeService::ProcessOutput{out.status, std::move(out.stdoutData)};
        },
        mountInfo);
}

// Work still on the helper-call, preview and scan queues borrows a mode's
// objects by reference; declared after them, this waits for it before they
// go, as the application's end does, on every way out of the scope. No
// event runs meanwhile, so nothing new is queued. The program's own
// `queues` are declared before it.
struct EndQueuedWork {
    client::HelperClient& client;
    std::vector<QueueOffloader*> queues = {};
    std::chrono::seconds limit = std::chrono::seconds(30);
    ~EndQueuedWork() {
        client.invalidateAllConnections();
        if (!waitForQueuedWork(limit, queues)) {
            std::fflush(stdout);
            _exit(3);
        }
    }
};

// A snapshot, then the helper's background indexing of it: the snapshot's
// XID once indexed, none when that failed or took longer than `limit`; a
// failed snapshot prints "snapshot-error=<text>".
inline std::optional<uint64_t> snapshotIndexed(client::HelperClient& client, const std::string& uuid,
                                               const char* label,
                                               std::chrono::seconds limit = std::chrono::seconds(90)) {
    auto name = client.createSnapshot(uuid, label);
    if (!name) {
        say("snapshot-error=%s\n", name.error().description.c_str());
        return std::nullopt;
    }
    std::optional<uint64_t> xid;
    if (auto list = client.listSnapshots(uuid, false, false))
        for (const auto& s : *list)
            if (s.name == *name) xid = s.xid;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (xid && std::chrono::steady_clock::now() < deadline) {
        if (auto done = client.indexedXIDs(uuid); done && done->contains(*xid)) return xid;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return std::nullopt;
}

class NoFileManager final : public FileManager {
public:
    bool showFolder(const std::string&) override { return false; }
    bool showItem(const std::string&) override { return false; }
};

class NoBroadcast final : public SettingsBroadcaster {
public:
    void settingsChanged() override {}
};

}  // namespace tr::app::probe
