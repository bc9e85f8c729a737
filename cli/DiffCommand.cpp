// trune diff: two snapshots of one volume compared by the helper, printed
// as unified, zfs or tree output.
#include <algorithm>
#include <map>
#include <memory>

#include "cli/CommandSupport.hpp"
#include "cli/Text.hpp"

namespace tr::cli {

namespace {

using Kind = DiffResult::ChangeKind;

// Resolves two volume@snapshot operands to snapshots of one volume, asks the helper what changed
// between them and prints the rows in one of three layouts. CLI::diff settles the format, the
// volumes and the two records in that order, so a usage mistake is reported before the slow
// comparison starts. The printers only read the DiffResult: the zfs and tree ones take their
// change letter from marker(), while the unified one writes its plus and minus lines itself.
const char* marker(Kind kind) {
    switch (kind) {
        case Kind::added: return "+";
        case Kind::deleted: return "-";
        case Kind::modified: return "M";
        case Kind::replaced: return "X";
        case Kind::moved: return "R";
    }
    return "?";
}

// One path component, whose name is the key in the parent's map. mark stays empty for a directory
// that is only passed through on the way to a changed path.
struct Node {
    std::map<std::string, std::unique_ptr<Node>> children;  // re-sorted for printing
    std::optional<std::string> mark;
};

void printTreeNode(CLI& cli, const Node& node, int depth) {
    // Pointers to the map entries are sorted, since the entries own their nodes through unique_ptr
    // and cannot be copied.
    std::vector<const std::pair<const std::string, std::unique_ptr<Node>>*> sorted;
    for (auto& c : node.children) sorted.push_back(&c);
    std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return displayLess(a->first, b->first); });
    for (auto* c : sorted) {
        std::string indent(static_cast<size_t>(depth) * 2, ' ');
        const std::string name = quotedText(c->first);
        // A marked node prints its mark and name, an unmarked one its name and a slash. Rows M for
        // a/b and + for a/b/c print "a/", then "M b" indented by two, then "+ c" indented by four.
        cli.outLine(c->second->mark ? indent + *c->second->mark + " " + name : indent + name + "/");
        printTreeNode(cli, *c->second, depth + 1);
    }
}

}  // namespace

void printZFSDiff(CLI& cli, const DiffResult& result) {
    if (result.rows.empty()) {
        cli.err("# no differences\n");
        return;
    }
    // The result is const, so the sort works on a copy.
    auto rows = result.rows;
    std::stable_sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return displayLess(a.path, b.path); });
    for (auto& r : rows) {
        // A moved row without an old path takes the other branch and prints as R with its one
        // path.
        if (r.kind == Kind::moved && r.oldPath) cli.outLine("R  " + quotedText(*r.oldPath) + " -> " + quotedText(r.path));
        else cli.outLine(std::string(marker(r.kind)) + "  " + quotedText(r.path));
    }
}

void printTreeDiff(CLI& cli, const DiffResult& result) {
    if (result.rows.empty()) {
        cli.err("# no differences\n");
        return;
    }
    Node root;
    for (auto& r : result.rows) {
        Node* node = &root;
        bool any = false;
        size_t start = 0;
        // After the last component start is one past the size, which ends the loop. For "a/b",
        // size 3, start goes 0, 2, 4.
        while (start <= r.path.size()) {
            size_t slash = r.path.find('/', start);
            if (slash == std::string::npos) slash = r.path.size();
            std::string component = r.path.substr(start, slash - start);
            start = slash + 1;
            // Leading, doubled and trailing slashes give empty components, which add no node.
            if (component.empty()) continue;
            auto& child = node->children[component];
            // operator[] leaves a null pointer under a new name. A name already there keeps its
            // node, so paths with a common prefix share a branch.
            if (!child) child = std::make_unique<Node>();
            node = child.get();
            any = true;
        }
        // A path of slashes alone never leaves the root, which is not printed, so it sets no mark.
        // If two rows name the same path, the later mark stays.
        if (any) node->mark = marker(r.kind);
    }
    printTreeNode(cli, root, 0);
}

