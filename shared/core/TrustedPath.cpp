/*
 * Walks from the path itself up to "/", examining each step with lstat, and stops at the first one
 * that fails.
 */
#include "shared/core/TrustedPath.hpp"

#include <sys/stat.h>

namespace tr {

bool isTrustedPath(const std::string& path, std::string* why) {
    auto fail = [&](const std::string& p, const char* reason) {
        if (why) *why = p + " " + reason;
        return false;
    };
    if (path.empty() || path[0] != '/') return fail(path, "is not an absolute path");
    std::string current = path;
    bool leaf = true;
    for (;;) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) return fail(current, "cannot be examined");
        if (leaf && S_ISLNK(st.st_mode)) return fail(current, "is a symbolic link");
        // lstat shows a link as a link, so a linked folder along the way is refused here.
        if (!leaf && !S_ISDIR(st.st_mode)) return fail(current, "is not a directory");
        if (st.st_uid != 0) return fail(current, "is not owned by root");
        const bool writableByOthers = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        // The sticky bit excuses only the folders above: the named file or folder itself must not
        // be writable by others.
        const bool sticky = !leaf && (st.st_mode & S_ISVTX) != 0;
        if (writableByOthers && !sticky) return fail(current, "is writable by group or others");
        if (current == "/") return true;
        auto slash = current.rfind('/');
        current = slash == 0 ? "/" : current.substr(0, slash);
        leaf = false;
    }
}

}  // namespace tr
