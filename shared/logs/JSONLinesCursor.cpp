/*
 * Converts a log cursor to and from a JSON object with the keys deviceID, inode and offset.
 */
#include "shared/logs/JSONLinesCursor.hpp"

#include "shared/protocol/RecordJson.hpp"

namespace tr {

void to_json(nlohmann::json& j, const JSONLinesCursor& c) {
    j = {{"deviceID", c.deviceID}, {"inode", c.inode}, {"offset", c.offset}};
}

void to_json(nlohmann::ordered_json& j, const JSONLinesCursor& c) {
    // ordered_json keeps insertion order, so these assignments fix the order of the keys in the
    // text.
    j = nlohmann::ordered_json::object();
    j["deviceID"] = c.deviceID;
    j["inode"] = c.inode;
    j["offset"] = c.offset;
}

void from_json(const nlohmann::json& j, JSONLinesCursor& c) {
    using namespace protocol::field;
    c = JSONLinesCursor{u64(j, "deviceID"), u64(j, "inode"), u64(j, "offset")};
}

}  // namespace tr
