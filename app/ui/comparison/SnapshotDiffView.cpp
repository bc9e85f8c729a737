/*
 * Hosts one comparison: it starts the run, shows the page that fits the current phase, and places
 * the header, inspector, notice bar and filtering overlay around the pages. The coordinator runs
 * the request through a DiffRunner, and the window state built on it supplies mode, rows and
 * filtering to the views. Phase, presentation and mode changes all lead to showPhase, which picks
 * the page from current values instead of tracking transitions, so repeated calls do no harm.
 */
#include "app/ui/comparison/SnapshotDiffView.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/core/controller/HelperTrackers.hpp"
#include "app/ui/comparison/DiffHeaderBar.hpp"
#include "app/ui/comparison/DiffInspector.hpp"
#include "app/ui/comparison/DiffSelectionActions.hpp"
#include "app/ui/comparison/DiffViews.hpp"
#include "shared/client/HelperClient.hpp"

namespace tr::app {

namespace {

QWidget* busyPage() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* bar = new QProgressBar(page);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setMaximumWidth(200);
    layout->addWidget(bar, 0, Qt::AlignCenter);
    return page;
}

}  // namespace

DiffRunner clientDiffRunner(QObject* context, client::HelperClient& client, Offloader& calls) {
    return [context, &client, &calls](const DiffCall& c, std::function<void(PreparedDiffResult)> done) {
        // The runner owns none of context, client and calls, so they must outlive its use. The
        // work takes its own copy of c, which is only a reference to the caller's argument.
        calls.call<PreparedDiffResult>(
            context,
            [&client, c]() -> PreparedDiffResult {
                auto result = client.sharedDiffSnapshots(c.volumeUUID, c.xidA, c.nameA, c.xidB, c.nameB, false,
                                                         c.ignoreExclusions);
                if (!result.ok()) return result.error();
                // Preparation belongs to the same piece of work as the call, so done receives a
                // result ready to show. An error skips it and is handed on.
                return PreparedDiff::prepare(std::move(result).value());
            },
            std::move(done));
    };
}

