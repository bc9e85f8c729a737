// Keeps /usr/local/bin/trune and /usr/local/bin/tessarune pointing at the
// installed command-line tool, so every account can run it from a shell.
// Runs once per helper start, as root; refuses anything it cannot do safely
// and never removes a file or a link that is not one of its own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shared/protocol/HomeDirectories.hpp"

namespace tr::daemon {

class CLISymlinkReconciler {
public:
    struct Options {
        std::string target;            // the tool: <install prefix>/bin/trune
        std::string usrDirectory;      // /usr under the root
        std::string usrLocalDirectory; // /usr/local under the root
        std::string binDirectory;      // /usr/local/bin under the root
        std::function<std::vector<HomeDirectory>()> homes;
    };
    // The installed layout under TESSARUNE_ROOT.
    static Options defaultOptions();

    explicit CLISymlinkReconciler(Options options) : o_(std::move(options)) {}

    // Logs every change, refusal and failure; never stops start-up.
    void reconcile() const;

    static constexpr const char* kLinkNames[] = {"trune", "tessarune"};
    // A link is ours when it points at the tool of a Tessarune installation:
    // ".../Tessarune/bin/trune".
    static bool isOwnLinkDestination(const std::string& destination);

private:
    bool targetIsRegularExecutable() const;
    bool homeCheckAllowsLinking() const;
    bool ensureBinDirectory() const;
    void reconcileLink(const char* name, int directory) const;
    void createLink(const char* name, int directory) const;

    Options o_;
};

}  // namespace tr::daemon
