// trune hold / unhold / holds / tag / tags.
#include <algorithm>

#include "cli/CommandSupport.hpp"
#include "cli/Text.hpp"

namespace tr::cli {

// Protects, releases and tags single snapshots, and lists the protected or tagged ones across
// volumes. The changing commands go from selector to volume to snapshot name before they call the
// helper; hold() does so for each operand, tag() for one. The two listing commands share another
// path: listedVolumeSet picks the volumes, listEachVolume fetches their snapshots, and the rows
// that pass a filter go to printTable.
int CLI::hold(const std::vector<std::string>& args, bool protect) {
    const std::string word = protect ? "hold" : "unhold";
    auto operands = operandsOf(args);
    if (operands.empty()) {
        err(word + ": <volume>@<name|xid|HEAD|label> [...] required\n");
        return kExitUsage;
    }
    // Fetched once and used for every operand.
    auto listed = volumes();
    int status = kExitSuccess;
    // Each operand stands on its own: one failure does not stop the rest.
    for (auto& operand : operands) {
        auto split = splitSelector(operand);
        if (auto* e = std::get_if<SelectorError>(&split)) {
            err(word + ": " + e->description() + "\n");
            // status keeps the code of the latest failure, and a later success does not reset it.
            // With a malformed first operand and a good second one, the second is still held and
            // the command returns kExitUsage.
            status = kExitUsage;
            continue;
        }
        // Both names refer into split, so it has to live as long as they are used.
        auto& [selector, ref] = std::get<0>(split);
        auto resolved = resolveVolume(selector, listed);
        if (auto* e = std::get_if<SelectorError>(&resolved)) {
            err(word + ": " + e->description() + "\n");
            status = kExitUsage;
            continue;
        }
        auto& volume = std::get<APFSVolume>(resolved);
        // The operand may give an xid, HEAD or a label, but setProtected takes a name, so the
        // reference is turned into one first.
        auto name = resolveSnapshotName(ref, volume.id);
        if (!name) {
            status = report(name.error());
            continue;
        }
        auto done = helper().setProtected(*name, volume.id, protect);
        if (!done) {
            status = report(done.error());
            continue;
        }
        outLine((protect ? "held " : "released ") + snapshotLabel(volume, *name));
    }
    return status;
}

int CLI::tag(const std::vector<std::string>& args) {
    // --clear may stand anywhere among the words; it is taken out below so that it never becomes
    // part of the value.
    bool clear = std::find(args.begin(), args.end(), "--clear") != args.end();
    std::vector<std::string> words;
    for (auto& a : args)
        if (a != "--clear") words.push_back(a);
    if (words.empty()) {
        err("tag: <volume>@<name|xid|HEAD|label> [<value>] required\n");
        return kExitUsage;
    }
    std::string value;
    // The remaining words are joined with single spaces, so a tag needs no shell quotes: before
    // upgrade becomes "before upgrade".
    for (size_t i = 1; i < words.size(); ++i) value += (i > 1 ? " " : "") + words[i];
    // Counted from the words rather than tested on the text, so an explicit empty argument still
    // counts as a value and does not fall into the display branch.
    bool hasValue = words.size() > 1;

    auto split = splitSelector(words.front());
    if (auto* e = std::get_if<SelectorError>(&split)) {
        err("tag: " + e->description() + "\n");
        return kExitUsage;
    }
    auto& [selector, ref] = std::get<0>(split);
    auto resolved = resolveVolume(selector, volumes());
    if (auto* e = std::get_if<SelectorError>(&resolved)) {
        err("tag: " + e->description() + "\n");
        return kExitUsage;
    }
    auto& volume = std::get<APFSVolume>(resolved);
    auto name = resolveSnapshotName(ref, volume.id);
    if (!name) return report(name.error());

    // Without a value or --clear the command only reads. A snapshot that has no tag prints nothing
    // and still succeeds.
    if (!clear && !hasValue) {
        auto snaps = helper().listSnapshots(volume.id, false, false);
        if (!snaps) return report(snaps.error());
        for (auto& s : *snaps)
            if (s.name == *name) {
                if (s.tag) outLine(quotedText(*s.tag));
                break;
            }
        return kExitSuccess;
    }
    // Clearing sends an empty string, and --clear wins if a value was given as well.
    auto done = helper().setSnapshotTag(*name, volume.id, clear ? std::string() : value);
    if (!done) return report(done.error());
    outLine((clear ? "cleared tag on " : "tagged ") + snapshotLabel(volume, *name));
    return kExitSuccess;
}

namespace {

// Line feeds become spaces as before; whatever else could break the row or
// drive the terminal is escaped.
std::string tagCell(std::string tag) {
    std::replace(tag.begin(), tag.end(), '\n', ' ');
    return quotedText(tag);
}

}  // namespace

int CLI::holds(const std::vector<std::string>& args) {
    auto set = listedVolumeSet("holds", args);
    if (!set) return kExitUsage;
    auto listed = listEachVolume(*set, false, "Listing holds…");
    // listEachVolume returns either the listing or an int, which is the exit status to pass on.
    if (auto* status = std::get_if<int>(&listed)) return *status;
    std::vector<std::vector<std::string>> rows;
    for (auto& [v, snaps] : std::get<0>(listed))
        for (auto& s : snaps)
            if (s.isProtected)
                rows.push_back({snapshotLabel(v, s.name), std::to_string(s.xid), s.isAutoProtected ? "auto" : "hold"});
    printTable({"NAME", "ID", "TYPE"}, rows);
    return kExitSuccess;
}

int CLI::tags(const std::vector<std::string>& args) {
    auto set = listedVolumeSet("tags", args);
    if (!set) return kExitUsage;
    auto listed = listEachVolume(*set, false, "Listing tags…");
    if (auto* status = std::get_if<int>(&listed)) return *status;
    std::vector<std::vector<std::string>> rows;
    // An empty tag counts as none here, in line with tag(), which clears by sending an empty
    // string.
    for (auto& [v, snaps] : std::get<0>(listed))
        for (auto& s : snaps)
            if (s.tag && !s.tag->empty())
                rows.push_back({snapshotLabel(v, s.name), std::to_string(s.xid), tagCell(*s.tag)});
    printTable({"NAME", "ID", "TAG"}, rows);
    return kExitSuccess;
}

}  // namespace tr::cli
