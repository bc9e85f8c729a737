// The pause between copied items that a test installation may ask its
// helper for, so a test can act while a restore copies. The installation
// needs a test client first: the pause file sits beside its list.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/InstalledHelper.hpp"

namespace tr::testing {

struct CopyPause {
    explicit CopyPause(int milliseconds) {
        std::ofstream(file()) << milliseconds;
        ::chmod(file().c_str(), 0644);
    }
    ~CopyPause() { ::unlink(file().c_str()); }
    CopyPause(const CopyPause&) = delete;
    CopyPause& operator=(const CopyPause&) = delete;
    static std::string file() { return InstalledBuild::shared().prefix() + "/etc/tessarune-test-restore-pause"; }
};

}  // namespace tr::testing
