// trune index-mode: show or switch the helper's indexing mode.
#include "cli/CommandSupport.hpp"
#include "cli/Text.hpp"

namespace tr::cli {

// Shows the helper's indexing mode, or switches it when a word is given. A switch reads the
// current settings, replaces only the mode and writes the whole set back, so the other settings
// are kept. The confirmation prints the mode the helper returned.
int CLI::indexMode(const std::vector<std::string>& args) {
    auto line = [](const HelperSettings& s) {
        return std::string(rawValue(s.indexingMode)) + " (" + std::string(displayName(s.indexingMode)) + ")";
    };
    if (args.empty()) {
        auto settings = helper().getHelperSettings();
        if (!settings) return report(settings.error());
        outLine("Indexing mode: " + line(*settings));
        return kExitSuccess;
    }
    // Case is ignored, and an unknown word ends the command before the helper is called.
    std::string word = lowercased(args[0]);
    IndexingMode mode;
    if (word == "full" || word == "fullscan" || word == "full-scan") mode = IndexingMode::fullScan;
    else if (word == "off" || word == "disabled" || word == "disable") mode = IndexingMode::disabled;
    else {
        outLine("Unknown mode '" + args[0] + "'. Use: full | off");
        return kExitUsage;
    }
    auto settings = helper().getHelperSettings();
    if (!settings) return report(settings.error());
    settings->indexingMode = mode;
    auto saved = helper().setHelperSettings(*settings);
    if (!saved) return report(saved.error());
    outLine("Indexing mode set to: " + line(*saved));
    return kExitSuccess;
}

}  // namespace tr::cli
