// Which directories the snapshot history skips: path rules from the volume
// root ("*" matches one component) and directory names matched anywhere.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tr {

struct HelperSettings;

// The folder of the per-user homes on a volume, as the default rules name
// it ("/home/*/..."); rules below it are repeated for homes elsewhere.
inline constexpr std::string_view kHomesFolderComponent = "home";

// Trims, adds the leading "/" to path rules (dropping "/" itself), drops
// names containing "/", and removes repeats keeping the first.
std::vector<std::string> normalizeExclusionEntries(const std::vector<std::string>& entries, bool asPaths);

struct ExclusionNameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct ExclusionRules {
    std::unordered_set<std::string, ExclusionNameHash, std::equal_to<>> names;
    std::vector<std::vector<std::string>> paths;

    ExclusionRules() = default;
    // Homes are paths relative to the volume root; each home outside the
    // homes folder gets its own copy of every "/home/*/..." rule.
    ExclusionRules(const std::vector<std::string>& pathRules, const std::vector<std::string>& directoryNames,
                   const std::vector<std::string>& homeRelativePaths);
    // Takes the settings' lists as stored (not cleaned again).
    static ExclusionRules fromSettings(const HelperSettings& settings, const std::vector<std::string>& homeRelativePaths);

    bool isEmpty() const { return names.empty() && paths.empty(); }
    // `components` is the directory's path from the volume root; `name` is
    // its last component.
    bool excludesDirectory(std::string_view name, std::span<const std::string_view> components) const;
    bool excludesDirectory(std::string_view name, std::span<const std::string> components) const;

    bool operator==(const ExclusionRules&) const = default;
};

// Splits at "/" dropping empty components.
std::vector<std::string> splitPathComponents(std::string_view path);

// Whether a folder above the item at `path` (relative to the volume root) is
// excluded; the item's own name is never tested.
bool isPathExcluded(std::string_view path, const ExclusionRules& rules);

}  // namespace tr
