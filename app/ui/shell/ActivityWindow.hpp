// The helper's operations as the activity store keeps them: a panel with
// the newest 50 records, and the "activity" window that holds it.
#pragma once

#include <QStringList>
#include <QWidget>

#include <string>
#include <vector>

#include "shared/events/HelperEvent.hpp"

class QTableWidget;
class QLabel;

namespace tr::app {

class ActivityStore;

class ActivityPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRows = 50;
    static constexpr int kVolumeColumn = 2;
    static constexpr int kSnapshotColumn = 3;
    static constexpr int kResultColumn = 4;
    explicit ActivityPanel(ActivityStore& store, QWidget* parent = nullptr);
    // Brings the table to the store's newest records, touching only the
    // rows that changed.
    void reload();
    QTableWidget* table() const { return table_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct ShownRow {
        std::string id;
        QString volumeTip;
        QStringList cells;
        bool operator==(const ShownRow&) const = default;
    };
    static std::vector<ShownRow> rowsOf(const std::vector<HelperEvent>& events);
    void setCells(int row, const ShownRow& shown);
    // The Snapshot column: its contents' width, at most half the room the
    // first three leave, never under its title's.
    void fitColumns();

    ActivityStore& store_;
    std::vector<ShownRow> shown_;  // what the table holds, row by row
    QTableWidget* table_;
    QLabel* empty_;
};

class ActivityWindow : public QWidget {
    Q_OBJECT
public:
    explicit ActivityWindow(ActivityStore& store, QWidget* parent = nullptr);
    ActivityPanel* panel() const { return panel_; }

private:
    ActivityPanel* panel_;
};

}  // namespace tr::app
