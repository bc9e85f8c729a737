/*
 * Creates a local user and an extra group through the system's account tools, then looks up their
 * numeric ids for tests to use. The group must exist before the user, since useradd is told to
 * join it. Removal runs in the destructor.
 */
#include "tests/support/TemporaryAccount.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/TempDir.hpp"

namespace tr::testing {

TemporaryAccount::TemporaryAccount() {
    if (::geteuid() != 0) throw std::runtime_error("temporary account: tests must run as root");
    std::random_device rd;
    // One random number below 1000000 is shared by both names, so concurrent tests seldom collide.
    std::string suffix = std::to_string(rd() % 1000000);
    name_ = "trtest" + suffix;
    groupName_ = "trgrp" + suffix;
    runChecked({"groupadd", groupName_});
    // The run's folder in the comment field tells the suite's guard this
    // account is the suite's: one a killed case leaves is named and removed.
    const char* suiteDir = std::getenv("TESSARUNE_SUITE_DIR");
    std::vector<std::string> add{"useradd", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin",
                                 "--groups", groupName_};
    if (suiteDir && *suiteDir) add.insert(add.end(), {"--comment", suiteDir});
    add.push_back(name_);
    try {
        runChecked(add);
    } catch (...) {
        // A throwing constructor gets no destructor call, so the group is removed here before the
        // error is passed on.
        run({"groupdel", groupName_});
        throw;
    }
    struct passwd* pw = ::getpwnam(name_.c_str());
    struct group* gr = ::getgrnam(groupName_.c_str());
    if (!pw || !gr) throw std::runtime_error("temporary account: not found after creation");
    uid_ = pw->pw_uid;
    primary_ = pw->pw_gid;
    supplementary_ = gr->gr_gid;
}

TemporaryAccount::~TemporaryAccount() {
    // Uses run(), not runChecked(), so a failing command doesn't throw from the destructor.
    run({"userdel", name_});
    run({"groupdel", groupName_});
}

}  // namespace tr::testing
