/*
 * Turns the JSON list of roots into the set of paths to observe, and supplies what a refresh of
 * them needs. Decoded roots go through observedPaths(), which first has rootsByMount() check every
 * mount and then applies one rule to ordinary volumes and another to system-data roots; the first
 * bad entry fails the whole list. Apart from that, a gate lets one refresh run at a time, file
 * facts are read live from disk, and a spread interval is worked out for fallback refreshes.
 */
#include "shared/volumes/FinderRoots.hpp"

#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <cstdlib>

#include "shared/rules/SnapshotIndex.hpp"

namespace tr::volumes {

void to_json(nlohmann::json& j, const FinderSyncRoot& r) {
    j = nlohmann::json{{"mountPath", r.mountPath},
                       {"volumeUUID", r.volumeUUID},
                       {"volumeName", r.volumeName},
                       {"isSystemData", r.isSystemData},
                       {"topLevelDirs", r.topLevelDirs}};
}

// at() throws on a missing key and get_to() on a wrong type; decodeFinderSyncRoots() catches both
// and turns them into an error.
void from_json(const nlohmann::json& j, FinderSyncRoot& r) {
    j.at("mountPath").get_to(r.mountPath);
    j.at("volumeUUID").get_to(r.volumeUUID);
    j.at("volumeName").get_to(r.volumeName);
    j.at("isSystemData").get_to(r.isSystemData);
    j.at("topLevelDirs").get_to(r.topLevelDirs);
}

// The two codes tell the failures apart: 4864 when the text is no JSON array, 4865 with the
// library's message when an element has the wrong shape.
Result<std::vector<FinderSyncRoot>> decodeFinderSyncRoots(std::string_view text) {
    // With exceptions turned off by the last argument, a syntax error comes back as a discarded
    // value, which the next test catches.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_array())
        return Error{"NSCocoaErrorDomain", 4864, "The data couldn't be read because it isn't in the correct format."};
    try {
        return j.get<std::vector<FinderSyncRoot>>();
    } catch (const nlohmann::json::exception& e) {
        return Error{"NSCocoaErrorDomain", 4865, e.what()};
    }
}

std::string encodeFinderSyncRoots(const std::vector<FinderSyncRoot>& roots) {
    return nlohmann::json(roots).dump();
}

namespace FinderRootPolicy {
namespace {

// Empty parts are dropped, so "//a/b/" gives "a" and "b", and "/" gives nothing.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        if (j > i) out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// The payload is the offending path, except for tooManyObservedPaths, which carries the count.
FinderRootPolicyError fail(FinderRootPolicyError::Kind kind, std::variant<std::string, int> payload) {
    return FinderRootPolicyError{kind, std::move(payload)};
}

// System trees where a volume of its own is still no place for user files
// (a separate /var or /boot is common on Linux). Removable media under
// /media, /mnt and /run/media stay observable, as under /Volumes.
bool isSystemMountPath(const std::string& path) {
    static const std::set<std::string> systemTrees = {"/usr", "/bin",  "/sbin", "/lib", "/lib32", "/lib64",
                                                     "/libx32", "/etc", "/var",  "/dev", "/proc", "/sys",
                                                     "/boot", "/opt", "/srv",  "/tmp"};
    if (path == "/") return true;
    auto parts = components(path);
    // Only the whole first component counts: "/var/lib/x" is matched through "/var", while
    // "/variety" is not.
    return !parts.empty() && systemTrees.count("/" + parts[0]) > 0;
}

}  // namespace

// Exempt from the two-component rule in observedPaths(), which would otherwise refuse "/home".
const std::set<std::string>& systemVisibleRoots() {
    static const std::set<std::string> roots = {"/home"};
    return roots;
}

// Wider than the list in isSystemMountPath() by "/run", "/media" and "/mnt": a volume mounted
// below those may be observed, but a system-data root may not name folders there.
const std::set<std::string>& deniedObservedPaths() {
    static const std::set<std::string> denied = {"/",    "/usr",  "/bin",  "/sbin",   "/lib", "/lib32", "/lib64",
                                                "/libx32", "/etc", "/var", "/dev",    "/proc", "/sys",  "/run",
                                                "/boot", "/opt",  "/srv", "/tmp",    "/media", "/mnt"};
    return denied;
}

// Works on the text alone, without asking the disk. "/a/./b//../c/" becomes "/a/c", "/../a"
// becomes "/a", and both "" and "a/.." become ".".
std::string standardizedPath(const std::string& path) {
    bool absolute = !path.empty() && path[0] == '/';
    std::vector<std::string> out;
    for (auto& c : components(path)) {
        if (c == ".") continue;
        if (c == "..") {
            // A ".." kept at the front of a relative path must not be popped by the next one:
            // "../../a" stays as it is. In an absolute path a ".." at the root is dropped.
            if (!out.empty() && out.back() != "..") out.pop_back();
            else if (!absolute) out.push_back(c);
            continue;
        }
        out.push_back(c);
    }
    std::string s = absolute ? "/" : "";
    for (size_t i = 0; i < out.size(); ++i) s += (i ? "/" : "") + out[i];
    return s.empty() ? "." : s;
}

// Keys the roots by mount path and stops at the first bad one.
PolicyResult<std::map<std::string, FinderSyncRoot>> rootsByMount(const std::vector<FinderSyncRoot>& roots) {
    std::map<std::string, FinderSyncRoot> byMount;
    for (auto& r : roots) {
        // A path not in standard form is refused, not repaired: "/mnt/a/" fails, so two spellings
        // of one mount can't pass as different mounts.
        if (r.mountPath.empty() || r.mountPath[0] != '/' || standardizedPath(r.mountPath) != r.mountPath)
            return fail(FinderRootPolicyError::Kind::malformedMountPath, r.mountPath);
        if (r.volumeUUID.empty()) return fail(FinderRootPolicyError::Kind::missingVolumeUUID, r.mountPath);
        auto key = standardizedPath(r.mountPath);
        if (!byMount.emplace(key, r).second) return fail(FinderRootPolicyError::Kind::duplicateMountPath, key);
    }
    return byMount;
}

// For an ordinary volume the mount path itself is observed and topLevelDirs is ignored; for a
// system-data root only its topLevelDirs count.
PolicyResult<std::set<std::string>> observedPaths(const std::vector<FinderSyncRoot>& roots) {
    // Called for its checks alone; the loop below walks the original list.
    auto checked = rootsByMount(roots);
    if (auto* e = std::get_if<FinderRootPolicyError>(&checked)) return *e;
    std::set<std::string> paths;
    const auto& denied = deniedObservedPaths();
    for (auto& r : roots) {
        if (!r.isSystemData) {
            // A volume mounted at "/" or inside a system tree is never
            // observed whole; its homes come in as a system-data root.
            if (systemVisibleRoots().count(r.mountPath) || !isSystemMountPath(r.mountPath)) paths.insert(r.mountPath);
            continue;
        }
        for (auto& dir : r.topLevelDirs) {
            if (dir.empty() || dir[0] != '/' || standardizedPath(dir) != dir)
                return fail(FinderRootPolicyError::Kind::disallowedObservedPath, dir);
            if (systemVisibleRoots().count(dir)) {
                paths.insert(dir);
                continue;
            }
            auto parts = components(dir);
            // "/home/ann" passes with two components and a first one that isn't denied. "/data"
            // fails for its single component, "/var/x" because "/var" is denied.
            if (denied.count(dir) || parts.size() < 2 || denied.count("/" + parts[0]))
                return fail(FinderRootPolicyError::Kind::disallowedObservedPath, dir);
            paths.insert(dir);
        }
    }
    // The set has merged repeated paths by now, so the limit applies to distinct ones: 64 pass, 65
    // fail.
    if (paths.size() > static_cast<size_t>(maxObservedPaths))
        return fail(FinderRootPolicyError::Kind::tooManyObservedPaths, static_cast<int>(paths.size()));
    return paths;
}

// The same depth and first-component test as in observedPaths(), for a single path. "/home" itself
// is refused here, as it has one component.
bool isObservableHomePath(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    const auto& denied = deniedObservedPaths();
    if (denied.count(path)) return false;
    auto parts = components(path);
    if (parts.size() < 2) return false;
    return denied.count("/" + parts[0]) == 0;
}

}  // namespace FinderRootPolicy

// An id tells the caller to run the refresh and pass that id to finish(); until then the gate
// stays closed. Nothing means one is running and a follow-up is noted. The gate takes no lock, so
// calls must not overlap.
std::optional<uint64_t> FinderRefreshGate::request() {
    if (activeID_) {
        pending_ = true;
        return std::nullopt;
    }
    activeID_ = ++nextID_;
    return nextID_;
}

// A returned id starts the follow-up, which the caller must run and finish as well. Example:
// request() gives 1, two more give nothing, finish(1) gives 2, finish(2) gives nothing. An id that
// isn't the active one changes nothing.
std::optional<uint64_t> FinderRefreshGate::finish(uint64_t id) {
    if (!activeID_ || *activeID_ != id) return std::nullopt;
    activeID_.reset();
    if (!pending_) return std::nullopt;
    pending_ = false;
    activeID_ = ++nextID_;
    return nextID_;
}

namespace {

// `resolve`: the path may hold links, so the content version is read at its
// real path (it is opened without following a link).
std::optional<FinderLiveMetadata> readLiveMetadata(const std::string& path, bool resolve) {
    // stat() follows links, so kind, size and time are those of the target; a dangling link gives
    // no metadata.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    using Kind = FinderLiveMetadata::Kind;
    FinderLiveMetadata m;
    m.kind = S_ISREG(st.st_mode) ? Kind::file : S_ISDIR(st.st_mode) ? Kind::directory : Kind::other;
    m.size = st.st_size;
    m.mtimeNS = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    // Directories and other kinds keep generation 0.
    if (m.kind == Kind::file) {
        std::string target = path;
        char resolved[PATH_MAX];
        // If realpath() fails, the path is used as given.
        if (resolve && ::realpath(path.c_str(), resolved)) target = resolved;
        m.generation = SnapshotIndex::contentVersion(target, 0);
    }
    return m;
}

}  // namespace

std::optional<FinderLiveMetadata> FinderLiveMetadata::readFollowingSymlink(const std::string& path) {
    return readLiveMetadata(path, true);
}

std::optional<FinderLiveMetadata> FinderLiveMetadata::readResolved(const std::string& resolvedPath) {
    return readLiveMetadata(resolvedPath, false);
}

namespace FinderRootRefreshSchedule {
// Maps 0 to 1 onto 600 to 900 seconds, so 0.5 gives 750; larger values count as 1. NaN needs its
// own test, as it fails every comparison and would reach the result.
double fallbackInterval(double u) {
    if (std::isnan(u) || u < 0) return minimumFallbackInterval;
    // The 300 is the gap between the header's minimum and maximum and must change with them.
    return minimumFallbackInterval + std::min(u, 1.0) * 300;
}
}  // namespace FinderRootRefreshSchedule

}  // namespace tr::volumes
