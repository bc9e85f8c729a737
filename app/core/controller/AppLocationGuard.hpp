// Start-up check of where the running program lives. The helper trusts
// only the client programs of its own root-owned installation, so the
// application must run as bin/Tessarune of such an installation; anything
// else is told so and quits. It cannot move itself into a root-owned
// prefix, so the offer to move always ends with "could not move itself".
#pragma once

#include <functional>
#include <string>

#include "app/platform/FileManager.hpp"
#include "app/platform/Prompter.hpp"

namespace tr::app {

class AppLocationGuard {
public:
    struct Location {
        enum class Kind { inApplications, outside };
        Kind kind = Kind::outside;
        std::string path;
        bool operator==(const Location&) const = default;
    };

    struct Dependencies {
        Prompter& prompter;
        FileManager& fileManager;
        std::function<void()> terminate;
        std::string executable;  // empty: /proc/self/exe
        std::string home;        // empty: $HOME
    };

    explicit AppLocationGuard(Dependencies deps);

    // bin/Tessarune in a directory chain that only root can write.
    static Location classify(const std::string& executable);
    const Location& current() const { return current_; }
    // True: start-up may go on. False: the application is quitting.
    bool checkLocation();
    // The path with the home folder written as "~".
    std::string abbreviated(const std::string& path) const;

private:
    Dependencies deps_;
    Location current_;
};

}  // namespace tr::app
