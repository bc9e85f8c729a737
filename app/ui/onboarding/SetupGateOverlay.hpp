// The full-window cover of the main window's content while the set-up is
// not ready: icon, title, explanation and the actions that move the user
// forward. It only calls its actions; the owner decides what they do.
#pragma once

#include <QWidget>

#include "app/core/controller/SetupReadiness.hpp"

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace tr::app {

class SetupGateOverlay : public QWidget {
    Q_OBJECT
public:
    // Covers `host` and follows its size.
    explicit SetupGateOverlay(QWidget* host);

    void setReadiness(const SetupReadiness& readiness);
    const SetupReadiness& readiness() const { return readiness_; }
    bool copied() const { return copied_; }

signals:
    void openLoginItems();
    void openFullDiskAccess();
    void retry();
    void dismissAdvisory();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuildActions();
    void copyDetails();
    void setCopied(bool v);

    SetupReadiness readiness_ = SetupReadiness::ready();
    bool copied_ = false;
    QLabel* icon_;
    QProgressBar* spinner_;
    QLabel* title_;
    QLabel* detail_;
    QWidget* actions_;
    QVBoxLayout* actionsLayout_;
    QPushButton* copyButton_ = nullptr;
};

}  // namespace tr::app
