// smartctl's report of a whole disk, for the application's drive health
// views. SMART needs root, so the helper runs smartctl for every user: only
// the one under /usr/sbin, only when root owns it and its folders, only for
// a name that is a current whole disk, one run per disk at a time, and one
// run started per user at a time.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helper/runtime/PerUserSlots.hpp"
#include "shared/core/Result.hpp"
#include "shared/runtime/BoundedProcessRunner.hpp"
#include "shared/runtime/Clock.hpp"

namespace tr::disks {

// Ok when `name` is a whole disk now: the kernel's name form, listed in
// /sys/block without a "partition" file, and /dev/<name> a block device of
// that number. The error is the reply's (1099).
Status checkWholeDisk(const std::string& name);

// Which disk a kernel name stands for now: the device number and the
// kernel's disk sequence number, new at every attach.
struct DiskIdentity {
    dev_t number = 0;
    std::optional<uint64_t> sequence;
    bool operator==(const DiskIdentity&) const = default;
};
std::optional<DiskIdentity> identifyDisk(const std::string& name);

class SmartReports {
public:
    using Runner = std::function<runtime::BoundedProcessRunner::Output(const std::string& path,
                                                                        const std::vector<std::string>& arguments)>;
    struct Options {
        runtime::Clock* clock = nullptr;        // the system clock when absent
        Runner run;                             // smartctl under its bounds when absent
        std::function<Status(const std::string&)> checkDisk;  // checkWholeDisk when absent
        std::function<std::optional<DiskIdentity>(const std::string&)> identify;  // identifyDisk when absent
        std::string smartctlPath;               // the one under the root when empty
        // Whether the path names what root put there; isTrustedPath when absent.
        std::function<bool(const std::string&, std::string*)> trusted;
    };

    static constexpr double kDeadlineSeconds = 20;
    static constexpr size_t kOutputLimit = 8u << 20;
    // Every outcome of a run, a failure too, answers the calls of this long
    // after it. A smartctl that is missing or untrusted is not run or kept.
    static constexpr auto kReuse = std::chrono::seconds(25);
    // A sleeping drive is answered from its last good report this long at
    // most, and only while the kernel still names the same disk.
    static constexpr auto kKeptReportLifetime = std::chrono::hours(1);
    // smartctl's own messages that an error carries along.
    static constexpr size_t kMaxMessages = 8;
    static constexpr size_t kMaxMessageBytes = 1024;

    SmartReports();
    explicit SmartReports(Options options);
    static SmartReports& shared();

    // smartctl's JSON object for `disk`, as its bytes. A call that finds a
    // run for the same disk going on waits for it (at most its deadline) and
    // takes its outcome, whoever started it. A caller named by uid (everyone
    // but root) starts one run at a time; a call that would start another
    // one meanwhile is refused. A disk that changed during its run is
    // answered with an error, and nothing of that run is kept. An error from
    // smartctl's run carries smartctl's messages as its underlying error.
    Result<std::string> report(const std::string& disk, std::optional<uid_t> caller = std::nullopt);

private:
    struct Run {
        bool done = false;
        std::optional<Result<std::string>> outcome;
    };
    struct Disk {
        std::optional<DiskIdentity> identity;  // the disk this state is of
        std::shared_ptr<Run> running;
        std::optional<Result<std::string>> outcome;  // of the last run
        runtime::Uptime outcomeAt{};
        std::optional<std::string> lastGood;
        runtime::Uptime lastGoodAt{};
    };
    struct RunOutcome {
        Result<std::string> answer;
        bool ran = false;    // smartctl was run: the answer is kept for kReuse
        bool fresh = false;  // read from the drive now, not a kept report
    };
    RunOutcome runOnce(const std::string& disk, const std::optional<std::string>& kept);

    Options options_;
    std::mutex mutex_;
    std::condition_variable finished_;
    std::map<std::string, Disk> disks_;
    helper::PerUserSlots starters_;
};

}  // namespace tr::disks
