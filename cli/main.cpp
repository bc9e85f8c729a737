// trune: the command-line tool.
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/CLI.hpp"
#include "shared/volumes/VolumeService.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    tr::cli::CLI cli(tr::cli::Environment::process(
        [] { return tr::volumes::VolumeService::shared().listVolumes(true, false); }));
    int status = cli.run(args);
    std::exit(status);
}
