/*
 * Builds the links and prepares what goes into them. snapshotBatch reduces a selection to one path
 * per volume, encodePaths turns a list of paths into JSON text, and snapshotsLink escapes such
 * text as a single query value.
 */
#include "findersync/core/FinderLinks.hpp"

#include <map>

#include <nlohmann/json.hpp>

#include "shared/safefs/Utf8Lossy.hpp"

namespace tr::findersync {

std::string percentEncode(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    // Unsigned, so a byte above 127 still gives indexes from 0 to 15: 0xC3 becomes "%C3". A
    // negative char would index outside hex.
    for (unsigned char c : value) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

namespace {
// Joins with "&", so the link passed in must already carry a query parameter.
std::string withTicket(std::string link, const std::optional<std::string>& ticket) {
    if (ticket) link += "&ticket=" + percentEncode(*ticket);
    return link;
}
}  // namespace

std::string versionsLink(const std::string& path) { return "tessarune://versions?path=" + percentEncode(path); }

std::string snapshotLink(const std::string& path, const std::optional<std::string>& ticket) {
    return withTicket("tessarune://snapshot?path=" + percentEncode(path), ticket);
}

std::string snapshotsLink(const std::string& pathsJSON, const std::optional<std::string>& ticket) {
    return withTicket("tessarune://snapshots?paths=" + percentEncode(pathsJSON), ticket);
}

std::optional<std::string> encodePaths(const std::vector<std::string>& paths) {
    // dump() throws on text that is not UTF-8, so such a path ends the call first.
    for (const auto& p : paths)
        if (!isValidUTF8(p)) return std::nullopt;
    return nlohmann::json(paths).dump();
}

SnapshotBatch snapshotBatch(const RootTable& roots, const std::vector<std::string>& selected) {
    std::map<std::string, std::string> byVolume;
    for (const auto& path : selected) {
        auto context = roots.itemContext(path);
        if (!context) {
            return {{}, roots.resolve(path).value_or(path)};
        }
        // Assignment lets a later item replace an earlier one on the same volume, and the map's
        // key order becomes the order of the batch.
        byVolume[context->root.volumeUUID] = context->resolvedPath;
    }
    SnapshotBatch batch;
    for (auto& [uuid, path] : byVolume) batch.paths.push_back(std::move(path));
    return batch;
}

}  // namespace tr::findersync
