// The main window: for now the helper's live status; the volume views of
// later subsystems take its central area.
#pragma once

#include <QMainWindow>

class QLabel;

namespace tr::app {

class HelperManager;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(HelperManager& helper, QWidget* parent = nullptr);

signals:
    void activityRequested();

private:
    void showHelper();
    HelperManager& helper_;
    QLabel* status_;
};

// Texts shown for the helper's state.
QString installStateText(const HelperManager& helper);
QString connectionText(const HelperManager& helper);

}  // namespace tr::app
