/*
 * Turns the plist that diskutil prints into a map from snapshot name to XID, or into one error
 * with a numbered code. The parse works from the outside in: the bytes must be a property list,
 * its root a dictionary with a Snapshots array of dictionaries, and an entry must give a name and
 * a nonzero XID. The first entry that fails ends the parse, so a caller gets a complete map or
 * none. An empty array gives an empty map.
 */
#include "helper/apfs/DiskutilSnapshotCatalog.hpp"

#include <plist/plist.h>

#include <cmath>
#include <limits>
#include <memory>

namespace tr::apfs::DiskutilSnapshotCatalog {
namespace {

Error catalogError(int64_t code, std::string text) {
    Error e;
    e.domain = kErrorDomain;
    e.code = code;
    e.description = std::move(text);
    return e;
}

struct PlistDeleter {
    void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};

bool isDictionary(plist_t p) { return p && plist_get_node_type(p) == PLIST_DICT; }

// The number's unsigned 64-bit value, as a property-list reader gives it.
bool numberValue(plist_t p, uint64_t& out) {
    if (!p) return false;
    switch (plist_get_node_type(p)) {
        case PLIST_UINT:
            plist_get_uint_val(p, &out);
            return true;
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(p, &d);
            // The last bound is 2 to the 64th. Converting a double outside the range of uint64_t
            // is undefined, so such values become 0, which parse rejects with code 4; 42.9 becomes
            // 42.
            if (!std::isfinite(d) || d < 0 || d >= 18446744073709551616.0) {
                out = 0;
            } else {
                out = static_cast<uint64_t>(d);
            }
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

Result<std::map<std::string, uint64_t>> parse(std::string_view data) {
    plist_t raw = nullptr;
    // The length parameter has 32 bits: a cast would turn 4 GiB + 10 bytes into 10. Larger input
    // is not handed over, raw stays null and code 1 follows.
    if (!data.empty() && data.size() <= std::numeric_limits<uint32_t>::max())
        plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &raw);
    std::unique_ptr<void, PlistDeleter> root(raw);
    if (!raw)
        return catalogError(1, "diskutil returned an invalid snapshot plist: " +
                                   std::string(data.empty() ? "the data is empty" : "the data is not a property list"));
    plist_t snapshots = isDictionary(raw) ? plist_dict_get_item(raw, "Snapshots") : nullptr;
    bool wellFormed = snapshots && plist_get_node_type(snapshots) == PLIST_ARRAY;
    // Checked for the whole array first, because the loop below looks up keys in the entries
    // without testing their type again.
    for (uint32_t i = 0; wellFormed && i < plist_array_get_size(snapshots); ++i)
        wellFormed = isDictionary(plist_array_get_item(snapshots, i));
    if (!wellFormed) return catalogError(2, "diskutil snapshot plist omitted the Snapshots array");

    std::map<std::string, uint64_t> out;
    for (uint32_t i = 0; i < plist_array_get_size(snapshots); ++i) {
        plist_t entry = plist_array_get_item(snapshots, i);
        plist_t nameNode = plist_dict_get_item(entry, "SnapshotName");
        plist_t xidNode = plist_dict_get_item(entry, "SnapshotXID");
        std::string name;
        if (nameNode && plist_get_node_type(nameNode) == PLIST_STRING) {
            char* s = nullptr;
            plist_get_string_val(nameNode, &s);
            if (s) name = s;
            std::free(s);
        }
        uint64_t xid = 0;
        if (name.empty() || !numberValue(xidNode, xid))
            return catalogError(3, "diskutil snapshot entry " + std::to_string(i) + " omitted SnapshotName or SnapshotXID");
        if (xid == 0) return catalogError(4, "diskutil reported a zero XID for snapshot " + name);
        if (!out.emplace(name, xid).second) return catalogError(5, "diskutil reported duplicate snapshot name " + name);
    }
    return out;
}

}  // namespace tr::apfs::DiskutilSnapshotCatalog
