// An ext4 file system on its own loop device, mounted in a temporary folder:
// a volume of a kind that cannot hold snapshots. Torn down on every path.
#pragma once

#include <string>

#include "tests/support/TempDir.hpp"

namespace tr::testing {

class Ext4Fixture {
public:
    explicit Ext4Fixture(const std::string& label = "plain");
    ~Ext4Fixture();
    Ext4Fixture(const Ext4Fixture&) = delete;
    Ext4Fixture& operator=(const Ext4Fixture&) = delete;

    const std::string& mountPoint() const { return mountPoint_; }
    std::string uuid() const;  // upper case
    std::string loopName() const { return loop_.substr(loop_.rfind('/') + 1); }

private:
    TempDir dir_{"tessarune-ext4"};
    std::string image_, loop_, mountPoint_, uuid_;
};

}  // namespace tr::testing
