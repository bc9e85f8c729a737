/*
 * Hands a SMART report request to the helper client through an offloader, along with the context
 * object and the callback for the answer.
 */
#include "app/core/health/SmartReportEndpoint.hpp"

#include "shared/client/HelperClient.hpp"

namespace tr::app {

ClientSmartReportEndpoint::ClientSmartReportEndpoint(QObject* context, client::HelperClient& client,
                                                     Offloader& offloader)
    : context_(context), client_(client), offloader_(offloader) {}

void ClientSmartReportEndpoint::smartReport(const std::string& disk, std::function<void(Result<std::string>)> done) {
    auto& c = client_;
    // The disk name is copied because the caller's string may be gone when the work runs; the
    // client is only referenced and must outlive it.
    offloader_.call<Result<std::string>>(context_, [&c, disk] { return c.smartReport(disk); }, std::move(done));
}

}  // namespace tr::app
