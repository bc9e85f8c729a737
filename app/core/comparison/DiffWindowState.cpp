/*
 * Turns changes of mode, kinds, search text, ignore settings and comparison result into a filtered
 * presentation, and in tree mode into a tree, and keeps the selection in step with both. The
 * filter inputs meet in refilter, which compares keys and sends a pass to the comparison queue;
 * its answer goes through publish to requestTree and from there to publishTree. Passes and builds
 * carry a shared stop flag, so an answer that was overtaken is dropped when it comes back. Tree
 * and list selections are stored apart, and setBindings holds the row, rows and node derived from
 * them.
 */
#include "app/core/comparison/DiffWindowState.hpp"

#include <malloc.h>

#include <algorithm>
#include <utility>

#include "app/core/settings/ApplicationPreferences.hpp"

namespace tr::app {

namespace {

std::shared_ptr<const DiffPresentation> emptyPresentation() {
    // Built on first use and shared by all callers, so presentation_ can start non-null without a
    // new object for each window.
    static const auto empty = std::make_shared<const DiffPresentation>();
    return empty;
}

// A binary search, so p.rows must be ascending; in unsorted rows a shown row could look filtered
// out.
bool shows(const DiffPresentation& p, uint32_t row) { return std::binary_search(p.rows.begin(), p.rows.end(), row); }

// Only raises the flag. The work on the queue holds its own reference, so the owner may drop its
// pointer right afterwards; null means that nothing was started.
void stop(const std::shared_ptr<std::atomic<bool>>& flag) {
    if (flag) flag->store(true);
}

}  // namespace

// lastKey_ is still empty at the first refilter, so that call gets past the key comparison even
// when there is no result yet.
DiffWindowState::DiffWindowState(DiffCoordinator& coordinator, Services services, QObject* parent)
    : QObject(parent), coordinator_(coordinator), services_(services), presentation_(emptyPresentation()) {
    connect(&coordinator_, &DiffCoordinator::resultChanged, this, &DiffWindowState::refilter);
    connect(&services_.ignore, &DiffFilterSettings::changed, this, &DiffWindowState::refilter);
    refilter();
}

// Work on the queue owns its inputs and its flag and can outlive this object; the raised flags
// tell it that nobody waits for the answer.
DiffWindowState::~DiffWindowState() {
    if (debounce_) debounce_->cancel();
    stop(filterPass_);
    stop(treeBuild_);
}

// Gathers what the filter depends on. refilter compares keys to skip repeated work, and a finished
// pass compares once more, so an input left out here could change without a new pass.
DiffFilterKey DiffWindowState::filterKey() const {
    DiffFilterKey key;
    if (const auto& r = coordinator_.result()) {
        key.resultCount = static_cast<int64_t>(r->size());
        key.xidA = r->result().xidA;
        key.xidB = r->result().xidB;
    }
    // The applied text, not the typed one, so keystrokes within the debounce leave the key as it
    // was.
    key.search = appliedSearch_;
    key.kinds = kinds_;
    const auto& s = services_.ignore;
    key.ignoreSpotlight = s.ignoreSpotlight();
    key.ignoreTrashes = s.ignoreTrashes();
    key.ignoreFSEvents = s.ignoreFSEvents();
    key.ignoreDSStore = s.ignoreDSStore();
    key.ignoreDocRevisions = s.ignoreDocRevisions();
    return key;
}

void DiffWindowState::setMode(Mode mode) {
    if (mode == mode_) return;
    mode_ = mode;
    // Tree selections are node indices and list selections are row indices, so neither can be
    // carried over to the other view.
    treeSelection_.clear();
    listSelection_.clear();
    setBindings(std::nullopt, {}, std::nullopt);
    emit modeChanged();
    requestTree();
}

void DiffWindowState::setKinds(KindSet kinds) {
    kinds_ = kinds;
    emit kindsChanged();
    refilter();
}

void DiffWindowState::setKind(ChangeKind kind, bool shown) {
    auto k = kinds_;
    k.set(kind, shown);
    setKinds(k);
}

void DiffWindowState::setSearchText(const QString& text) {
    searchText_ = text;
    emit searchTextChanged();
    // Each change restarts the pause: "a" typed at 0 ms and "ab" at 100 ms apply once, as "ab", at
    // 280 ms.
    if (debounce_) debounce_->cancel();
    auto task = Task::make();
    debounce_ = task;
    task->pause(services_.clock, kSearchDebounce, this, [this, task] {
        task->finish();
        if (task->isCancelled()) return;
        appliedSearch_ = searchText_.trimmed().toStdString();
        emit appliedSearchTextChanged();
        refilter();
    });
}

void DiffWindowState::setInspectorPresented(bool shown) {
    if (shown == inspectorPresented_) return;
    inspectorPresented_ = shown;
    emit inspectorPresentedChanged();
}

void DiffWindowState::refilter() {
    const auto key = filterKey();
    // A signal need not mean a change, for example setKinds with the same set. An equal key keeps
    // the published presentation, or the pass already running for it.
    if (lastKey_ && *lastKey_ == key) return;
    lastKey_ = key;
    stop(filterPass_);
    filterPass_.reset();
    // The build in flight is for a presentation this pass replaces; on the
    // serial queue it would otherwise run to its end before the pass starts.
    stop(treeBuild_);
    treeBuild_.reset();
    buildingGeneration_.reset();
    const auto prepared = coordinator_.result();
    if (!prepared) {
        publish(emptyPresentation());
        return;
    }
    setFiltering(true);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    filterPass_ = flag;
    // The first lambda runs on the queue and captures no `this`; members are touched in the second
    // one only.
    services_.comparisonQueue.call<std::shared_ptr<const DiffPresentation>>(
        this,
        [prepared, key, flag]() -> std::shared_ptr<const DiffPresentation> {
            auto p = makePresentation(prepared, key, flag.get());
            if (!p) return nullptr;
            return std::make_shared<const DiffPresentation>(std::move(*p));
        },
        [this, key, flag](std::shared_ptr<const DiffPresentation> p) {
            // A pass that a newer key superseded publishes nothing.
            if (!p || flag->load() || filterKey() != key) return;
            filterPass_.reset();
            publish(std::move(p));
            setFiltering(false);
        });
}

void DiffWindowState::publish(std::shared_ptr<const DiffPresentation> presentation) {
    // Has to be compared before the move below replaces presentation_.
    const bool sameSource = presentation->source == presentation_->source;
    presentation_ = std::move(presentation);
    emit presentationChanged();
    if (!listSelection_.empty()) {
        // Row indices count into one result, so a new source makes them meaningless. With the same
        // source only hidden rows drop out: {2, 5, 9} against shown rows {1, 2, 9} leaves {2, 9}.
        if (!sameSource) listSelection_.clear();
        std::erase_if(listSelection_, [&](uint32_t r) { return !shows(*presentation_, r); });
        emit viewSelectionChanged();
        if (mode_ == Mode::unified) applyListSelection();
    }
    requestTree();
}

void DiffWindowState::requestTree() {
    if (mode_ != Mode::tree || !presentation_->source) return;
    const size_t generation = presentation_->generation;
    if (tree_ && tree_->generation() == generation && tree_->source() == presentation_->source) {
        // A change undone while its tree was being built: the tree on
        // screen holds, and the build in flight would only be discarded.
        stop(treeBuild_);
        treeBuild_.reset();
        buildingGeneration_.reset();
        return;
    }
    // Going from tree to list and back during a build ends here: setMode does not stop the build,
    // so it simply runs on.
    if (buildingGeneration_ == generation) return;
    stop(treeBuild_);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    treeBuild_ = flag;
    buildingGeneration_ = generation;
    // Keeps the presentation alive for the build, and lets the answer tell by pointer whether it
    // is still the one shown.
    auto presentation = presentation_;
    services_.comparisonQueue.call<std::shared_ptr<const DiffTree>>(
        this,
        [presentation, name = coordinator_.request().volumeName, flag] {
            return DiffTree::build(*presentation, name, flag.get());
        },
        [this, flag, presentation](std::shared_ptr<const DiffTree> tree) {
            if (!tree || flag->load() || presentation != presentation_) return;
            treeBuild_.reset();
            buildingGeneration_.reset();
            publishTree(std::move(tree));
        });
}

void DiffWindowState::publishTree(std::shared_ptr<const DiffTree> tree) {
    // A selection made on the old tree does not carry over; an empty one
    // stays as it is and so leaves the window's selection alone.
    if (!treeSelection_.empty()) {
        treeSelection_.clear();
        if (mode_ == Mode::tree) setBindings(std::nullopt, {}, std::nullopt);
    }
    auto old = std::exchange(tree_, std::move(tree));
    // Each new tree starts with its root open, even if the user had closed it.
    expanded_.insert("/");
    emit treeChanged();
    emit expandedChanged();
    // The old tree goes on the queue once the views have let go of it:
    // freeing it there keeps the GUI thread free, and the trim gives its
    // pages back, which the allocator would otherwise keep in the arena of
    // the thread that built it.
    services_.comparisonQueue.run([old = std::move(old)]() mutable {
        old.reset();
        ::malloc_trim(0);
    });
}

void DiffWindowState::setFiltering(bool on) {
    if (filtering_ == on) return;
    filtering_ = on;
    emit filteringChanged();
}

void DiffWindowState::setExpanded(const std::string& path, bool open) {
    // Both branches tell whether the set really changed, so repeating a state emits nothing.
    if (open ? expanded_.insert(path).second : expanded_.erase(path) > 0) emit expandedChanged();
}

// The one place that writes the three selection members, all before the signal, so a slot sees
// them matching. unique drops only equal neighbours, hence the sort first: {7, 3, 7} becomes {3,
// 7}.
void DiffWindowState::setBindings(std::optional<uint32_t> row, std::vector<uint32_t> rows,
                                  std::optional<uint32_t> node) {
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    selectedRow_ = row;
    selectedRows_ = std::move(rows);
    selectedNode_ = node;
    emit selectionChanged();
}

void DiffWindowState::setTreeSelection(std::vector<uint32_t> nodes) {
    treeSelection_ = std::move(nodes);
    applyTreeSelection();
}

void DiffWindowState::applyTreeSelection() {
    std::vector<uint32_t> rows;
    std::optional<uint32_t> node, row;
    if (tree_) {
        // A node without a row of its own adds nothing to rows. Selected alone, it sets the node
        // and leaves the row empty.
        for (uint32_t n : treeSelection_)
            if (tree_->node(n).row != DiffTree::kNone) rows.push_back(tree_->node(n).row);
        if (treeSelection_.size() == 1) {
            node = treeSelection_.front();
            if (tree_->node(*node).row != DiffTree::kNone) row = tree_->node(*node).row;
        }
    }
    setBindings(row, std::move(rows), node);
}

void DiffWindowState::setListSelection(std::vector<uint32_t> rows) {
    std::sort(rows.begin(), rows.end());
    listSelection_ = std::move(rows);
    applyListSelection();
}

void DiffWindowState::applyListSelection() {
    std::vector<uint32_t> rows;
    for (uint32_t r : listSelection_)
        if (shows(*presentation_, r)) rows.push_back(r);
    std::optional<uint32_t> row;
    // Tests the stored selection, not the filtered one: with two rows selected and one of them
    // hidden, rows has one entry but no single row is named.
    if (listSelection_.size() == 1 && !rows.empty()) row = rows.front();
    setBindings(row, std::move(rows), std::nullopt);
}

void DiffWindowState::selectRow(uint32_t row) {
    const auto& prepared = coordinator_.result();
    if (!prepared || row >= prepared->size()) return;
    if (mode_ == Mode::unified) {
        if (listSelection_ == std::vector<uint32_t>{row}) return;
        listSelection_ = {row};
        emit viewSelectionChanged();
        applyListSelection();
        return;
    }
    // A path that is no node of the tree selects nothing that a row carries.
    const uint32_t node = tree_ ? tree_->find(prepared->row(row).path) : DiffTree::kNone;
    std::vector<uint32_t> wanted;
    if (node != DiffTree::kNone) wanted.push_back(node);
    // An absent path goes on even when the selection is already empty, so bindings and signals are
    // renewed for it.
    if (treeSelection_ == wanted && node != DiffTree::kNone) return;
    treeSelection_ = std::move(wanted);
    emit viewSelectionChanged();
    applyTreeSelection();
}

std::optional<DiffResult::Row> DiffWindowState::selectedRowValue() const {
    if (!selectedRow_ || !coordinator_.result()) return std::nullopt;
    return coordinator_.result()->row(*selectedRow_);
}

size_t DiffWindowState::selectedFileCount() const {
    // Qualified because the plain name would find this member function instead of the free one.
    return coordinator_.result() ? app::selectedFileCount(coordinator_.result()->result(), selectedRows_) : 0;
}

std::vector<uint32_t> DiffWindowState::selectedFilesInPathOrder() const {
    return coordinator_.result() ? filesInPathOrder(coordinator_.result()->result(), selectedRows_)
                                 : std::vector<uint32_t>{};
}

}  // namespace tr::app
