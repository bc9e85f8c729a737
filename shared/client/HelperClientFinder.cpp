// The file-manager extension's calls (the roots it observes and the tickets
// of its snapshot requests) and the drive's SMART report.
#include "shared/client/HelperClientCall.hpp"
#include "shared/volumes/FinderRoots.hpp"

namespace tr::client {

using P = ConnectionPurpose;

// Asks the helper for the roots to observe, for an action ticket and for a drive report, all over
// the query connection. The calls share one path: perform sends the request and waits, and the
// reply handler resumes the guard with what a reply rule makes of the answer. They differ in that
// rule: roots are parsed, a ticket must not be empty, and a report is passed on as raw text.
Result<std::vector<volumes::FinderSyncRoot>> HelperClient::finderSyncRoots() {
    using T = std::vector<volumes::FinderSyncRoot>;
    return perform<T>("finderSyncRoots()", P::query, 15, standardTimeoutText(15), [&](Proxy& p, auto g) {
        p.finderSyncRoots([g](std::optional<protocol::Data> d, std::optional<Error> e) {
            g->resume(reply::data<T>(d, e, "Failed to decode the file-manager extension's roots", [](const std::string& b) {
                auto roots = volumes::decodeFinderSyncRoots(b);
                // An empty optional makes reply::data answer with the failure text.
                return roots ? std::optional<T>(std::move(*roots)) : std::nullopt;
            }));
        });
    });
}

Result<std::string> HelperClient::issueFinderActionTicket(const std::string& action, const std::string& payload) {
    return perform<std::string>("issueFinderActionTicket(action:payload:)", P::query, 15, standardTimeoutText(15),
                                [&](Proxy& p, auto g) {
                                    p.issueFinderActionTicket(
                                        action, payload, [g](std::optional<std::string> t, std::optional<Error> e) {
                                            // An empty ticket is no ticket.
                                            if (!e && t && t->empty()) t.reset();
                                            // A ticket that was reset arrives here as neither text
                                            // nor error, which the rule turns into the missingText
                                            // error because it sets no defaultText.
                                            g->resume(reply::text(
                                                std::move(t), e,
                                                {.missingText = "Helper returned no file-manager action ticket"}));
                                        });
                                });
}

Result<std::string> HelperClient::smartReport(const std::string& disk) {
    return perform<std::string>("smartReport(disk:)", P::query, 30, standardTimeoutText(30), [&](Proxy& p, auto g) {
        p.smartReport(disk, [g](std::optional<protocol::Data> d, std::optional<Error> e) {
            g->resume(reply::data<std::string>(d, e, "Failed to decode SMART report", [](const std::string& b) {
                // The bytes are not parsed, so the failure text appears only when no data came at
                // all.
                return std::optional<std::string>(b);
            }));
        });
    });
}

}  // namespace tr::client
