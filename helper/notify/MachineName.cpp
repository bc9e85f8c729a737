/*
 * Picks the machine's name by trying the pretty name in the machine-info file, then gethostname(),
 * then the word localhost, so callers get a non-empty string. The parser works on text alone, the
 * uncached function does the reading, and the cached one keeps that function's first answer for
 * the life of the process.
 */
#include "helper/notify/MachineName.hpp"

#include <unistd.h>

#include <climits>

#include "helper/stores/StateFiles.hpp"
#include "shared/core/Paths.hpp"

namespace tr::notify {
namespace {

std::string unquoted(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        const char quote = value.front();
        value = value.substr(1, value.size() - 2);
        if (quote == '\'') return std::string(value);
        std::string out;
        for (size_t i = 0; i < value.size(); ++i) {
            // Inside double quotes a backslash yields the next character as it stands, so \n gives
            // n; a lone one at the end is kept.
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            out += value[i];
        }
        return out;
    }
    return std::string(value);
}

}  // namespace

std::optional<std::string> prettyHostName(std::string_view text) {
    std::optional<std::string> found;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
        constexpr std::string_view key = "PRETTY_HOSTNAME=";
        if (!line.starts_with(key)) continue;
        // The loop goes on, so the last assignment wins, even an empty one.
        found = unquoted(line.substr(key.size()));
    }
    if (!found || found->empty()) return std::nullopt;
    return found;
}

std::string currentMachineName() {
    auto read = stores::readWholeFile(paths::machineInfoFile());
    if (read.outcome == stores::FileRead::Outcome::read)
        if (auto pretty = prettyHostName(read.data)) return *pretty;
    // Zeroed and one byte longer than gethostname() is told, so a cut-off name still ends in a
    // null.
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
    return "localhost";
}

const std::string& machineName() {
    static const std::string name = currentMachineName();
    return name;
}

}  // namespace tr::notify
