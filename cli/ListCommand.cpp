// trune list: volumes, snapshots or containers in one seven-column table.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>

#include <plist/plist.h>

#include "cli/CommandSupport.hpp"
#include "cli/Text.hpp"
#include "shared/runtime/BoundedProcessRunner.hpp"

namespace tr::cli {

namespace {

// Fills a seven-column table from one of three sources chosen by -t: volumes, their snapshots, or
// the containers that diskutil reports as a property list. list() reads the options, narrows the
// volumes to a named one and passes the rows to printTable, while listContainers() matches the
// diskutil output to the known volumes by device name. Each row must follow the column order given
// here, with "-" where a column does not apply. The -p option travels along as exact and turns
// readable sizes into plain byte counts.
const std::vector<std::string> kHeaders = {"NAME", "USED", "AVAIL", "REFER", "MOUNT", "DEV", "ID"};

// plist_t is a void pointer, hence a deleter for unique_ptr<void>. plist_free on the root releases
// the whole tree, so nodes fetched from it must not be freed one by one.
struct PlistFree {
    void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
bool isDictionary(plist_t p) { return p && plist_get_node_type(p) == PLIST_DICT; }
// libplist hands out an allocated copy of the text, which is copied into the string and then freed
// here. A missing node or one of another type gives nullopt, not an empty string.
std::optional<std::string> stringValue(plist_t p) {
    if (!p || plist_get_node_type(p) != PLIST_STRING) return std::nullopt;
    char* text = nullptr;
    plist_get_string_val(p, &text);
    std::string s = text ? text : "";
    std::free(text);
    return s;
}
// Accepts integer and real nodes, dropping the fraction of a real. A missing node or another type
// counts as 0, so callers cannot tell it from a true zero.
int64_t numberValue(plist_t p) {
    if (!p) return 0;
    if (plist_get_node_type(p) == PLIST_UINT) {
        uint64_t v = 0;
        plist_get_uint_val(p, &v);
        return static_cast<int64_t>(v);
    }
    if (plist_get_node_type(p) == PLIST_REAL) {
        double d = 0;
        plist_get_real_val(p, &d);
        return static_cast<int64_t>(d);
    }
    return 0;
}

std::string sizeText(int64_t bytes, bool exact) { return exact ? std::to_string(bytes) : humanSize(bytes); }

// The block device behind a volume; a btrfs volume's own name (loop1s5)
// names no device file, so without its device it is shown bare.
std::string deviceText(const APFSVolume& v) { return v.container.empty() ? v.bsdName : "/dev/" + v.container; }

// USED and REFER show the same figure for a volume.
std::vector<std::string> volumeRow(const APFSVolume& v, bool exact) {
    std::string used = sizeText(volumeUsedBytes(v), exact);
    return {quotedText(lowercased(v.name)), used, sizeText(v.availableBytes, exact), used,
            v.mountPath ? quotedText(*v.mountPath) : "-", quotedText(deviceText(v)), quotedText(v.id)};
}

}  // namespace

int CLI::list(const std::vector<std::string>& args) {
    std::string type;
    bool exact = false;
    std::optional<std::string> operand;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-t") {
            if (i + 1 >= args.size()) {
                err("list: -t needs a value\n");
                return kExitUsage;
            }
            // The value is consumed here, so the loop does not see it as an operand. It is taken
            // whatever it looks like: in "-t -p" the type becomes "-p" and is refused below.
            type = args[++i];
        } else if (a == "-p") {
            exact = true;
        } else if (startsWith(a, "-t=")) {
            // Three is the length of "-t=". With nothing after it the type stays empty, which
            // selects the volume table.
            type = a.substr(3);
        } else if (startsWith(a, "-")) {
            err("list: unknown option " + a + "\n");
            return kExitUsage;
        } else if (!operand) {
            operand = a;
        } else {
            err("list: unexpected argument " + a + "\n");
            return kExitUsage;
        }
    }
    enum class Table { volume, snapshot, container } table;
    if (type.empty() || type == "volume" || type == "vol") table = Table::volume;
    else if (type == "snapshot" || type == "snap") table = Table::snapshot;
    else if (type == "container" || type == "cont") table = Table::container;
    else {
        err("list: -t must be volume|vol|snapshot|snap|container\n");
        return kExitUsage;
    }

    if (table == Table::container) {
        printTable(kHeaders, listContainers(exact));
        return kExitSuccess;
    }

    // Only the volume table prints the volumes' own sizes, so the snapshot table makes do with the
    // plain list.
    auto all = table == Table::volume ? detailedVolumes() : volumes();
    std::vector<APFSVolume> set;
    if (operand) {
        auto resolved = resolveVolume(*operand, all);
        if (auto* e = std::get_if<SelectorError>(&resolved)) {
            err("list: " + e->description() + "\n");
            return kExitUsage;
        }
        set.push_back(std::get<APFSVolume>(resolved));
    } else {
        // Without an operand the snapshot table covers only volumes that can have snapshots. A
        // volume named by the user is taken as it is.
        set = volumesByName(table == Table::snapshot ? snapshotCapable(std::move(all)) : std::move(all));
    }

    std::vector<std::vector<std::string>> rows;
    if (table == Table::volume) {
        for (auto& v : set) rows.push_back(volumeRow(v, exact));
        printTable(kHeaders, rows);
        return kExitSuccess;
    }

