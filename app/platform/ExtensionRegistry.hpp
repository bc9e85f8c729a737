// The file-manager extension's registration. Until the extension brings its
// own registration the Linux registry knows nothing: the bundle is missing
// and every probe is undetermined.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/safefs/Utf8Lossy.hpp"

namespace tr::app {

class ExtensionRegistry {
public:
    virtual ~ExtensionRegistry() = default;
    // The extension's installed path, absent when missing. Quick.
    virtual std::optional<std::string> extensionPath() = 0;
    // The rest block; callers run them off the GUI thread.
    virtual int registerExtension(const std::string& path) = 0;  // exit status
    virtual int enableExtension() = 0;                           // exit status
    // true enabled, false disabled, absent undetermined.
    virtual std::optional<bool> probeEnabled() = 0;
    virtual void restartFileManager(const std::string& user) = 0;
};

// What a registry's query tool printed, read as the extension's state:
// undetermined for a failed run or output that says nothing; otherwise
// only the first character after leading white space counts.
inline std::optional<bool> extensionStateFromProbe(int status, std::string_view output) {
    if (status != 0 || !isValidUTF8(output)) return std::nullopt;
    const auto first = output.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos) return std::nullopt;
    return output[first] == '+';
}

}  // namespace tr::app
