/*
 * Decides which directories and paths the exclusion settings leave out. Settings text is cleaned
 * into entries, and path rules are split into components once, when the rules are built. Matching
 * then compares component by component, with "*" standing for exactly one component, while
 * directory names match at any depth.
 */
#include "shared/rules/ExclusionRules.hpp"

#include "shared/rules/HelperSettings.hpp"
#include "shared/rules/UnicodeText.hpp"

namespace tr {

// Empty components vanish, so "/usr//lib/" gives "usr" and "lib", and "/" gives an empty list.
std::vector<std::string> splitPathComponents(std::string_view path) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > start) out.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

std::vector<std::string> normalizeExclusionEntries(const std::vector<std::string>& entries, bool asPaths) {
    std::vector<std::string> out;
    std::unordered_set<std::string> kept;
    for (const auto& raw : entries) {
        std::string entry(unicode::trimWhitespaceAndNewlines(raw));
        if (entry.empty()) continue;
        if (asPaths) {
            // With asPaths, "usr/" becomes "/usr", while "/" and "//" both end as "/" and are
            // dropped, so no entry can stand for the whole volume.
            if (entry.front() != '/') entry.insert(entry.begin(), '/');
            while (entry.size() >= 2 && entry.back() == '/') entry.pop_back();
            if (entry == "/") continue;
        } else if (entry.find('/') != std::string::npos) {
            // A directory name is compared with a single component, so one containing a slash
            // could never match.
            continue;
        }
        // The set stores its own copy, so the entry is still whole when it is moved into the
        // result. The first of several equal entries keeps its place.
        if (kept.insert(entry).second) out.push_back(std::move(entry));
    }
    return out;
}

ExclusionRules::ExclusionRules(const std::vector<std::string>& pathRules,
                               const std::vector<std::string>& directoryNames,
                               const std::vector<std::string>& homeRelativePaths)
    : names(directoryNames.begin(), directoryNames.end()) {
    for (const auto& rule : pathRules) {
        auto parts = splitPathComponents(rule);
        if (!parts.empty()) paths.push_back(std::move(parts));
    }
    // Homes directly in the homes folder are covered by the "/home/*" rules.
    std::vector<std::vector<std::string>> homes;
    for (const auto& home : homeRelativePaths) {
        auto parts = splitPathComponents(home);
        if (parts.size() == 2 && parts[0] == kHomesFolderComponent) continue;
        homes.push_back(std::move(parts));
    }
    if (homes.empty() || paths.empty()) return;
    // The count is taken before the loop appends, so derived rules aren't expanded again. Indexes
    // are used because push_back may move the vector's storage.
    const size_t compiled = paths.size();
    for (size_t r = 0; r < compiled; ++r) {
        if (paths[r].size() < 3 || paths[r][0] != kHomesFolderComponent || paths[r][1] != "*") continue;
        for (const auto& home : homes) {
            std::vector<std::string> derived = home;
            derived.insert(derived.end(), paths[r].begin() + 2, paths[r].end());
            paths.push_back(std::move(derived));
        }
    }
}

ExclusionRules ExclusionRules::fromSettings(const HelperSettings& settings,
                                            const std::vector<std::string>& homeRelativePaths) {
    return ExclusionRules(settings.excludedPathRules, settings.excludedDirectoryNames, homeRelativePaths);
}

namespace {
template <class Component>
bool matches(const ExclusionRules& rules, std::string_view name, std::span<const Component> components) {
    if (rules.names.contains(name)) return true;
    for (const auto& rule : rules.paths) {
        // A rule matches only a directory at its own depth: "/usr" matches "/usr" but not
        // "/usr/lib".
        if (rule.size() != components.size()) continue;
        bool all = true;
        for (size_t i = 0; i < rule.size() && all; ++i)
            all = rule[i] == "*" || std::string_view(rule[i]) == std::string_view(components[i]);
        if (all) return true;
    }
    return false;
}
}  // namespace

bool ExclusionRules::excludesDirectory(std::string_view name, std::span<const std::string_view> components) const {
    return matches(*this, name, components);
}

bool ExclusionRules::excludesDirectory(std::string_view name, std::span<const std::string> components) const {
    return matches(*this, name, components);
}

bool isPathExcluded(std::string_view path, const ExclusionRules& rules) {
    const auto components = splitPathComponents(path);
    if (components.size() < 2) return false;
    // Tests each proper ancestor but not the path itself: under rule "/usr", "/usr/lib" is
    // excluded at k = 1, while "/usr" alone is not.
    for (size_t k = 1; k < components.size(); ++k) {
        if (rules.names.contains(components[k - 1])) return true;
        for (const auto& rule : rules.paths) {
            if (rule.size() != k) continue;
            bool matches = true;
            for (size_t i = 0; i < k && matches; ++i) matches = rule[i] == "*" || rule[i] == components[i];
            if (matches) return true;
        }
    }
    return false;
}

}  // namespace tr
