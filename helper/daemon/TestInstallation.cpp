/*
 * Reads helper settings from the environment, giving a value only while the test client list under
 * the install prefix is a regular file that passes isTrustedPath.
 */
#include "helper/daemon/TestInstallation.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "helper/daemon/ClientIdentity.hpp"
#include "shared/core/Paths.hpp"

namespace tr::daemon {

std::optional<std::string> testSetting(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    const std::string list = InstalledClients::testClientsFile(paths::installPrefix());
    struct ::stat st {};
    // lstat does not follow a link, so a link in the list's place is refused.
    if (::lstat(list.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !isTrustedPath(list)) return std::nullopt;
    return std::string(value);
}

std::optional<long> testNumber(const char* name) {
    const auto text = testSetting(name);
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    const long number = std::strtol(text->c_str(), &end, 10);
    // "12" gives 12; "12x" stops at the x and gives nothing.
    if (*end != '\0') return std::nullopt;
    return number;
}

}  // namespace tr::daemon
