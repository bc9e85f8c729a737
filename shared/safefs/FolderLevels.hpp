// Folders reached one level at a time, each from the open descriptor of the
// level above, keeping the levels the previous path went through. The
// folders of one answer share most of their levels; a lookup by absolute
// path walked all of them again from the start for each folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/core/UniqueFd.hpp"

namespace tr {

class FolderLevels {
public:
    // Levels deeper than this are left to the kernel's own walk of the path.
    static constexpr size_t kMostLevels = 256;

    // `base` is where every walk starts (borrowed; it must outlive this
    // object). Each level opens with O_PATH | O_DIRECTORY | O_CLOEXEC and
    // `extraFlags` (O_NOFOLLOW: a link is no level), with the credentials
    // of the thread at that moment.
    FolderLevels(int base, int extraFlags) : base_(base), flags_(extraFlags) {}

    // The descriptor of the folder `components` name below the base (the
    // base itself for none), or -errno of the first level that failed, as a
    // walk of the whole path would have failed there. Valid until the next
    // call. At most kMostLevels components.
    int reach(const std::vector<std::string_view>& components);
    // How many levels of the last reach opened before the first that failed
    // (all of them when none failed).
    size_t levelsOpened() const;

private:
    struct Level {
        std::string name;
        UniqueFd fd;
        int error = 0;
    };
    int base_;
    int flags_;
    std::vector<Level> levels_;
};

// The components of an absolute path in which each one is a plain name
// ("/a/b" gives a and b, "/" none); nothing for a relative path or one with
// an empty, "." or ".." component, which only a walk of the whole path reads
// as the kernel would.
std::optional<std::vector<std::string_view>> plainComponents(std::string_view absolute);

}  // namespace tr
