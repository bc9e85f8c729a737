// The Finder extension's roots and the action tickets through which it hands
// an action to the application. No trace line, no restart gate and no audit
// record: these are read-only or touch only memory.
#include "helper/service/ServiceFinderRootCache.hpp"
#include "helper/service/ServiceFrame.hpp"
#include "helper/service/ServiceMountVolumeMethods.hpp"
#include "shared/protocol/Selectors.hpp"
#include "shared/volumes/FinderActionTickets.hpp"
#include "shared/volumes/FinderRoots.hpp"

namespace tr::service {

// The handlers run on the connection's query queue without a per-user gate, so a slow one delays
// that connection's other queries. Each lambda replies exactly once, through fail or through a
// reply helper.
void registerFinderMethods(daemon::Dispatcher& dispatcher, ServiceContext&) {
    // Under Capture::none c.service is null, so this work may use only the shared cache, the
    // arguments and the responder.
    serveQueued(dispatcher, protocol::sel::finderSyncRoots, {.queue = WorkQueue::query, .capture = Capture::none},
                [](MethodCall& c) {
                    auto roots = FinderRootInventoryCache::shared().roots();
                    if (!roots.ok()) return c.responder.fail(roots.error());
                    replyData(c.responder, volumes::encodeFinderSyncRoots(*roots));
                });
    // Strong capture guarantees a non-null c.service, which the lambda dereferences for the client
    // kind and the peer's uid.
    serveQueued(dispatcher, protocol::sel::issueFinderActionTicket,
                {.queue = WorkQueue::query, .capture = Capture::strong}, [](MethodCall& c) {
                    auto ticket = volumes::FinderActionTicketStore::shared().issue(c.service->client, c.service->peerUID,
                                                                                  c.text(0), c.text(1));
                    if (!ticket.ok()) return c.responder.fail(ticket.error());
                    replyText(c.responder, *ticket);
                });
    serveQueued(dispatcher, protocol::sel::consumeFinderActionTicket,
                {.queue = WorkQueue::query, .capture = Capture::strong}, [](MethodCall& c) {
                    // Client and uid come from the connection and only the three texts from the
                    // caller. The result has two negative forms: an error goes out through fail,
                    // while a plain false is an ordinary reply.
                    auto honoured = volumes::FinderActionTicketStore::shared().consume(
                        c.service->client, c.service->peerUID, c.text(0), c.text(1), c.text(2));
                    if (!honoured.ok()) return c.responder.fail(honoured.error());
                    replyBoolean(c.responder, *honoured);
                });
}

}  // namespace tr::service
