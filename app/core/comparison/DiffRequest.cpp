/*
 * Codes a DiffRequest to JSON and back, so that one text can serve both as the window key and as
 * the means to restore the request.
 */
#include "app/core/comparison/DiffRequest.hpp"

namespace tr::app {

using namespace protocol::field;

void to_json(protocol::OrderedJson& j, const DiffRequest& r) {
    j = protocol::OrderedJson::object();
    // Keys are compared as text, so the order of these assignments is part of the key.
    j["volumeID"] = r.volumeID;
    j["volumeName"] = r.volumeName;
    putOpt(j, "volumeMountPath", r.volumeMountPath);
    j["snapA"] = r.snapA;
    j["snapB"] = r.snapB;
    j["fullScan"] = r.fullScan;
}

void from_json(const protocol::Json& j, DiffRequest& r) {
    r.volumeID = asString(need(j, "volumeID"));
    r.volumeName = asString(need(j, "volumeName"));
    // Cleared when absent, so that decoding into a used object leaves no old mount path behind.
    if (auto* v = find(j, "volumeMountPath"))
        r.volumeMountPath = asString(*v);
    else
        r.volumeMountPath.reset();
    r.snapA = need(j, "snapA").get<protocol::SnapshotRecord>();
    r.snapB = need(j, "snapB").get<protocol::SnapshotRecord>();
    const auto* full = find(j, "fullScan");
    r.fullScan = full ? asBool(*full) : false;
}

std::string DiffRequest::key() const { return protocol::encodeJSON(*this); }

Result<DiffRequest> DiffRequest::fromKey(std::string_view key) { return protocol::decodeJSON<DiffRequest>(key); }

}  // namespace tr::app
