// The content of a comparison window: runs the comparison and shows its
// progress, its failure, or the filtered change tree or list, with the
// filtering overlay above. The header, the mounts, the inspector, the
// alert and the notice are added by the window's later pieces through the
// slots named below.
#pragma once

#include <QWidget>

#include <memory>
#include <optional>
#include <string>

#include "app/core/comparison/DiffWindowState.hpp"
#include "app/ui/versions/SteppingPreviewSheet.hpp"

class QLabel;
class QStackedWidget;
class QVBoxLayout;

namespace tr::client {
class HelperClient;
}
namespace tr::runtime {
class Clock;
}

namespace tr::app {

struct ComparisonActionServices;
class DiffEmptyState;
class DiffFilterSettings;
class DiffFlatList;
class DiffHeaderBar;
class DiffSelectionActions;
class DiffTreeOutline;
class IndexProgressTracker;

// What every comparison window shares.
struct ComparisonServices {
    DiffFilterSettings& ignore;
    IndexProgressTracker& progress;
    runtime::Clock& clock;
    Offloader& comparisonQueue;  // filtering and tree building
    DiffRunner runner;           // the helper's comparison, prepared off the GUI thread
    // Without: no inspector, previews, reveals, restores or mounts.
    ComparisonActionServices* actions = nullptr;
    PreviewSheetFactory preview;
};

// The runner over the process's client: the call and the preparation of its
// result run on `calls`.
DiffRunner clientDiffRunner(QObject* context, client::HelperClient& client, Offloader& calls);

class SnapshotDiffView final : public QWidget {
    Q_OBJECT
public:
    enum Page { idlePage, progressPage, failedPage, emptyPage, treePage, listPage };

    SnapshotDiffView(const DiffRequest& request, ComparisonServices& services, QWidget* parent = nullptr);
    ~SnapshotDiffView() override;

    DiffCoordinator& coordinator() { return *coordinator_; }
    DiffWindowState& state() { return *state_; }
    Page page() const;
    QWidget* filteringOverlay() const { return overlay_; }
    DiffTreeOutline* outline() const { return outline_; }
    DiffFlatList* list() const { return list_; }
    // Holds the header row and filter bar.
    QVBoxLayout* headerSlot() const { return header_; }
    DiffHeaderBar* headerBar() const { return headerBar_; }
    DiffEmptyState* emptyState() const { return empty_; }
    // The inspector, the notice and what they act through; null without
    // the action services.
    DiffSelectionActions* selectionActions() const { return actions_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void showPhase();

    ComparisonServices& services_;
    std::unique_ptr<DiffCoordinator> coordinator_;
    std::unique_ptr<DiffWindowState> state_;
    QVBoxLayout* header_;
    DiffHeaderBar* headerBar_;
    QStackedWidget* pages_;
    QLabel* failure_;
    DiffEmptyState* empty_;
    DiffTreeOutline* outline_;
    DiffFlatList* list_;
    QWidget* overlay_;
    DiffSelectionActions* actions_ = nullptr;
};

// The root of a comparison window: the view for a key that decodes, else a
// note on how to start one.
QWidget* makeSnapshotDiffHost(const std::optional<std::string>& key, ComparisonServices& services);

}  // namespace tr::app
