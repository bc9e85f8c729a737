// smartctl's report of a whole disk, for the application's drive health
// views. SMART needs root, so the helper runs smartctl for every user: only
// the one under /usr/sbin, only when root owns it and its folders, only for
// a name that is a current whole disk, and one run per disk at a time.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/core/Result.hpp"
#include "shared/runtime/BoundedProcessRunner.hpp"
#include "shared/runtime/Clock.hpp"

namespace tr::disks {

// Ok when `name` is a whole disk now: the kernel's name form, listed in
// /sys/block without a "partition" file, and /dev/<name> a block device of
// that number. The error is the reply's (1099).
Status checkWholeDisk(const std::string& name);

class SmartReports {
public:
    using Runner = std::function<runtime::BoundedProcessRunner::Output(const std::string& path,
                                                                        const std::vector<std::string>& arguments)>;
    struct Options {
        runtime::Clock* clock = nullptr;        // the system clock when absent
        Runner run;                             // smartctl under its bounds when absent
        std::function<Status(const std::string&)> checkDisk;  // checkWholeDisk when absent
        std::string smartctlPath;               // the one under the root when empty
        // Whether the path names what root put there; isTrustedPath when absent.
        std::function<bool(const std::string&, std::string*)> trusted;
    };

    static constexpr double kDeadlineSeconds = 20;
    static constexpr size_t kOutputLimit = 8u << 20;
    static constexpr auto kReuse = std::chrono::seconds(25);

    SmartReports();
    explicit SmartReports(Options options);
    static SmartReports& shared();

    // smartctl's JSON object for `disk`, as its bytes. Blocks while a run
    // for the same disk is going on and takes that run's outcome.
    Result<std::string> report(const std::string& disk);

private:
    struct Disk {
        bool running = false;
        uint64_t generation = 0;            // runs finished
        std::optional<Result<std::string>> outcome;  // of the last run
        std::optional<std::string> lastGood;
        runtime::Uptime lastGoodAt{};
    };
    Result<std::string> runOnce(const std::string& disk, Disk& state);

    Options options_;
    std::mutex mutex_;
    std::condition_variable finished_;
    std::map<std::string, Disk> disks_;
};

}  // namespace tr::disks
