#include "platform/diskutil/InProcessRunner.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/diskutil/Commands.hpp"
#include "platform/diskutil/VolumeCommands.hpp"
#include "shared/core/Paths.hpp"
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

Outcome answer(const std::vector<std::string>& args, volumes::MountedVolumesMemo& memo) {
    if (args.size() == 3 && args[0] == "info" && args[1] == "-plist") return info(args[2], memo.current());
    if (args.size() == 3 && args[0] == "apfs" && args[1] == "list" && args[2] == "-plist")
        return listContainers(memo.current());
    return run(args);  // usage errors and the rest, as the program answers them
}

}  // namespace

volumes::VolumeService::Runner inProcessRunner(std::string diskutilPath,
                                               std::shared_ptr<volumes::MountedVolumesMemo> inventory) {
    // One "info" per volume would otherwise take the inventory once per volume.
    auto memo = inventory ? std::move(inventory) : std::make_shared<volumes::MountedVolumesMemo>(paths::mountInfo());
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
