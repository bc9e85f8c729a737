// The helper's operations as the activity store keeps them: a panel with
// the newest 50 records, and the "activity" window that holds it.
#pragma once

#include <QWidget>

class QTableWidget;
class QLabel;

namespace tr::app {

class ActivityStore;

class ActivityPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRows = 50;
    explicit ActivityPanel(ActivityStore& store, QWidget* parent = nullptr);
    void reload();
    QTableWidget* table() const { return table_; }

private:
    ActivityStore& store_;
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