SnapshotDiffView::SnapshotDiffView(const DiffRequest& request, ComparisonServices& services, QWidget* parent)
    : QWidget(parent), services_(services),
      coordinator_(std::make_unique<DiffCoordinator>(request, services.runner, [] { return Date::now(); })),
      state_(std::make_unique<DiffWindowState>(*coordinator_, DiffWindowState::Services{services.ignore, services.clock,
                                                                                         services.comparisonQueue})),
      header_(new QVBoxLayout), pages_(new QStackedWidget(this)) {
    setMinimumSize(900, 600);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(header_);
    headerBar_ = new DiffHeaderBar(*state_, services.ignore, this);
    header_->addWidget(headerBar_);
    auto* body = new QHBoxLayout;
    body->setSpacing(0);
    body->addWidget(pages_, 1);
    layout->addLayout(body, 1);

    // The order of the addWidget calls on pages_ must match the Page values, because page() and
    // showPhase convert directly between index and enum: idle, progress, failed, empty, tree,
    // list.
    pages_->addWidget(busyPage());
    pages_->addWidget(new DiffProgressView(services.progress.progress(request.volumeID), request.fullScan, pages_));
    auto* failed = new DiffUnavailableView("Diff failed", "exclamationmark.triangle", {}, pages_);
    failure_ = failed->description();
    pages_->addWidget(failed);
    empty_ = new DiffEmptyState(*state_, services.ignore, pages_);
    pages_->addWidget(empty_);
    outline_ = new DiffTreeOutline(*state_, pages_);
    pages_->addWidget(outline_);
    list_ = new DiffFlatList(*state_, pages_);
    pages_->addWidget(list_);

    // A dimmed layer over the main area with a box in its middle.
    overlay_ = new QWidget(this);
    // The overlay is in no layout, as it has to cover the pages. Its geometry is therefore copied
    // from pages_ on each resize and each filtering change.
    overlay_->setObjectName("filteringOverlay");
    // A plain child widget paints its palette's Window colour only with auto-fill on; without it
    // the shade set below would not show.
    overlay_->setAutoFillBackground(true);
    QPalette dim = overlay_->palette();
    QColor shade = dim.window().color();
    shade.setAlphaF(0.3f);
    dim.setColor(QPalette::Window, shade);
    overlay_->setPalette(dim);
    auto* overlayLayout = new QVBoxLayout(overlay_);
    auto* box = new QWidget(overlay_);
    // The name ties the style rule to this box alone, so the bar and label inside get no border of
    // their own.
    box->setObjectName("filteringBox");
    box->setStyleSheet("#filteringBox { background: palette(window); border: 0.5px solid rgba(0,0,0,25);"
                       " border-radius: 12px; }");
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(20, 20, 20, 20);
    boxLayout->setSpacing(12);
    auto* bar = new QProgressBar(box);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    boxLayout->addWidget(bar);
    auto* label = new QLabel("Filtering…", box);
    label->setAlignment(Qt::AlignCenter);
    boxLayout->addWidget(label);
    overlayLayout->addWidget(box, 0, Qt::AlignCenter);
    overlay_->hide();

    if (services.actions) {
        // The object keeps a reference to the state, which is a member of this view. The
        // destructor therefore deletes it by hand, before the members are destroyed.
        actions_ = new DiffSelectionActions(this, *state_, *outline_, *list_, *services.actions, services.clock,
                                            services.preview);
        body->addWidget(actions_->inspector());
        layout->addWidget(actions_->noticeBar());
        // The header's inspector button shows and hides the column.
        auto* inspector = actions_->inspector();
        // The signal tells only of later changes, so the starting visibility is set here.
        inspector->setVisible(state_->inspectorPresented());
        connect(state_.get(), &DiffWindowState::inspectorPresentedChanged, inspector,
                [this, inspector] { inspector->setVisible(state_->inspectorPresented()); });
    }

    connect(coordinator_.get(), &DiffCoordinator::phaseChanged, this, &SnapshotDiffView::showPhase);
    connect(state_.get(), &DiffWindowState::presentationChanged, this, &SnapshotDiffView::showPhase);
    connect(state_.get(), &DiffWindowState::modeChanged, this, &SnapshotDiffView::showPhase);
    connect(state_.get(), &DiffWindowState::filteringChanged, this, [this] {
        // The pages may have moved since the last resize, for instance when the inspector was
        // shown or hidden, so the position is taken afresh.
        overlay_->setGeometry(pages_->geometry());
        overlay_->setVisible(state_->isFiltering());
        overlay_->raise();
    });
    showPhase();
    // The comparison starts once the window's loop runs; the mounts follow it.
    QTimer::singleShot(0, this, [this] { coordinator_->run(); });
}

// The actions close first: they hand the mounts back while the state they
// read still exists.
SnapshotDiffView::~SnapshotDiffView() { delete actions_; }

SnapshotDiffView::Page SnapshotDiffView::page() const { return static_cast<Page>(pages_->currentIndex()); }

void SnapshotDiffView::showPhase() {
    Page page = idlePage;
    switch (coordinator_->phase()) {
        case DiffCoordinator::Phase::idle: page = idlePage; break;
        case DiffCoordinator::Phase::diffing: page = progressPage; break;
        case DiffCoordinator::Phase::failed:
            failure_->setText(QString::fromStdString(coordinator_->failure()));
            page = failedPage;
            break;
        case DiffCoordinator::Phase::ready:
            // The missing result is tested first, so the presentation is read only once there is
            // one. A finished comparison whose presentation has no rows also lands on the empty
            // page, in either mode.
            if (!coordinator_->result() || state_->presentation()->rows.empty()) page = emptyPage;
            else page = state_->mode() == DiffWindowState::Mode::tree ? treePage : listPage;
            break;
    }
    pages_->setCurrentIndex(page);
}

void SnapshotDiffView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    overlay_->setGeometry(pages_->geometry());
}

// A missing key and a key that fromKey rejects both end at the same placeholder. The widget is
// returned without a parent, so the caller has to take ownership.
QWidget* makeSnapshotDiffHost(const std::optional<std::string>& key, ComparisonServices& services) {
    if (key) {
        if (auto request = DiffRequest::fromKey(*key); request.ok())
            return new SnapshotDiffView(request.value(), services);
    }
    auto* host = new DiffUnavailableView("No comparison selected", "rectangle.split.2x1",
                                         "Choose two snapshots in the main window and click Compare.");
    host->setMinimumSize(900, 600);
    return host;
}

}  // namespace tr::app
