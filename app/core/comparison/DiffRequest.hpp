// The two snapshots of one volume that a comparison window shows. Equal
// requests share one window: the window key is the request's JSON.
#pragma once

#include <optional>
#include <string>

#include "shared/core/Result.hpp"
#include "shared/protocol/RecordJson.hpp"
#include "shared/protocol/SnapshotRecords.hpp"

namespace tr::app {

struct DiffRequest {
    std::string volumeID;
    std::string volumeName;
    std::optional<std::string> volumeMountPath;
    protocol::SnapshotRecord snapA;
    protocol::SnapshotRecord snapB;
    bool fullScan = false;

    bool operator==(const DiffRequest&) const = default;

    // Fields in declaration order, the records in their own coding.
    std::string key() const;
    // "fullScan" absent reads false, "volumeMountPath" is optional; anything
    // else that does not decode is refused.
    static Result<DiffRequest> fromKey(std::string_view key);
};

void to_json(protocol::OrderedJson& j, const DiffRequest& r);
void from_json(const protocol::Json& j, DiffRequest& r);

}  // namespace tr::app
