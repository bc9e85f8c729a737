#include "platform/diskutil/InProcessRunner.hpp"

#include <algorithm>
#include <vector>

#include "platform/diskutil/Commands.hpp"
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

}  // namespace

volumes::VolumeService::Runner inProcessRunner(std::string diskutilPath) {
    return [ours = std::move(diskutilPath)](const std::string& path, const std::vector<std::string>& args,
                                            double deadline, size_t outputLimit) {
        namespace runner = runtime::BoundedProcessRunner;
        if (path != ours || !readsOnly(args)) {
            auto out = runner::run(path, args, std::string(), deadline, outputLimit);
            return volumes::VolumeService::ProcessOutput{out.status, std::move(out.stdoutData)};
        }
        auto outcome = run(args);
        // The same cap the child process would have met.
        if (outcome.out.size() > outputLimit) return volumes::VolumeService::ProcessOutput{runner::kOutputLimitExceeded, {}};
        return volumes::VolumeService::ProcessOutput{outcome.status, std::move(outcome.out)};
    };
}

}  // namespace tr::diskutil
