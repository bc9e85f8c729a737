// The volume sheets: the schedule editor, adding a volume to a file system
// and moving a volume's mount point. Each is a window-modal dialog shown
// with open(); closing one never cancels a helper call that runs.
#pragma once

#include <QDialog>

#include <array>
#include <functional>
#include <string>

#include "app/core/volumes/ScheduleDraft.hpp"
#include "app/core/volumes/VolumeSheetsModel.hpp"
#include "shared/rules/SchedulePolicy.hpp"
#include "shared/volumes/APFSVolume.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QSpinBox;

namespace tr::app {

class ScheduleStore;
class VolumeEndpoint;
class VolumeHost;

class ScheduleSettingsSheet : public QDialog {
    Q_OBJECT
public:
    // `initial`: the policy in force as last read from the helper; none when
    // none was read, and the sheet then says so and saves nothing until the
    // store's read answers. It follows the store's policy while open.
    ScheduleSettingsSheet(const volumes::APFSVolume& volume, const std::optional<SchedulePolicy>& initial,
                          ScheduleStore& store, std::function<void(const SchedulePolicy&)> onSave,
                          QWidget* parent = nullptr);
    // What the controls show; the defaults while nothing was read.
    const SchedulePolicy& draft() const;
    // The notice of fields changed both here and in the stored schedule.
    QLabel* changedNotice() const { return changedNotice_; }
    bool saving() const { return saving_; }
    QString lastError() const;
    void save();

    struct CadenceRow {
        QCheckBox* on;
        QLabel* symbol;
        QLabel* keep;
        QSpinBox* stepper;
    };
    const CadenceRow& row(SnapshotCadence c) const { return rows_[c.index()]; }
    QLabel* total() const { return total_; }
    QLineEdit* gigabytes() const { return gigabytes_; }
    QCheckBox* enabledSwitch() const { return enabled_; }
    QCheckBox* pruneCheck() const { return prune_; }
    QPushButton* saveButton() const { return save_; }

private:
    void redraw();
    void commitGigabytes();
    // The store's policy changed: untouched fields follow it.
    void follow();
    SchedulePolicy& edited() { return edits_->draft(); }

    volumes::APFSVolume volume_;
    ScheduleStore& store_;
    std::function<void(const SchedulePolicy&)> onSave_;
    std::optional<ScheduleDraft> edits_;  // none until a policy was read
    bool saving_ = false;
    QScrollArea* form_;
    QLabel* changedNotice_;
    std::array<CadenceRow, 5> rows_{};
    QCheckBox* enabled_;
    QCheckBox* prune_;
    QCheckBox* protect_;
    QLineEdit* gigabytes_;
    QLabel* total_;
    QLabel* inForce_;  // the low-space figure applied when smaller than the one set
    QLabel* error_;
    QPushButton* save_;
};

class AddVolumeSheet : public QDialog {
    Q_OBJECT
public:
    AddVolumeSheet(std::string container, QString containerLabel, VolumeHost& host, VolumeEndpoint& helper,
                   QWidget* parent = nullptr);
    AddVolumeForm form() const;
    bool isCreating() const { return creating_; }
    QString errorText() const;
    void add();

    QLineEdit* nameField() const { return name_; }
    QComboBox* formatPicker() const { return format_; }
    QLineEdit* passphraseField() const { return passphrase_; }
    QLineEdit* verifyField() const { return verify_; }
    QLineEdit* hintField() const { return hint_; }
    QLabel* mismatchLabel() const { return mismatch_; }
    QLineEdit* reserveField() const { return reserve_; }
    QComboBox* reserveUnit() const { return reserveUnit_; }
    QLineEdit* quotaField() const { return quota_; }
    QComboBox* quotaUnit() const { return quotaUnit_; }
    QLineEdit* mountField() const { return mount_; }
    QPushButton* addButton() const { return add_; }

protected:
    void done(int result) override;

private:
    void redraw();

    std::string container_;
    VolumeHost& host_;
    VolumeEndpoint& helper_;
    bool creating_ = false;
    QLineEdit* name_;
    QComboBox* format_;
    QWidget* secret_;
    QLineEdit* passphrase_;
    QLineEdit* verify_;
    QLineEdit* hint_;
    QLabel* mismatch_;
    QLineEdit* reserve_;
    QComboBox* reserveUnit_;
    QLineEdit* quota_;
    QComboBox* quotaUnit_;
    QLineEdit* mount_;
    QLabel* error_;
    QPushButton* add_;
};

class ChangeMountpointSheet : public QDialog {
    Q_OBJECT
public:
    ChangeMountpointSheet(const volumes::APFSVolume& volume, VolumeHost& host, VolumeEndpoint& helper,
                          QWidget* parent = nullptr);
    bool isWorking() const { return working_; }
    QString errorText() const;
    // "Change" sends the field trimmed; "Default" sends none.
    void apply(std::optional<QString> path);

    QLineEdit* pathField() const { return path_; }
    QPushButton* changeButton() const { return change_; }
    QPushButton* defaultButton() const { return default_; }

private:
    void redraw();

    volumes::APFSVolume volume_;
    VolumeHost& host_;
    VolumeEndpoint& helper_;
    bool working_ = false;
    QLineEdit* path_;
    QLabel* error_;
    QPushButton* change_;
    QPushButton* default_;
};

// "Choose…": one folder, as the sheets ask for it.
QString chooseFolder(QWidget* parent);

}  // namespace tr::app