void printUnifiedDiff(CLI& cli, const DiffResult& result, const SnapshotRecord& older, const SnapshotRecord& newer) {
    cli.outLine("--- " + quotedText(older.name));
    cli.outLine("+++ " + quotedText(newer.name));
    if (result.rows.empty()) {
        cli.err("\n# No filesystem differences\n");
        return;
    }
    int64_t minus = 0, plus = 0;
    for (auto& r : result.rows) {
        // These counts must match the lines the switch below prints: modified, replaced and moved
        // rows count on both sides. One added, one deleted and one moved row give "@@ -1,2 +1,2
        // @@".
        if (r.kind != Kind::added) ++minus;
        if (r.kind != Kind::deleted) ++plus;
    }
    cli.outLine("@@ -1," + std::to_string(minus) + " +1," + std::to_string(plus) + " @@");
    for (auto& r : result.rows) {
        std::string path = quotedText(r.path);
        switch (r.kind) {
            case Kind::added: cli.outLine("+" + path); break;
            case Kind::deleted: cli.outLine("-" + path); break;
            case Kind::modified:
            case Kind::replaced:
                cli.outLine("-" + path);
                cli.outLine("+" + path);
                break;
            case Kind::moved:
                // Without a recorded old path the new one stands on both lines, which keeps the
                // counts in the @@ line right.
                cli.outLine("-" + quotedText(r.oldPath.value_or(r.path)));
                cli.outLine("+" + path);
                break;
        }
    }
    cli.err("\n# +" + std::to_string(result.addedCount()) + " added, -" + std::to_string(result.deletedCount()) +
            " deleted, ~" + std::to_string(result.modifiedCount()) + " modified, ↻" +
            std::to_string(result.replacedCount()) + " replaced, →" + std::to_string(result.movedCount()) + " moved\n");
}

int CLI::diff(const std::vector<std::string>& args) {
    std::string format = "unified";
    for (auto& a : args)
        if (startsWith(a, "--format=")) {
            // Nine is the length of "--format=". The first such option wins and later ones are not
            // looked at.
            format = a.substr(9);
            break;
        }
    if (format != "unified" && format != "zfs" && format != "tree") {
        err("diff: --format must be unified|zfs|tree\n");
        return kExitUsage;
    }
    bool full = std::find(args.begin(), args.end(), "--full") != args.end();
    auto operands = operandsOf(args);
    if (operands.size() != 2) {
        err("diff: <volume>@<a> <volume>@<b> [--format=unified|zfs|tree] required\n");
        return kExitUsage;
    }
    auto listed = volumes();
    std::pair<std::string, std::string> parts[2];
    // Both operands are split before either volume is looked up, so a malformed second operand is
    // reported ahead of an unknown first volume.
    for (int i = 0; i < 2; ++i) {
        auto split = splitSelector(operands[static_cast<size_t>(i)]);
        if (auto* e = std::get_if<SelectorError>(&split)) {
            err("diff: " + e->description() + "\n");
            return kExitUsage;
        }
        parts[i] = std::get<0>(split);
    }
    std::optional<APFSVolume> vols[2];
    for (int i = 0; i < 2; ++i) {
        auto resolved = resolveVolume(parts[i].first, listed);
        if (auto* e = std::get_if<SelectorError>(&resolved)) {
            err("diff: " + e->description() + "\n");
            return kExitUsage;
        }
        vols[i] = std::get<APFSVolume>(resolved);
    }
    // The resolved ids are compared, not the typed selectors, so two spellings of one volume are
    // accepted.
    if (vols[0]->id != vols[1]->id) {
        err("diff: both snapshots must be on the same volume\n");
        return kExitUsage;
    }
    const APFSVolume& volume = *vols[0];
    auto snaps = helper().listSnapshots(volume.id, false, false);
    if (!snaps) return report(snaps.error());
    std::optional<SnapshotRecord> found[2];
    for (int i = 0; i < 2; ++i) {
        auto r = resolveSnapshot(parts[i].second, *snaps);
        // Two layers: r without a value is an error to report, while a value holding an empty
        // optional means that no snapshot matched.
        if (!r) return report(r.error());
        if (!*r) return report(snapshotNotFound("One or both snapshots not found on this volume"));
        found[i] = **r;
    }
    SnapshotRecord older = *found[0], newer = *found[1];
    // The operands may come in either order; the helper and the headers get the earlier snapshot
    // first. Equal creation times keep the typed order.
    if (!(older.createdAt <= newer.createdAt)) std::swap(older, newer);

    SpinnerScope spinner(env_.stderrIsTerminal, env_.writeErr,
                         full ? "Comparing snapshots (full scan, exclusions ignored)…"
                              : "Comparing snapshots… (indexing can make the first diff slower)");
    auto result = helper().diffSnapshots(volume.id, older.xid, older.name, newer.xid, newer.name, false, full);
    // The spinner ends before the error or the rows are written, so that its text does not mix
    // with them.
    spinner.stop();
    if (!result) return report(result.error());
    if (format == "zfs") printZFSDiff(*this, *result);
    else if (format == "tree") printTreeDiff(*this, *result);
    else printUnifiedDiff(*this, *result, older, newer);
    return kExitSuccess;
}

}  // namespace tr::cli
