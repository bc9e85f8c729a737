#include "helper/disks/SmartReports.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "shared/core/Error.hpp"
#include "shared/core/Json.hpp"
#include "shared/core/Paths.hpp"
#include "shared/core/TrustedPath.hpp"
#include "shared/protocol/HelperProtocol.hpp"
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

// The texts of smartctl's "smartctl.messages", as many and as long as an
// error may carry; longer ones are left out rather than cut.
std::vector<std::string> smartctlMessages(const nlohmann::json& report) {
    std::vector<std::string> texts;
    if (!report.is_object()) return texts;
    auto tool = report.find("smartctl");
    if (tool == report.end() || !tool->is_object()) return texts;
    auto messages = tool->find("messages");
    if (messages == tool->end() || !messages->is_array()) return texts;
    for (const auto& m : *messages) {
        if (texts.size() == SmartReports::kMaxMessages) break;
        if (!m.is_object()) continue;
        auto text = m.find("string");
        if (text == m.end() || !text->is_string()) continue;
        const auto& value = text->get_ref<const std::string&>();
        if (!value.empty() && value.size() <= SmartReports::kMaxMessageBytes) texts.push_back(value);
    }
    return texts;
}

// smartctl's line for a drive it left asleep: "Device is in STANDBY mode, exit(2)".
bool saysAsleep(const std::string& message) {
    return message.starts_with("Device is in ") && message.find(" mode") != std::string::npos;
}

}  // namespace

std::optional<DiskIdentity> identifyDisk(const std::string& name) {
    auto number = volumes::BlockDevices::deviceNumber(name);
    if (!number) return std::nullopt;
    return DiskIdentity{*number, volumes::BlockDevices::diskSequence(name)};
}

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
    if (!options_.identify) options_.identify = identifyDisk;
    if (options_.smartctlPath.empty()) options_.smartctlPath = paths::underRoot("/usr/sbin/smartctl");
    if (!options_.trusted)
        options_.trusted = [](const std::string& path, std::string* why) { return isTrustedPath(path, why); };
}

SmartReports& SmartReports::shared() {
    static SmartReports* reports = new SmartReports();
    return *reports;
}

Result<std::string> SmartReports::report(const std::string& disk, std::optional<uid_t> caller) {
    if (auto checked = options_.checkDisk(disk); !checked.ok()) return checked.error();
    const auto identity = options_.identify(disk);
    if (!identity) return TessaruneError::make(TessaruneErrorCode::internalError, disk + " is not a whole disk");
    std::unique_lock lock(mutex_);
    // What was kept of another disk under this name is dropped, once its
    // run (if any) has answered its own callers.
    for (;;) {
        Disk& state = disks_[disk];
        if (state.identity == identity) break;
        if (auto run = state.running) {
            finished_.wait(lock, [&] { return run->done; });
            continue;
        }
        state = Disk{};
        state.identity = identity;
    }
    Disk& state = disks_[disk];
    const auto now = options_.clock->uptime();
    if (state.outcome && now - state.outcomeAt < kReuse) return *state.outcome;
    if (auto run = state.running) {
        // One run per disk: later callers, the same user's too, take its
        // outcome and start nothing.
        finished_.wait(lock, [&] { return run->done; });
        if (run->outcome) return *run->outcome;
        return unavailable(disk, "the report could not be read");
    }

    // Only a call that starts smartctl holds its user's slot.
    helper::PerUserSlots::Slot slot;
    if (caller) {
        slot = starters_.take(*caller);
        if (!slot.held())
            return TessaruneError::make(TessaruneErrorCode::internalError,
                                        "A SMART report you asked for is still being read; try again in a moment.");
    }
    auto run = std::make_shared<Run>();
    state.running = run;
    // However this call ends, the run is over and its waiters are woken.
    // The state is still this disk's: it is only reset while no run holds it.
    struct RunEnd {
        std::unique_lock<std::mutex>& lock;
        Disk& state;
        Run& run;
        std::condition_variable& finished;
        ~RunEnd() {
            if (!lock.owns_lock()) lock.lock();
            state.running.reset();
            run.done = true;
            finished.notify_all();
        }
    } end{lock, state, *run, finished_};
    std::optional<std::string> kept;
    if (state.lastGood && identity->sequence && now - state.lastGoodAt < kKeptReportLifetime) kept = state.lastGood;
    lock.unlock();
    auto outcome = runOnce(disk, kept);
    // Another disk may have taken the name meanwhile: its answer would be
    // given, and kept, as this one's.
    if (options_.identify(disk) != identity)
        outcome = {unavailable(disk, "the disk changed while it was being read"), false, false};
    lock.lock();
    const auto at = options_.clock->uptime();
    if (outcome.ran) {
        state.outcome = outcome.answer;
        state.outcomeAt = at;
    }
    if (outcome.fresh) {
        state.lastGood = *outcome.answer;
        state.lastGoodAt = at;
    }
    run->outcome = outcome.answer;
    return std::move(outcome.answer);
}

SmartReports::RunOutcome SmartReports::runOnce(const std::string& disk, const std::optional<std::string>& kept) {
    struct stat st {};
    if (::stat(options_.smartctlPath.c_str(), &st) != 0)
        return {unavailable(disk, errno == ENOENT ? "smartctl is not installed" : "smartctl cannot be read")};
    std::string why;
    // Root runs it: anyone who could replace it would run code as root.
    if (!options_.trusted(options_.smartctlPath, &why)) return {unavailable(disk, "smartctl is not trusted: " + why)};
    // standby: a sleeping drive is not spun up to be asked.
    auto out = options_.run(options_.smartctlPath, {"-j", "-a", "-n", "standby", "/dev/" + disk});
    if (out.status < 0) return {unavailable(disk, out.stderrData), true};
    auto parsed = json::parseBounded(out.stdoutData);
    if ((out.status & 7) != 0) {
        const auto messages = smartctlMessages(parsed);
        // Status 2 is also a device that could not be opened: only smartctl's
        // own word makes it a sleeping drive.
        constexpr int32_t kOpenFailedOrAsleep = 2;
        if (out.status == kOpenFailedOrAsleep && std::any_of(messages.begin(), messages.end(), saysAsleep)) {
            if (kept) return {*kept, true};
            return {unavailable(disk, "the drive is asleep and has not been read yet"), true};
        }
        auto error = unavailable(disk, (out.status & kOpenFailedOrAsleep)
                                           ? std::string("smartctl could not open the drive")
                                           : fmt::format("smartctl exited with status {}", out.status));
        if (!messages.empty())
            error.underlying = std::make_shared<const Error>(
                Error{protocol::kSmartctlMessagesDomain, out.status, fmt::format("{}", fmt::join(messages, "\n")), {}, {}, {}});
        return {std::move(error), true};
    }
    if (!parsed.is_object()) return {unavailable(disk, "smartctl's output is not a JSON object"), true};
    return {std::move(out.stdoutData), true, true};
}

}  // namespace tr::disks
