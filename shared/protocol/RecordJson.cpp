#include "shared/protocol/RecordJson.hpp"

namespace tr::protocol {

Error decodeError(std::string_view detail) {
    Error underlying;
    underlying.domain = "Tessarune.JSONDecoding";
    underlying.code = 0;
    underlying.description = std::string(detail);
    return TessaruneError::make(TessaruneErrorCode::internalError,
                                "The data couldn’t be read because it isn’t in the correct format.", underlying);
}

}  // namespace tr::protocol
