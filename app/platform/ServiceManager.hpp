// The helper daemon's registration with the service manager. Reading the
// status is quick; registering and unregistering may put up a password
// prompt and block for as long as it is up, so callers run them off the GUI
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/core/Result.hpp"

namespace tr::app {

enum class ServiceStatus { notRegistered, enabled, requiresApproval, notFound, unknown };

// Errors of registration, in the domain kServiceErrorDomain.
inline constexpr const char* kServiceErrorDomain = "com.brambleoak.tessarune.service";
inline constexpr int64_t kServiceAlreadyRegistered = 12;
// The password prompt was dismissed (pkexec exit 126).
inline constexpr int64_t kAuthorizationDismissed = 126;
// Authorization refused, or no authorization agent at all (pkexec exit 127).
inline constexpr int64_t kAuthorizationRefused = 127;

// Errors of the uninstall's clean-up: the program's exit status as the code.
inline constexpr const char* kUninstallErrorDomain = "com.brambleoak.tessarune.uninstall";
inline constexpr const char* kCleanupFailedText = "Administrator authorization was cancelled or cleanup failed.";
// The clean-up did every step but a mount in use stayed mounted (exit 75,
// EX_TEMPFAIL): not a failure of the uninstall, which names what is left.
inline constexpr int64_t kCleanupLeftMounts = 75;

inline bool isAuthorizationDeclined(const Error& e) {
    return e.domain == kServiceErrorDomain && (e.code == kAuthorizationDismissed || e.code == kAuthorizationRefused);
}

class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    virtual ServiceStatus status() = 0;
    // Idempotent: registering a registered helper succeeds.
    virtual Status registerService() = 0;
    // Returns once the helper process has ended.
    virtual Status unregisterService() = 0;
    // The uninstall's privileged clean-up under one authorization: stops and
    // disables the helper and waits for its end, unmounts the product's
    // snapshot mounts among `ownedMountPaths`, then deletes the helper's
    // state, logs, shared files and command-line links. Blocks.
    // Stand-ins that never uninstall keep the default: nothing is removed.
    virtual Status cleanup(const std::vector<std::string>& ownedMountPaths) {
        (void)ownedMountPaths;
        return Error{kUninstallErrorDomain, 1, kCleanupFailedText};
    }
    // The place where the user approves background items; Linux has none
    // for system services, so it opens the autostart folder.
    virtual void openLoginItemsSettings() = 0;
};

}  // namespace tr::app
