#include "helper/disks/SmartReports.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "shared/core/Error.hpp"
#include "shared/core/Json.hpp"
#include "shared/core/Paths.hpp"
#include "shared/core/TrustedPath.hpp"
#include "shared/volumes/BlockDevices.hpp"

namespace tr::disks {

namespace {

namespace runner = runtime::BoundedProcessRunner;

// The kernel's disk names are at most 31 bytes (DISK_NAME_LEN less its NUL).
constexpr size_t kMaxDiskName = 31;

bool isDiskNameForm(const std::string& name) {
    if (name.empty() || name.size() > kMaxDiskName) return false;
    if (name[0] < 'a' || name[0] > 'z') return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
    return true;
}

Error unavailable(const std::string& disk, const std::string& reason) {
    return TessaruneError::make(TessaruneErrorCode::internalError,
                     fmt::format("SMART data is unavailable for {}: {}", disk, reason));
}

}  // namespace

Status checkWholeDisk(const std::string& name) {
    if (!isDiskNameForm(name)) return TessaruneError::make(TessaruneErrorCode::internalError, "Malformed disk name");
    const auto notWhole = [&] { return TessaruneError::make(TessaruneErrorCode::internalError, name + " is not a whole disk"); };
    if (!volumes::BlockDevices::isWholeDisk(name)) return notWhole();
    auto number = volumes::BlockDevices::deviceNumber(name);
    struct stat st {};
    // lstat: a link in /dev is not the disk's node.
    if (!number || ::lstat(("/dev/" + name).c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != *number)
        return notWhole();
    return {};
}

SmartReports::SmartReports() : SmartReports(Options()) {}

SmartReports::SmartReports(Options options) : options_(std::move(options)) {
    if (!options_.clock) options_.clock = &runtime::Clock::system();
    if (!options_.run)
        options_.run = [](const std::string& path, const std::vector<std::string>& arguments) {
            // A fixed environment: smartctl's texts in English, nothing of the helper's own.
            return runner::run(path, arguments, std::string(), kDeadlineSeconds, kOutputLimit,
                               std::vector<std::string>{"LC_ALL=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
        };
    if (!options_.checkDisk) options_.checkDisk = checkWholeDisk;
    if (options_.smartctlPath.empty()) options_.smartctlPath = paths::underRoot("/usr/sbin/smartctl");
    if (!options_.trusted)
        options_.trusted = [](const std::string& path, std::string* why) { return isTrustedPath(path, why); };
}

SmartReports& SmartReports::shared() {
    static SmartReports* reports = new SmartReports();
    return *reports;
}

Result<std::string> SmartReports::report(const std::string& disk) {
    if (auto checked = options_.checkDisk(disk); !checked.ok()) return checked.error();
    std::unique_lock lock(mutex_);
    Disk& state = disks_[disk];
    if (state.lastGood && options_.clock->uptime() - state.lastGoodAt < kReuse) return *state.lastGood;
    if (state.running) {
        // One run per disk: later callers take its outcome.
        const uint64_t awaited = state.generation + 1;
        finished_.wait(lock, [&] { return state.generation >= awaited; });
        return *state.outcome;
    }
    state.running = true;
    lock.unlock();
    auto outcome = runOnce(disk, state);
    lock.lock();
    state.running = false;
    ++state.generation;
    state.outcome = outcome;
    finished_.notify_all();
    return outcome;
}

Result<std::string> SmartReports::runOnce(const std::string& disk, Disk& state) {
    struct stat st {};
    if (::stat(options_.smartctlPath.c_str(), &st) != 0)
        return unavailable(disk, errno == ENOENT ? "smartctl is not installed" : "smartctl cannot be read");
    std::string why;
    // Root runs it: anyone who could replace it would run code as root.
    if (!options_.trusted(options_.smartctlPath, &why)) return unavailable(disk, "smartctl is not trusted: " + why);
    // standby: a sleeping drive is not spun up to be asked.
    auto out = options_.run(options_.smartctlPath, {"-j", "-a", "-n", "standby", "/dev/" + disk});
    constexpr int32_t kDeviceAsleep = 2;
    if (out.status == kDeviceAsleep) {
        std::lock_guard lock(mutex_);
        if (state.lastGood) return *state.lastGood;
        return unavailable(disk, "the drive is asleep and has not been read yet");
    }
    if (out.status < 0) return unavailable(disk, out.stderrData);
    if ((out.status & 7) != 0) return unavailable(disk, fmt::format("smartctl exited with status {}", out.status));
    auto parsed = json::parseBounded(out.stdoutData);
    if (!parsed.is_object()) return unavailable(disk, "smartctl's output is not a JSON object");
    std::lock_guard lock(mutex_);
    state.lastGood = out.stdoutData;
    state.lastGoodAt = options_.clock->uptime();
    return out.stdoutData;
}

}  // namespace tr::disks
