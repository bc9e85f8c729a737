// Hands one pushed event to the object a client exports.
#pragma once

#include "platform/xpc/Message.hpp"
#include "shared/protocol/ClientProtocol.hpp"

namespace tr::client {

// False when the event is unknown or its arguments have the wrong shape;
// such an event is dropped.
bool dispatchClientEvent(protocol::TessaruneClientProtocol& receiver, const xpc::Event& event);

}  // namespace tr::client
