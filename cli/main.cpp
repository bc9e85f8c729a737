// trune: the command-line tool.
#include <malloc.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli/CLI.hpp"
#include "platform/diskutil/InProcessRunner.hpp"
#include "shared/core/Paths.hpp"
#include "shared/volumes/VolumeService.hpp"

int main(int argc, char** argv) {
    // A command lives for milliseconds but may read megabytes (a listing of
    // thousands of snapshots): one heap that grows in large steps and keeps
    // what it frees costs far fewer page faults than glibc's defaults of an
    // arena per thread, fresh mappings for big blocks and eager trimming.
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_TOP_PAD, 16 << 20);
    std::vector<std::string> args(argv + 1, argv + argc);
    // Every command lists the volumes: our diskutil answers in this process
    // instead of one child per mounted volume.
    const std::string diskutil = tr::paths::installPrefix() + "/libexec/" + tr::paths::kDiskutilName;
    auto inventory = std::make_shared<tr::volumes::MountedVolumesMemo>(tr::paths::mountInfo());
    static tr::volumes::VolumeService volumes(diskutil, tr::diskutil::inProcessRunner(diskutil, inventory),
                                              tr::paths::mountInfo());
    volumes.setInventory([inventory] { return inventory->current(); });
    tr::cli::CLI cli(tr::cli::Environment::process([] { return volumes.listVolumes(true, false); },
                                                   [] { return volumes.listVolumes(false, false); }));
    int status = cli.run(args);
    std::exit(status);
}
