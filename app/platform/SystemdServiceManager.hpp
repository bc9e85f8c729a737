// The helper's registration on Linux. The status comes from systemd over
// the system bus (GetUnitFileState of the service unit); registering and
// unregistering run libexec/tessarune-service under pkexec, directly when
// the application already runs as root. Without systemd the helper counts
// as enabled when it is installed, registering adopts a running helper or
// starts it directly, and unregistering leaves it running.
#pragma once

#include <QDBusConnection>

#include <functional>
#include <string>

#include "app/platform/ServiceManager.hpp"
#include "shared/runtime/BoundedProcessRunner.hpp"

namespace tr::app {

class SystemdServiceManager final : public ServiceManager {
public:
    static constexpr const char* kServiceUnit = "com.brambleoak.Tessarune.Helper.service";

    struct Options {
        QDBusConnection bus = QDBusConnection::systemBus();
        bool systemd = true;           // sd_booted() in the application
        std::string prefix;            // the installation holding libexec/
        std::string pkexec = "/usr/bin/pkexec";
        bool asRoot = false;           // run the service program without pkexec
        std::function<void()> openLoginItems;
    };
    static Options defaultOptions();

    explicit SystemdServiceManager(Options options);

    ServiceStatus status() override;
    Status registerService() override;
    Status unregisterService() override;
    Status cleanup(const std::vector<std::string>& ownedMountPaths) override;
    void openLoginItemsSettings() override;

    // The service program's path in the installation.
    std::string serviceProgram() const;

private:
    Status runServiceProgram(const std::string& verb);
    runtime::BoundedProcessRunner::Output runProgram(std::vector<std::string> args, double deadline);
    Options options_;
};

}  // namespace tr::app