    auto listed = listEachVolume(set, true, "Listing snapshots…");
    if (auto* status = std::get_if<int>(&listed)) return *status;
    // Notes are collected and written after the table, so that they do not come before or between
    // its rows.
    std::vector<std::string> notes;
    for (auto& [v, snaps] : std::get<0>(listed)) {
        // A "-" with its reason: without quotas btrfs cannot tell a
        // snapshot's own bytes.
        if (v.quotasOff && v.mountPath &&
            std::any_of(snaps.begin(), snaps.end(), [](const auto& s) { return !s.reclaimSizeBytes; }))
            notes.push_back(volumes::quotasOffText(quotedText(lowercasedName(v)), *v.mountPath) + "\n");
        // Newest first within each volume. Snapshots created at the same time are ordered by xid,
        // so 12 comes before 11.
        std::stable_sort(snaps.begin(), snaps.end(), [](auto& a, auto& b) {
            if (a.createdAt != b.createdAt) return a.createdAt > b.createdAt;
            return a.xid > b.xid;
        });
        // Thousands of rows: the volume's part of each label is made once.
        const std::string labelPrefix = lowercasedName(v) + "@";
        rows.reserve(rows.size() + snaps.size());
        for (auto& s : snaps) {
            // An unknown size prints "-", which keeps it apart from a known size of 0.
            std::string size = s.reclaimSizeBytes ? sizeText(static_cast<int64_t>(*s.reclaimSizeBytes), exact) : "-";
            std::string path = snapshotMountPath(v, s.xid);
            // The path is only where this snapshot would be mounted; it is shown when something
            // really is mounted there.
            std::string mount = env_.isMountPoint(path) ? quotedText(path) : "-";
            rows.push_back({quotedText(labelPrefix + s.name), size, "-", size, mount, "-", std::to_string(s.xid)});
        }
    }
    printTable(kHeaders, rows);
    for (const auto& note : notes) err(note);
    return kExitSuccess;
}

std::vector<std::vector<std::string>> CLI::listContainers(bool exact) {
    // Keyed by device name, the only link to diskutil's output. emplace keeps the first name if a
    // device appears twice.
    std::map<std::string, std::string> names;
    for (auto& v : volumes()) names.emplace(v.bsdName, lowercased(v.name));

    auto output = runtime::BoundedProcessRunner::run(env_.diskutilPath, {"apfs", "list", "-plist"}, std::string(), 30,
                                                     8 * 1024 * 1024);
    if (output.status != 0) {
        // The tool's own message is shown only if it is valid UTF-8.
        err("list: diskutil failed: " + (isValidUTF8(output.stderrData) ? output.stderrData : std::string("unknown error")) + "\n");
        return {};
    }
    // Stays null when the output is empty or cannot be parsed, and isDictionary below then refuses
    // it.
    plist_t raw = nullptr;
    if (!output.stdoutData.empty())
        plist_from_memory(output.stdoutData.data(), static_cast<uint32_t>(output.stdoutData.size()), &raw);
    // Owns the tree on every return path. The nodes used below point into it, so it must outlive
    // them.
    std::unique_ptr<void, PlistFree> root(raw);
    if (!isDictionary(raw)) return {};
    plist_t containers = plist_dict_get_item(raw, "Containers");
    if (!containers || plist_get_node_type(containers) != PLIST_ARRAY) return {};
    // One entry that is not a dictionary rejects the whole answer, so the loop below can look up
    // keys without testing each container again.
    for (uint32_t i = 0; i < plist_array_get_size(containers); ++i)
        if (!isDictionary(plist_array_get_item(containers, i))) return {};
    std::vector<std::pair<std::string, std::vector<std::string>>> keyed;
    for (uint32_t i = 0; i < plist_array_get_size(containers); ++i) {
        plist_t c = plist_array_get_item(containers, i);
        auto ref = stringValue(plist_dict_get_item(c, "ContainerReference"));
        if (!ref) continue;
        std::vector<std::string> mounted;
        plist_t vols = plist_dict_get_item(c, "Volumes");
        if (vols && plist_get_node_type(vols) == PLIST_ARRAY)
            for (uint32_t j = 0; j < plist_array_get_size(vols); ++j) {
                plist_t v = plist_array_get_item(vols, j);
                if (!isDictionary(v)) continue;
                auto dev = stringValue(plist_dict_get_item(v, "DeviceIdentifier"));
                if (!dev) continue;
                // Only volumes this program also lists are named. A container with none of them is
                // left out by the check after the loop.
                if (auto it = names.find(*dev); it != names.end()) mounted.push_back(it->second);
            }
        if (mounted.empty()) continue;
        std::sort(mounted.begin(), mounted.end(), [](auto& a, auto& b) { return displayLess(a, b); });
        int64_t ceiling = numberValue(plist_dict_get_item(c, "CapacityCeiling"));
        int64_t free = numberValue(plist_dict_get_item(c, "CapacityFree"));
        // Never negative: a ceiling of 500 with 120 free gives 380, and a missing ceiling, read as
        // 0, gives 0.
        int64_t used = ceiling > free ? ceiling - free : 0;
        std::string joined;
        for (size_t k = 0; k < mounted.size(); ++k) joined += (k ? ", " : "") + mounted[k];
        std::string usedText = sizeText(used, exact);
        // The plain reference is kept beside its row, so that the sort below compares it and not
        // the quoted text.
        keyed.push_back({*ref, {quotedText(*ref), usedText, sizeText(free, exact), usedText, "-",
                                quotedText("Contains " + joined), "-"}});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](auto& a, auto& b) { return displayLess(a.first, b.first); });
    std::vector<std::vector<std::string>> rows;
    for (auto& k : keyed) rows.push_back(std::move(k.second));
    return rows;
}

}  // namespace tr::cli
