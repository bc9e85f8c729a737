// The main window ("tessarune.main"): the content over the controller, its
// toolbar, a 1200 × 640 minimum, and the controller's start-up each time the
// window appears (the controller runs it once per process). Its two sheets
// follow the controller's flags: the licence sheet (`showEULASheet`) and the
// onboarding sheet (`showOnboarding`); closing a sheet clears its flag, and
// a flag set while the window is closed shows its sheet when it opens again.
#pragma once

#include <QMainWindow>
#include <QPointer>

#include <functional>

#include "app/ui/shell/ContentView.hpp"

class QDialog;

namespace tr::app {

struct RootServices {
    // The onboarding sheet's content; empty: an empty placeholder.
    std::function<QWidget*(AppController& controller, QWidget* parent)> onboardingView;
    // The licence sheet's content; empty: EULAView.
    std::function<QWidget*(AppController& controller, QWidget* parent)> eulaView;
    // The toolbar's notification bell; empty: none.
    std::function<QWidget*(QWidget* parent)> notificationBell;
};

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(ContentServices services, RootServices root = {}, QWidget* parent = nullptr);

    ContentView* content() const { return content_; }
    // The sheets while they are up, else none.
    QDialog* onboardingSheet() const;
    QDialog* eulaSheet() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void syncSheets();
    void dropSheet(QPointer<QDialog>& sheet);

    AppController& controller_;
    RootServices root_;
    ContentView* content_;
    QPointer<QDialog> onboarding_;
    QPointer<QDialog> eula_;
};

}  // namespace tr::app
