// A throw-away local account for tests that need a real user: a user with
// its own primary group and one supplementary group, created with
// useradd/groupadd and removed again in the destructor. Needs root.
#pragma once

#include <sys/types.h>

#include <string>

namespace tr::testing {

class TemporaryAccount {
public:
    TemporaryAccount();
    ~TemporaryAccount();
    TemporaryAccount(const TemporaryAccount&) = delete;
    TemporaryAccount& operator=(const TemporaryAccount&) = delete;

    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t primaryGroup() const { return primary_; }
    gid_t supplementaryGroup() const { return supplementary_; }

private:
    std::string name_, groupName_;
    uid_t uid_ = 0;
    gid_t primary_ = 0, supplementary_ = 0;
};

}  // namespace tr::testing
