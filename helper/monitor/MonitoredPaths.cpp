/*
 * Turns requested folder paths into canonical ones fit to be watched, or into an error that says
 * why not. A single path passes syntax checks, then realpath, then the tests for "/" and the
 * kernel trees, which look at the resolved form so that a link or ".." cannot lead past them. The
 * list version puts its paths through this in order and stops at the first refusal, so a caller
 * gets the full list or none.
 */
#include "helper/monitor/MonitoredPaths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "shared/core/Error.hpp"
#include "shared/safefs/Utf8Lossy.hpp"
#include "shared/core/PathBelow.hpp"

namespace tr::monitor {
namespace {

Error reason(std::string text) { return TessaruneError::make(TessaruneErrorCode::internalError, std::move(text)); }

// Kernel and runtime trees: endless, or not files at all.
constexpr std::array<std::string_view, 4> kSystemTrees = {"/proc", "/sys", "/dev", "/run"};

}  // namespace

Result<std::string> canonicalMonitoredPath(const std::string& path) {
    if (path.empty() || path[0] != '/') return reason("it is not an absolute path");
    if (!isValidUTF8(path)) return reason("it is not valid UTF-8");
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) {
        if (errno == ENOENT || errno == ENOTDIR) return reason("it does not exist");
        return reason(std::string("it cannot be resolved: ") + std::strerror(errno));
    }
    std::string canonical = resolved.get();
    // A link with a valid name can still lead to a target whose name is not UTF-8, so the resolved
    // form is checked too.
    if (!isValidUTF8(canonical)) return reason("it is not valid UTF-8");
    if (canonical == "/") return reason("the whole file system cannot be watched");
    for (auto tree : kSystemTrees)
        if (isAtOrBelow(canonical, tree)) return reason("it lies in " + std::string(tree));
    return canonical;
}

Result<std::vector<std::string>> validateMonitoredPaths(const std::vector<std::string>& paths,
                                                        const std::function<bool(const std::string&)>& readable) {
    auto refuse = [](const std::string& path, const std::string& why) {
        return TessaruneError::make(TessaruneErrorCode::internalError,
                                    decodeUTF8Lossy(path) + " cannot be monitored: " + why + ".");
    };
    // The limit counts entries before duplicates are dropped, so 65 copies of one folder are
    // refused. The error names the 65th entry, which exists whenever this branch runs.
    if (paths.size() > kMaximumMonitoredPaths)
        return refuse(paths[kMaximumMonitoredPaths],
                      "at most " + std::to_string(kMaximumMonitoredPaths) + " folders can be monitored");
    std::vector<std::string> out;
    for (const auto& path : paths) {
        auto canonical = canonicalMonitoredPath(path);
        if (!canonical.ok()) return refuse(path, canonical.error().description);
        if (readable && !readable(*canonical)) return refuse(path, "you cannot read it");
        if (std::find(out.begin(), out.end(), *canonical) == out.end()) out.push_back(*canonical);
    }
    return out;
}

}  // namespace tr::monitor
