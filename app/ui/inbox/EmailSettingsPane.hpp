// The e-mail section of the settings window's "notifications" pane: thin
// controls over the EmailSettingsModel. Showing the pane loads the helper's
// settings and starts the status refresh; hiding it stops the refresh.
#pragma once

#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;

namespace tr::app {

class EmailSettingsModel;

class EmailSettingsPane : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kStoredPasswordPrompt = "Stored. Type to replace.";

    explicit EmailSettingsPane(EmailSettingsModel& model, QWidget* parent = nullptr);

    QCheckBox* enabledBox() const { return enabled_; }
    QComboBox* scopeBox() const { return scope_; }
    QPlainTextEdit* recipientsEdit() const { return recipients_; }
    QLineEdit* hostEdit() const { return host_; }
    QSpinBox* portBox() const { return port_; }
    QComboBox* securityBox() const { return security_; }
    QLineEdit* usernameEdit() const { return username_; }
    QLineEdit* fromEdit() const { return from_; }
    QLineEdit* passwordEdit() const { return password_; }
    QPushButton* clearButton() const { return clear_; }
    QLabel* deliveryLabel() const { return delivery_; }
    QLabel* loadErrorLabel() const { return loadError_; }
    QPushButton* retryButton() const { return retry_; }
    QLabel* saveErrorLabel() const { return saveError_; }
    QProgressBar* busyIndicator() const { return busy_; }
    QPushButton* testButton() const { return test_; }
    QLabel* testResultLabel() const { return testResult_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void showConfiguration();
    void showStatus();

    EmailSettingsModel& model_;
    bool showing_ = false;  // set while the model's values go into the controls
    QCheckBox* enabled_;
    QComboBox* scope_;
    QPlainTextEdit* recipients_;
    QLineEdit* host_;
    QSpinBox* port_;
    QComboBox* security_;
    QLineEdit* username_;
    QLineEdit* from_;
    QLineEdit* password_;
    QPushButton* clear_;
    QLabel* delivery_;
    QLabel* loadError_;
    QPushButton* retry_;
    QLabel* saveError_;
    QProgressBar* busy_;
    QPushButton* test_;
    QLabel* testResult_;
};

}  // namespace tr::app
