// A reader's position in a JSON-lines log: just after the last complete line
// read from the file with this device and inode. Names the file by identity,
// so it stays valid when rotation renames the file to an archive.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace tr {

struct JSONLinesCursor {
    uint64_t deviceID = 0;
    uint64_t inode = 0;
    uint64_t offset = 0;
    bool operator==(const JSONLinesCursor&) const = default;
};

void to_json(nlohmann::json& j, const JSONLinesCursor& c);
void to_json(nlohmann::ordered_json& j, const JSONLinesCursor& c);
// All three keys required, each an unsigned integer.
void from_json(const nlohmann::json& j, JSONLinesCursor& c);

}  // namespace tr
