// The helper operations the helper manager needs, answered on the GUI
// thread. The application reaches the installed helper; tests script it.
#pragma once

#include <functional>
#include <string>

#include "shared/core/Result.hpp"
#include "shared/protocol/HealthRecords.hpp"

namespace tr::app {

class HelperEndpoint {
public:
    virtual ~HelperEndpoint() = default;
    virtual void pingVersion(double timeout, std::function<void(Result<std::string>)> done) = 0;
    virtual void helperHealth(double timeout, std::function<void(Result<protocol::HelperHealthStatus>)> done) = 0;
    virtual void requestQuit(std::function<void(Result<bool>)> done) = 0;
    virtual void invalidateAllConnections(std::function<void()> done) = 0;
};

}  // namespace tr::app
