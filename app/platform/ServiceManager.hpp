// The helper daemon's registration with the service manager. Reading the
// status is quick; registering and unregistering may put up a password
// prompt and block for as long as it is up, so callers run them off the GUI
// thread.
#pragma once

#include <cstdint>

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
    // The place where the user approves background items; Linux has none
    // for system services, so it opens the autostart folder.
    virtual void openLoginItemsSettings() = 0;
};

}  // namespace tr::app
