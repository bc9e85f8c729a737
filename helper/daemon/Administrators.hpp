// Who counts as an administrator: root, or a member of the system's
// administrators group ("sudo", else "wheel", else "admin", the first that
// exists). The uid is the boundary; the client executable is advisory.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tr::daemon {

struct UserRecord {
    std::string name;
    gid_t primaryGroup = 0;
};

// The password-database entry of a user, or nothing. `unreadable`, when
// given, tells a database that could not be read (the helper out of
// descriptors or memory) from one that holds no such user.
std::optional<UserRecord> lookUpUser(uid_t uid, bool* unreadable = nullptr);
// The user's groups: the primary group first, then the supplementary ones.
std::vector<gid_t> groupsOfUser(const UserRecord& user);

struct AdministratorsGroup {
    std::string name;
    gid_t gid = 0;
};
std::optional<AdministratorsGroup> administratorsGroup();

// Membership comes from the user and group databases, not from the groups
// the peer process happens to run with. An unknown user is never one.
bool isAdministrator(uid_t uid);
// The same for a user already looked up (`user` is lookUpUser(uid)): one
// database read fewer on a path every connection takes.
bool isAdministrator(uid_t uid, const std::optional<UserRecord>& user);

}  // namespace tr::daemon
