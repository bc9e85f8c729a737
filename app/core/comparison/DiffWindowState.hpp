// The state of one comparison window: mode, kind filter, search, the shown
// presentation and tree, and the selection. Filtering and tree building run
// on the comparison queue; a newer key stops the pass in flight, and only a
// value whose key still holds is published. GUI thread.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/core/helper/HelperCalls.hpp"
#include "app/core/common/Task.hpp"
#include "app/core/comparison/DiffCoordinator.hpp"
#include "app/core/comparison/DiffTree.hpp"

namespace tr::runtime {
class Clock;
}

namespace tr::app {

class DiffFilterSettings;

class DiffWindowState : public QObject {
    Q_OBJECT
public:
    enum class Mode { tree, unified };
    static constexpr auto kSearchDebounce = std::chrono::milliseconds(180);

    struct Services {
        DiffFilterSettings& ignore;  // shared by every window
        runtime::Clock& clock;
        Offloader& comparisonQueue;  // filtering and tree building
    };

    DiffWindowState(DiffCoordinator& coordinator, Services services, QObject* parent = nullptr);
    ~DiffWindowState() override;

    DiffCoordinator& coordinator() { return coordinator_; }
    const DiffCoordinator& coordinator() const { return coordinator_; }
    DiffFilterKey filterKey() const;

    Mode mode() const { return mode_; }
    void setMode(Mode mode);  // also empties the selection
    KindSet kinds() const { return kinds_; }
    void setKinds(KindSet kinds);
    void setKind(ChangeKind kind, bool shown);
    const QString& searchText() const { return searchText_; }
    // Applied, trimmed, 180 ms after the last change.
    void setSearchText(const QString& text);
    const std::string& appliedSearchText() const { return appliedSearch_; }
    bool inspectorPresented() const { return inspectorPresented_; }
    void setInspectorPresented(bool shown);

    // Never null: the empty presentation until the first pass publishes.
    const std::shared_ptr<const DiffPresentation>& presentation() const { return presentation_; }
    bool isFiltering() const { return filtering_; }
    // Null until the first tree of tree mode is built.
    const std::shared_ptr<const DiffTree>& tree() const { return tree_; }

    const std::set<std::string, std::less<>>& expanded() const { return expanded_; }
    void setExpanded(const std::string& path, bool open);

    // The window's selection: row indices into the result, and the tree
    // node (of tree()) when exactly one is selected.
    const std::optional<uint32_t>& selectedRow() const { return selectedRow_; }
    const std::vector<uint32_t>& selectedRows() const { return selectedRows_; }  // ascending
    const std::optional<uint32_t>& selectedNode() const { return selectedNode_; }
    std::optional<DiffResult::Row> selectedRowValue() const;
    size_t selectedFileCount() const;
    // The selected files in restore order.
    std::vector<uint32_t> selectedFilesInPathOrder() const;

    // What the outline and the list report.
    void setTreeSelection(std::vector<uint32_t> nodes);
    void setListSelection(std::vector<uint32_t> rows);
    const std::vector<uint32_t>& treeSelection() const { return treeSelection_; }
    const std::vector<uint32_t>& listSelection() const { return listSelection_; }
    // The window selecting one row (the inspector, preview steps): the views
    // follow through viewSelectionChanged.
    void selectRow(uint32_t row);

signals:
    void modeChanged();
    void kindsChanged();
    void searchTextChanged();
    void appliedSearchTextChanged();
    void inspectorPresentedChanged();
    void presentationChanged();
    void filteringChanged();
    void treeChanged();
    void expandedChanged();
    void selectionChanged();
    // The state changed the tree or list selection itself.
    void viewSelectionChanged();

private:
    void refilter();
    void publish(std::shared_ptr<const DiffPresentation> presentation);
    void requestTree();
    void publishTree(std::shared_ptr<const DiffTree> tree);
    void setFiltering(bool on);
    void setBindings(std::optional<uint32_t> row, std::vector<uint32_t> rows, std::optional<uint32_t> node);
    void applyTreeSelection();
    void applyListSelection();

    DiffCoordinator& coordinator_;
    Services services_;
    Mode mode_ = Mode::tree;
    KindSet kinds_;
    QString searchText_;
    std::string appliedSearch_;
    bool inspectorPresented_ = true;
    std::shared_ptr<Task> debounce_;
    std::optional<DiffFilterKey> lastKey_;
    std::shared_ptr<std::atomic<bool>> filterPass_;
    std::shared_ptr<const DiffPresentation> presentation_;
    bool filtering_ = false;
    std::shared_ptr<std::atomic<bool>> treeBuild_;
    std::optional<size_t> buildingGeneration_;
    std::shared_ptr<const DiffTree> tree_;
    std::set<std::string, std::less<>> expanded_{"/"};
    std::vector<uint32_t> treeSelection_;  // node indices of tree_
    std::vector<uint32_t> listSelection_;  // row indices, ascending
    std::optional<uint32_t> selectedRow_;
    std::vector<uint32_t> selectedRows_;
    std::optional<uint32_t> selectedNode_;
};

}  // namespace tr::app
