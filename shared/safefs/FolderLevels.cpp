/*
 * Walks down a folder path one openat at a time and remembers the walk, so the next path reopens
 * only what differs. reach cuts levels_ back to the shared prefix and opens the rest; levelsOpened
 * reads the same list afterwards. plainComponents splits an absolute path into the names reach
 * takes.
 */
#include "shared/safefs/FolderLevels.hpp"

#include <fcntl.h>

#include <cerrno>

namespace tr {

int FolderLevels::reach(const std::vector<std::string_view>& components) {
    size_t kept = 0;
    while (kept < levels_.size() && kept < components.size() && levels_[kept].name == components[kept]) ++kept;
    // After a/b/c, a call for a/b/d keeps two levels, closes c and opens d. A kept level that had
    // failed is not tried again.
    levels_.resize(kept);
    for (size_t i = kept; i < components.size(); ++i) {
        Level level{std::string(components[i]), UniqueFd(), 0};
        if (!levels_.empty() && levels_.back().error != 0) {
            // Nothing below a level that failed is reached.
            level.error = levels_.back().error;
        } else {
            const int from = levels_.empty() ? base_ : levels_.back().fd.get();
            level.fd.reset(::openat(from, level.name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | flags_));
            if (!level.fd) level.error = errno;
        }
        levels_.push_back(std::move(level));
    }
    if (components.empty()) return base_;
    const Level& last = levels_[components.size() - 1];
    return last.error != 0 ? -last.error : last.fd.get();
}

size_t FolderLevels::levelsOpened() const {
    size_t opened = 0;
    while (opened < levels_.size() && levels_[opened].error == 0) ++opened;
    return opened;
}

// The views point into absolute, which must outlive them.
std::optional<std::vector<std::string_view>> plainComponents(std::string_view absolute) {
    if (absolute.empty() || absolute[0] != '/') return std::nullopt;
    std::vector<std::string_view> out;
    if (absolute.size() == 1) return out;
    size_t start = 1;
    for (;;) {
        const size_t slash = absolute.find('/', start);
        const std::string_view name = absolute.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // A trailing slash leaves an empty last name, so "/a/" is refused.
        if (name.empty() || name == "." || name == "..") return std::nullopt;
        out.push_back(name);
        if (slash == std::string_view::npos) return out;
        start = slash + 1;
    }
}

}  // namespace tr
