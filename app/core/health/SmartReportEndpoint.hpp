// The helper's SMART report of a whole disk, answered on the GUI thread.
// The application asks through HelperClient; tests script it.
#pragma once

#include <QObject>

#include <functional>
#include <string>

#include "app/core/helper/HelperCalls.hpp"
#include "shared/core/Result.hpp"

namespace tr::client {
class HelperClient;
}

namespace tr::app {

class SmartReportEndpoint {
public:
    virtual ~SmartReportEndpoint() = default;
    // smartctl's JSON object as bytes, or the helper's error.
    virtual void smartReport(const std::string& disk, std::function<void(Result<std::string>)> done) = 0;
};

class ClientSmartReportEndpoint final : public SmartReportEndpoint {
public:
    ClientSmartReportEndpoint(QObject* context, client::HelperClient& client,
                              Offloader& offloader = HelperCalls::shared());
    void smartReport(const std::string& disk, std::function<void(Result<std::string>)> done) override;

private:
    QObject* context_;
    client::HelperClient& client_;
    Offloader& offloader_;
};

}  // namespace tr::app
