/*
 * Finds out whether the helper's unit is enabled and has the installation's service program change
 * that. status() only reads: it asks systemd over D-Bus, or looks for the helper's file when
 * systemd is not in use. Registering, unregistering and cleanup go through runProgram(), which
 * adds pkexec unless the application is root; the exit status that comes back is then turned into
 * a Status. These calls block, so they can hold up their thread while a password prompt is open.
 */
#include "app/platform/SystemdServiceManager.hpp"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <QDBusMessage>
#include <QDesktopServices>
#include <QDir>
#include <QUrl>

#include <filesystem>

#include "app/platform/XdgLoginItem.hpp"
#include "shared/core/Paths.hpp"
#include "shared/safefs/Utf8Lossy.hpp"

namespace tr::app {
namespace {

// Long enough for a person to type a password.
constexpr double kServiceProgramDeadline = 300;
constexpr double kCleanupDeadline = 600;
constexpr size_t kOutputLimit = 64 * 1024;

// Text made of spaces and line ends only becomes empty, which the callers take as the sign to use
// a message of their own.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
    size_t start = s.find_first_not_of(" \n");
    return start == std::string::npos ? std::string() : s.substr(start);
}

}  // namespace

SystemdServiceManager::Options SystemdServiceManager::defaultOptions() {
    Options o;
    // A test installation under TESSARUNE_ROOT never touches the machine's
    // systemd, as the service program decides.
    o.systemd = sd_booted() > 0 && paths::root().empty();
    o.prefix = paths::installPrefix();
    o.asRoot = ::geteuid() == 0;
    // The folder is created first, since it may not exist yet and the file manager needs one to
    // open.
    o.openLoginItems = [] {
        const QString dir = QString::fromStdString(XdgLoginItem::autostartDirectory());
        QDir().mkpath(dir);
        QDesktopServices::openUrl(QUrl::fromLocalFile(dir));
    };
    return o;
}

SystemdServiceManager::SystemdServiceManager(Options options) : options_(std::move(options)) {}

std::string SystemdServiceManager::serviceProgram() const { return options_.prefix + "/libexec/tessarune-service"; }

ServiceStatus SystemdServiceManager::status() {
    if (!options_.systemd) {
        std::error_code ec;
        // With an error code exists() does not throw; a path that cannot be examined counts as
        // notFound.
        const auto helper = options_.prefix + "/libexec/" + paths::kHelperExecutableName;
        return std::filesystem::exists(helper, ec) ? ServiceStatus::enabled : ServiceStatus::notFound;
    }
    auto call = QDBusMessage::createMethodCall("org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                               "org.freedesktop.systemd1.Manager", "GetUnitFileState");
    call << QString::fromLatin1(kServiceUnit);
    const QDBusMessage reply = options_.bus.call(call, QDBus::Block, 5000);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        if (reply.errorName() == "org.freedesktop.systemd1.NoSuchUnit") return ServiceStatus::notFound;
        return ServiceStatus::unknown;
    }
    // A reply without arguments gives an empty string here, which ends as unknown below, as does a
    // state such as "masked".
    const QString state = reply.arguments().value(0).toString();
    if (state == "enabled") return ServiceStatus::enabled;
    if (state == "disabled") return ServiceStatus::notRegistered;
    return ServiceStatus::unknown;
}

runtime::BoundedProcessRunner::Output SystemdServiceManager::runProgram(std::vector<std::string> args,
                                                                      double deadline) {
    namespace BoundedProcessRunner = runtime::BoundedProcessRunner;
    if (options_.asRoot) return BoundedProcessRunner::run(serviceProgram(), args, std::string(), deadline, kOutputLimit);
    // pkexec takes the program to run as its first argument. With the prefix /usr, {register}
    // becomes {/usr/libexec/tessarune-service, register}.
    args.insert(args.begin(), serviceProgram());
    return BoundedProcessRunner::run(options_.pkexec, args, std::string(), deadline, kOutputLimit);
}

Status SystemdServiceManager::runServiceProgram(const std::string& verb) {
    const auto out = runProgram({verb}, kServiceProgramDeadline);
    if (out.status == 0) return {};
    // The two authorization codes are read as pkexec's. When the program runs directly as root,
    // the same number is its own exit status and falls through to the text from stderr.
    if (!options_.asRoot && out.status == kAuthorizationDismissed)
        return Error{kServiceErrorDomain, kAuthorizationDismissed, "The administrator password prompt was dismissed."};
    if (!options_.asRoot && out.status == kAuthorizationRefused)
        return Error{kServiceErrorDomain, kAuthorizationRefused,
                     "Administrator authorization was refused, or no authorization agent is running."};
    std::string text = trimmed(out.stderrData);
    if (text.empty()) text = "The service program exited with status " + std::to_string(out.status) + ".";
    return Error{kServiceErrorDomain, out.status, text};
}

Status SystemdServiceManager::cleanup(const std::vector<std::string>& ownedMountPaths) {
    // Mount paths travel as arguments, never through a shell.
    std::vector<std::string> args = {"cleanup"};
    args.insert(args.end(), ownedMountPaths.begin(), ownedMountPaths.end());
    const auto out = runProgram(std::move(args), kCleanupDeadline);
    // Mounts left in use: the uninstall finds them mounted and names them.
    if (out.status == 0 || out.status == kCleanupLeftMounts) return {};
    // The error carries the exit status even where its text is replaced: empty text, invalid UTF-8
    // and a dismissed prompt all give kCleanupFailedText, while other output is passed on trimmed.
    std::string text = trimmed(out.stderrData);
    // pkexec's own words for a dismissed prompt are not the user's answer.
    if ((!options_.asRoot && out.status == kAuthorizationDismissed) || text.empty() || !isValidUTF8(text))
        text = kCleanupFailedText;
    return Error{kUninstallErrorDomain, out.status, text};
}

Status SystemdServiceManager::registerService() { return runServiceProgram("register"); }
Status SystemdServiceManager::unregisterService() {
    // Without systemd nothing is registered: the running helper may be the
    // one scripts/helper.sh started, and a repair adopts it (registering
    // replaces it only when its binary was replaced) instead of stopping it.
    if (!options_.systemd) return {};
    return runServiceProgram("unregister");
}

// Does nothing when the options carry no opener.
void SystemdServiceManager::openLoginItemsSettings() {
    if (options_.openLoginItems) options_.openLoginItems();
}

}  // namespace tr::app
