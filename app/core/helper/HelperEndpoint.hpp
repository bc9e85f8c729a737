// The helper operations the helper manager needs, answered on the GUI
// thread. The application reaches the installed helper; tests script it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shared/core/Result.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/protocol/HealthRecords.hpp"

namespace tr::app {

class HelperEndpoint {
public:
    virtual ~HelperEndpoint() = default;
    virtual void pingVersion(double timeout, std::function<void(Result<std::string>)> done) = 0;
    virtual void helperHealth(double timeout, std::function<void(Result<protocol::HelperHealthStatus>)> done) = 0;
    virtual void requestQuit(std::function<void(Result<bool>)> done) = 0;
    // Takes a pidfd of the helper process from the connection's peer check,
    // then asks that helper to quit; the pidfd (possibly invalid) once the
    // helper accepted, the call's error otherwise.
    // The default watches nothing, so a drain waits its longest.
    virtual void requestQuitWatchingProcess(std::function<void(Result<std::shared_ptr<UniqueFd>>)> done) {
        requestQuit([done = std::move(done)](Result<bool> accepted) {
            if (!accepted) return done(accepted.error());
            done(std::make_shared<UniqueFd>());
        });
    }
    virtual void invalidateAllConnections(std::function<void()> done) = 0;
};

}  // namespace tr::app
