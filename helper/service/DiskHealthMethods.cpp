// smartReportForDisk on the query queue: the report is read-only and every
// user may see it, as the kernel shows every user a disk's other facts.
#include "helper/disks/SmartReports.hpp"
#include "helper/service/ServiceFrame.hpp"
#include "helper/service/ServiceMountVolumeMethods.hpp"
#include "shared/protocol/Selectors.hpp"

namespace tr::service {

void registerDiskHealthMethods(daemon::Dispatcher& dispatcher, ServiceContext&) {
    serveQueued(dispatcher, protocol::sel::smartReport, {.queue = WorkQueue::query, .capture = Capture::none},
                [](MethodCall& c) {
                    // Root is not counted; every other user starts one smartctl run at a time.
                    const auto caller = c.callerUID == 0 ? std::nullopt : std::optional<uid_t>(c.callerUID);
                    auto report = disks::SmartReports::shared().report(c.text(0), caller);
                    if (!report.ok()) return c.responder.fail(report.error());
                    replyData(c.responder, *report);
                });
}

}  // namespace tr::service
