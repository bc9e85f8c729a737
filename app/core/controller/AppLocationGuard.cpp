/*
 * Decides at start-up whether the program may go on from where it lies. The constructor fills in a
 * missing executable path and home folder and classifies the path once; checkLocation() works from
 * that stored result. Outside an installation it shows one or two dialogs, then calls terminate
 * and returns false.
 */
#include "app/core/controller/AppLocationGuard.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "shared/core/TrustedPath.hpp"
#include "shared/core/PathBelow.hpp"

namespace tr::app {
namespace {

std::string selfExecutable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    // If the link cannot be read the path stays empty, which classify() reports as outside.
    return ec ? std::string() : p.string();
}

}  // namespace

AppLocationGuard::AppLocationGuard(Dependencies deps) : deps_(std::move(deps)) {
    if (deps_.executable.empty()) deps_.executable = selfExecutable();
    if (deps_.home.empty())
        if (const char* h = std::getenv("HOME")) deps_.home = h;
    current_ = classify(deps_.executable);
}

AppLocationGuard::Location AppLocationGuard::classify(const std::string& executable) {
    std::filesystem::path p(executable);
    // /opt/Tessarune/bin/Tessarune passes this test of names, /opt/Tessarune/bin/trune does not.
    // The trust check is made only for a path that passes.
    bool inBin = p.filename() == "Tessarune" && p.parent_path().filename() == "bin";
    if (inBin && isTrustedPath(executable)) return {Location::Kind::inApplications, executable};
    return {Location::Kind::outside, executable};
}

std::string AppLocationGuard::abbreviated(const std::string& path) const {
    const auto& home = deps_.home;
    // With "/" as home, cutting one character would turn /opt/x into ~opt/x.
    if (home.empty() || home == "/") return path;
    if (path == home) return "~";
    // The rest keeps its leading slash: with home /home/ann, /home/ann/Tessarune becomes
    // ~/Tessarune.
    if (isBelow(path, home)) return "~" + path.substr(home.size());
    return path;
}

bool AppLocationGuard::checkLocation() {
    if (current_.kind == Location::Kind::inApplications) return true;
    auto quit = [this] {
        if (deps_.terminate) deps_.terminate();
        return false;
    };
    int choice = deps_.prompter.runModal(
        Prompter::Style::critical, "Run Tessarune from its installation",
        "Tessarune is running from " + abbreviated(current_.path) +
            ".\n\nIt installs a background service and command line tools, so it needs to stay in one place. Run "
            "it from its root-owned installation (/opt/Tessarune/bin/Tessarune after scripts/setup.sh).",
        {"Move to the Installation", "Quit"});
    // Only index 0, the move button, goes on; any other value quits, negative ones included.
    if (choice != 0) return quit();
    // The installation is root's: the running program cannot move itself there.
    deps_.prompter.runModal(Prompter::Style::warning, "Tessarune could not move itself",
                            "Install Tessarune as root with scripts/setup.sh, then open it from its installation.",
                            {"Show Me and Quit"});
    deps_.fileManager.showItem(current_.path);
    return quit();
}

}  // namespace tr::app
