#include "app/ui/shell/ActivityWindow.hpp"

#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/core/shell/ActivityStore.hpp"

namespace tr::app {
namespace {

QString kindText(HelperEvent::Kind k) {
    switch (k) {
    case HelperEvent::Kind::createSnapshot: return "Snapshot created";
    case HelperEvent::Kind::deleteSnapshot: return "Snapshot deleted";
    case HelperEvent::Kind::mountSnapshot: return "Snapshot mounted";
    case HelperEvent::Kind::unmountSnapshot: return "Snapshot unmounted";
    case HelperEvent::Kind::diffSnapshots: return "Snapshots compared";
    case HelperEvent::Kind::indexSnapshot: return "Snapshot indexed";
    case HelperEvent::Kind::setProtection: return "Protection changed";
    case HelperEvent::Kind::setTag: return "Tag changed";
    case HelperEvent::Kind::restoreFile: return "File restored";
    case HelperEvent::Kind::monitorAlarm: return "Mass change";
    }
    return {};
}

}  // namespace

ActivityPanel::ActivityPanel(ActivityStore& store, QWidget* parent) : QWidget(parent), store_(store) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    table_ = new QTableWidget(0, 5, this);
    table_->setObjectName("activityTable");
    table_->setHorizontalHeaderLabels({"Time", "Operation", "Volume", "Snapshot", "Result"});
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table_->horizontalHeader()->setSectionResizeMode(3, QHeaderView::Stretch);
    table_->verticalHeader()->hide();
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    empty_ = new QLabel("No activity yet.", this);
    empty_->setAlignment(Qt::AlignCenter);
    layout->addWidget(table_);
    layout->addWidget(empty_);
    connect(&store_, &ActivityStore::changed, this, &ActivityPanel::reload);
    reload();
}

void ActivityPanel::reload() {
    // Read off the GUI thread by the store's last pass.
    auto events = store_.recent();
    if (events.size() > size_t(kRows)) events.resize(size_t(kRows));
    table_->setRowCount(static_cast<int>(events.size()));
    for (int row = 0; row < static_cast<int>(events.size()); ++row) {
        const auto& e = events[static_cast<size_t>(row)];
        const auto when = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(e.timestamp.sinceReferenceDate + 978307200));
        const QString result = e.succeeded ? "Succeeded" : "Failed: " + QString::fromStdString(e.errorMessage.value_or(""));
        const QStringList cells = {when.toString("yyyy-MM-dd HH:mm:ss"), kindText(e.kind),
                                   QString::fromStdString(e.volumeName.empty() ? e.volumeUUID : e.volumeName),
                                   QString::fromStdString(e.snapshotName.value_or("")), result};
        for (int col = 0; col < cells.size(); ++col) table_->setItem(row, col, new QTableWidgetItem(cells[col]));
    }
    table_->setVisible(!events.empty());
    empty_->setVisible(events.empty());
}

ActivityWindow::ActivityWindow(ActivityStore& store, QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName("activity");
    setWindowTitle("Activity");
    auto* layout = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout;
    auto* refresh = new QPushButton("Refresh", this);
    bar->addStretch();
    bar->addWidget(refresh);
    layout->addLayout(bar);
    panel_ = new ActivityPanel(store, this);
    layout->addWidget(panel_);
    connect(refresh, &QPushButton::clicked, this, [&store] { store.ingestNow(true); });
    resize(860, 420);
}

}  // namespace tr::app
