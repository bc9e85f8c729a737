// The records the client sends and receives, from their owners' modules.
#pragma once

namespace tr::client {
}  // namespace tr::client
