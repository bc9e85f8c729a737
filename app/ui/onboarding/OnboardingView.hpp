// The setup assistant's content, 660 × 660, for the main window's onboarding
// sheet: a heading, the step capsules, the current page and the navigation
// bar. Everything it shows follows the model; its buttons call the model.
#pragma once

#include <QWidget>

#include <functional>
#include <map>
#include <optional>

#include "app/core/onboarding/OnboardingModel.hpp"

class QLabel;
class QProgressBar;
class QPushButton;
class QCheckBox;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace tr::runtime {
class Clock;
}

namespace tr::app {

class AppController;
class ExtensionRegistry;
class LoginItemManager;
class Offloader;
class ScheduleStore;
class StepCapsules;
class VolumeEndpoint;
class SettingsIllustration;

class OnboardingView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSide = 660;

    explicit OnboardingView(OnboardingModel& model, QWidget* parent = nullptr);
    ~OnboardingView() override;

    OnboardingModel& model() const { return model_; }

    // Parts a test reads or presses.
    QLabel* titleLabel() const { return title_; }
    QLabel* subtitleLabel() const { return subtitle_; }
    StepCapsules* capsules() const { return capsules_; }
    QStackedWidget* stack() const { return stack_; }
    QWidget* pageWidget(OnboardingPageKind kind) const { return pages_.at(kind); }
    QPushButton* closeButton() const { return close_; }
    QPushButton* backButton() const { return back_; }
    QPushButton* nextButton() const { return next_; }
    QPushButton* doneButton() const { return done_; }
    QProgressBar* applyingIndicator() const { return applying_; }
    struct HelperCardParts {
        SettingsIllustration* illustration;
        QWidget* steps;
        QPushButton* registerButton;
        QPushButton* openLoginItems;
        QWidget* activity;
        QLabel* activityText;
        QLabel* statusIcon;
        QLabel* status;
        QCheckBox* loginSwitch;
        QLabel* loginError;
        QLabel* registerError;
    };
    const HelperCardParts& helperCard() const { return helper_; }
    struct AccessCardParts {
        SettingsIllustration* illustration;
        QWidget* steps;
        QPushButton* open;
        QPushButton* recheck;
        QLabel* granted;
        QLabel* grantedIcon;
        QWidget* waiting;
    };
    const AccessCardParts& accessCard() const { return access_; }
    QLabel* extensionStateLabel() const { return extensionState_; }
    QWidget* volumeList() const { return volumeList_; }

    // A failure text cut to `lines` lines of `width` pixels, the last one
    // ending in an ellipsis when cut.
    static QString cutToLines(const QString& text, const QFont& font, int width, int lines);

protected:
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;

private:
    QWidget* buildWelcome();
    QWidget* buildHelperCard();
    QWidget* buildAccessCard();
    QWidget* buildExtensionCard();
    QWidget* buildFeatures();
    void refresh();
    void refreshHelperCard();
    void refreshAccessCard();
    void refreshExtensionCard();
    void rebuildVolumeRows();
    void pageDidChange();
    void leavePage(OnboardingPageKind kind);
    void enterPage(OnboardingPageKind kind);

    OnboardingModel& model_;
    QLabel* icon_;
    QLabel* title_;
    QLabel* subtitle_;
    StepCapsules* capsules_;
    QScrollArea* scroll_;
    QStackedWidget* stack_;
    std::map<OnboardingPageKind, QWidget*> pages_;
    QPushButton* close_;
    QPushButton* back_;
    QPushButton* next_;
    QPushButton* done_;
    QProgressBar* applying_;
    HelperCardParts helper_{};
    AccessCardParts access_{};
    QLabel* extensionState_ = nullptr;
    QLabel* extensionIcon_ = nullptr;
    QWidget* volumeList_ = nullptr;
    QWidget* noVolumes_ = nullptr;
    QLabel* schedulesUnreadable_ = nullptr;
    QVBoxLayout* volumeRows_ = nullptr;
    std::optional<QString> builtRows_;
    std::optional<OnboardingPageKind> shownPage_;
    bool visible_ = false;
};

// What the application's assistant is made from.
struct OnboardingContext {
    AppController& controller;
    LoginItemManager& loginItem;
    ScheduleStore& schedules;
    VolumeEndpoint& helper;
    ExtensionRegistry& extensions;
    runtime::Clock& clock;
    Offloader& probes;
    std::function<void()> openLoginItems;
    std::function<void()> askNotificationPermission;
};

// A new assistant in `parent` (the sheet) that owns its model, so each
// showing of the sheet starts afresh at the first page with no choices.
OnboardingView* makeOnboardingView(const OnboardingContext& context, QWidget* parent);

}  // namespace tr::app
