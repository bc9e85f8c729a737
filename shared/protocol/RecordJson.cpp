#include "shared/protocol/RecordJson.hpp"

#include "shared/core/Uuid.hpp"

namespace tr::protocol {

Date field::asUTCTimestamp(const Json& v) {
    std::string text = asString(v);
    auto parsed = text.size() == 20 && text.back() == 'Z' ? parseISO8601(text) : std::nullopt;
    if (!parsed) fail(v, "an ISO 8601 date in UTC to the whole second");
    return *parsed;
}

std::string field::asUUID(const Json& v) {
    std::string text = asString(v);
    if (!isValidVolumeUUID(text)) fail(v, "a UUID");
    return toUpper(text);
}

Error decodeError(std::string_view detail) {
    Error underlying;
    underlying.domain = "Tessarune.JSONDecoding";
    underlying.code = 0;
    underlying.description = std::string(detail);
    return TessaruneError::make(TessaruneErrorCode::internalError,
                                "The data couldn’t be read because it isn’t in the correct format.", underlying);
}

}  // namespace tr::protocol
