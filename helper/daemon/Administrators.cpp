/*
 * Answers whether a uid belongs to an administrator by reading the system's user and group
 * databases. A uid is resolved to a name and primary group, these to the full list of group ids,
 * and that list is searched for the id of the administrators group. Nothing is kept between calls,
 * so a changed membership counts from the next call.
 */
#include "helper/daemon/Administrators.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace tr::daemon {

std::optional<UserRecord> lookUpUser(uid_t uid, bool* unreadable) {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    // The error comes back as the return value, not in errno. A missing user can also be 0 with a
    // null result, so both are checked below.
    const int error = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result);
    // Some sources answer "not found" with one of these (getpwuid_r(3)).
    if (unreadable)
        *unreadable = error != 0 && error != ENOENT && error != ESRCH && error != EBADF && error != EPERM;
    if (error != 0 || !result) return std::nullopt;
    // pw_name points into buf, so the name has to be copied into the record before buf goes.
    return UserRecord{pw.pw_name, pw.pw_gid};
}

std::vector<gid_t> groupsOfUser(const UserRecord& user) {
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // A negative result means the array was too small. The extra element guarantees growth even if
    // count comes back unchanged.
    while (::getgrouplist(user.name.c_str(), user.primaryGroup, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count) + 1);
        count = static_cast<int>(groups.size());
    }
    groups.resize(static_cast<size_t>(count));
    // getgrouplist puts the primary group in the list; make sure it leads.
    auto it = std::find(groups.begin(), groups.end(), user.primaryGroup);
    if (it != groups.end()) groups.erase(it);
    groups.insert(groups.begin(), user.primaryGroup);
    return groups;
}

std::optional<AdministratorsGroup> administratorsGroup() {
    for (const char* name : {"sudo", "wheel", "admin"}) {
        std::vector<char> buf(16384);
        struct group gr {};
        struct group* result = nullptr;
        if (::getgrnam_r(name, &gr, buf.data(), buf.size(), &result) == 0 && result)
            return AdministratorsGroup{name, gr.gr_gid};
    }
    return std::nullopt;
}

bool isAdministrator(uid_t uid) {
    if (uid == 0) return true;
    return isAdministrator(uid, lookUpUser(uid));
}

bool isAdministrator(uid_t uid, const std::optional<UserRecord>& user) {
    // Root is settled before any lookup counts, so it stays an administrator when the databases
    // give no answer.
    if (uid == 0) return true;
    auto admins = administratorsGroup();
    if (!user || !admins) return false;
    auto groups = groupsOfUser(*user);
    return std::find(groups.begin(), groups.end(), admins->gid) != groups.end();
}

}  // namespace tr::daemon
