#include "platform/diskutil/InProcessRunner.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/diskutil/Commands.hpp"
#include "platform/diskutil/VolumeCommands.hpp"
#include "shared/core/Paths.hpp"
#include "shared/mounts/MountTable.hpp"
#include "shared/runtime/BoundedProcessRunner.hpp"

namespace tr::diskutil {
namespace {

// Sub-commands that only read: answering them here changes nothing but the
// cost. Those that change the system keep the separate process.
bool readsOnly(const std::vector<std::string>& args) {
    static const std::vector<std::vector<std::string>> prefixes = {{"info", "-plist"}, {"apfs", "list", "-plist"}};
    return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::vector<std::string>& p) {
        return args.size() >= p.size() && std::equal(p.begin(), p.end(), args.begin());
    });
}

// The inventory behind "info" and "apfs list", taken once for the run of
// sub-commands that one volume listing makes (one "info" per volume would
// otherwise take it once per volume): reused while the mount table reads
// the same and for at most a second.
class InventoryMemo {
public:
    const std::vector<volumes::MountedVolume>& current() {
        std::string table = readMountTable();
        auto now = std::chrono::steady_clock::now();
        if (!taken_ || table.empty() || table != table_ || now - takenAt_ > std::chrono::seconds(1)) {
            mounted_ = volumes::mountedVolumes(paths::mountInfo());
            table_ = std::move(table);
            takenAt_ = now;
            taken_ = true;
        }
        return mounted_;
    }

private:
    static std::string readMountTable() { return MountTable::readText(paths::mountInfo()); }
    bool taken_ = false;
    std::string table_;
    std::chrono::steady_clock::time_point takenAt_;
    std::vector<volumes::MountedVolume> mounted_;
};

Outcome answer(const std::vector<std::string>& args, InventoryMemo& memo) {
    if (args.size() == 3 && args[0] == "info" && args[1] == "-plist") return info(args[2], memo.current());
    if (args.size() == 3 && args[0] == "apfs" && args[1] == "list" && args[2] == "-plist")
        return listContainers(memo.current());
    return run(args);  // usage errors and the rest, as the program answers them
}

}  // namespace

volumes::VolumeService::Runner inProcessRunner(std::string diskutilPath) {
    auto memo = std::make_shared<InventoryMemo>();
    auto lock = std::make_shared<std::mutex>();
    return [ours = std::move(diskutilPath), memo, lock](const std::string& path, const std::vector<std::string>& args,
                                                        double deadline, size_t outputLimit) {
        namespace runner = runtime::BoundedProcessRunner;
        if (path != ours || !readsOnly(args)) {
            auto out = runner::run(path, args, std::string(), deadline, outputLimit);
            return volumes::VolumeService::ProcessOutput{out.status, std::move(out.stdoutData)};
        }
        Outcome outcome;
        {
            std::lock_guard guard(*lock);
            outcome = answer(args, *memo);
        }
        // The same cap the child process would have met.
        if (outcome.out.size() > outputLimit) return volumes::VolumeService::ProcessOutput{runner::kOutputLimitExceeded, {}};
        return volumes::VolumeService::ProcessOutput{outcome.status, std::move(outcome.out)};
    };
}

}  // namespace tr::diskutil
