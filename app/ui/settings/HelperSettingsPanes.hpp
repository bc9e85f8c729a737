// The settings window's panes for the helper's machine-wide settings: plain
// controls over the controller's mirrors and setters. "snapshots" holds the
// file-manager badges, snapshot sizes, automatic deletion and the safety
// snapshots' retention; "indexing" the indexing mode, indexing on battery
// and the two exclusion lists. A setter's refusal (a user who is no
// administrator) shows under the controls, which return to the helper's
// values.
#pragma once

#include <QWidget>

#include <functional>

#include "shared/core/Result.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QVBoxLayout;

namespace tr::app {

class AppController;

// A switch with its explanation under it, as every settings pane shows one.
QCheckBox* settingsSwitch(const QString& title, const QString& note, QVBoxLayout* layout, QWidget* parent);
// An explanation line in the secondary colour.
QLabel* settingsNote(const QString& text, QWidget* parent);

// The refusal line and the read of the helper's settings both panes share.
class HelperSettingsPane : public QWidget {
    Q_OBJECT
public:
    QLabel* errorLabel() const { return error_; }

protected:
    HelperSettingsPane(AppController& controller, QWidget* parent);
    // Puts the mirrors into the controls; the controls wait for a first read.
    virtual void showSettings() = 0;
    // What a setter's answer does: a refusal shows, success clears it.
    std::function<void(Status)> answer();
    void finishLayout();

    AppController& controller_;
    QLabel* error_;
    bool showing_ = false;  // set while the mirrors go into the controls

private:
    void followController();
};

class SnapshotSettingsPane final : public HelperSettingsPane {
    Q_OBJECT
public:
    explicit SnapshotSettingsPane(AppController& controller, QWidget* parent = nullptr);

    QCheckBox* badgesSwitch() const { return badges_; }
    QCheckBox* sizesSwitch() const { return sizes_; }
    QCheckBox* automaticDeletionSwitch() const { return deletion_; }
    QSpinBox* retentionHoursBox() const { return retention_; }
    // Which volumes cannot have their snapshots measured (quotas off), and
    // the command that turns quotas on; hidden when there are none.
    QLabel* quotasNote() const { return quotasNote_; }

protected:
    // Quotas may have been turned on by hand since: read them again.
    void showEvent(QShowEvent* event) override;

private:
    void showSettings() override;
    void showQuotas();

    QCheckBox* badges_;
    QCheckBox* sizes_;
    QLabel* quotasNote_;
    QCheckBox* deletion_;
    QSpinBox* retention_;
};

class IndexingSettingsPane final : public HelperSettingsPane {
    Q_OBJECT
public:
    explicit IndexingSettingsPane(AppController& controller, QWidget* parent = nullptr);

    QComboBox* modeBox() const { return mode_; }
    QLabel* modeDetail() const { return modeDetail_; }
    QCheckBox* onBatterySwitch() const { return onBattery_; }
    QPlainTextEdit* pathRulesEdit() const { return pathRules_; }
    QPlainTextEdit* directoryNamesEdit() const { return directoryNames_; }
    QPushButton* saveExclusionsButton() const { return saveExclusions_; }

private:
    void showSettings() override;
    void saveIndexing();

    QComboBox* mode_;
    QLabel* modeDetail_;
    QCheckBox* onBattery_;
    QPlainTextEdit* pathRules_;
    QPlainTextEdit* directoryNames_;
    QPushButton* saveExclusions_;
    bool exclusionsEdited_ = false;  // typed and not saved: the helper's lists wait
};

}  // namespace tr::app
