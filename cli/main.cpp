// trune: the command-line tool.
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/CLI.hpp"
#include "platform/diskutil/InProcessRunner.hpp"
#include "shared/core/Paths.hpp"
#include "shared/volumes/VolumeService.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Every command lists the volumes: our diskutil answers in this process
    // instead of one child per mounted volume.
    const std::string diskutil = tr::paths::installPrefix() + "/libexec/" + tr::paths::kDiskutilName;
    static tr::volumes::VolumeService volumes(diskutil, tr::diskutil::inProcessRunner(diskutil), tr::paths::mountInfo());
    tr::cli::CLI cli(tr::cli::Environment::process([] { return volumes.listVolumes(true, false); }));
    int status = cli.run(args);
    std::exit(status);
}
