// The main window ("tessarune.main"): the content over the controller, its
// toolbar, a 1200 × 640 minimum, and the controller's start-up each time the
// window appears (the controller runs it once per process).
#pragma once

#include <QMainWindow>

#include "app/ui/ContentView.hpp"

namespace tr::app {

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(ContentServices services, QWidget* parent = nullptr);

    ContentView* content() const { return content_; }

signals:
    void activityRequested();

protected:
    void showEvent(QShowEvent* event) override;

private:
    AppController& controller_;
    ContentView* content_;
};

}  // namespace tr::app
