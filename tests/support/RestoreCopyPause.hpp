// The pauses a test installation may ask its helper for, so a test can act
// while a restore runs. The installation needs a test client first: the
// pause files sit beside its list.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/InstalledHelper.hpp"

namespace tr::testing {

class TestInstallationPause {
public:
    TestInstallationPause(const char* name, int milliseconds)
        : file_(InstalledBuild::shared().prefix() + "/etc/" + name) {
        std::ofstream(file_) << milliseconds;
        ::chmod(file_.c_str(), 0644);
    }
    ~TestInstallationPause() { ::unlink(file_.c_str()); }
    TestInstallationPause(const TestInstallationPause&) = delete;
    TestInstallationPause& operator=(const TestInstallationPause&) = delete;

private:
    std::string file_;
};

struct CopyPause : TestInstallationPause {
    explicit CopyPause(int milliseconds) : TestInstallationPause("tessarune-test-restore-pause", milliseconds) {}
};

// A replace holds once it has its safety snapshot (taken or shared), before
// it copies.
struct SafetySnapshotPause : TestInstallationPause {
    explicit SafetySnapshotPause(int milliseconds)
        : TestInstallationPause("tessarune-test-restore-safety-pause", milliseconds) {}
};

// A replace holds after its last reading of the original, right before the
// exchange.
struct ExchangePause : TestInstallationPause {
    explicit ExchangePause(int milliseconds)
        : TestInstallationPause("tessarune-test-restore-exchange-pause", milliseconds) {}
};

}  // namespace tr::testing
