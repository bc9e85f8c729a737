// What the version timeline shows of a restore: the job card with its row,
// and the confirmation before a version replaces the live item.
#pragma once

#include <QFrame>
#include <QWidget>

#include <functional>

#include "app/core/versions/VersionRestore.hpp"

class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;

namespace tr::app {

// One job: indicator, phase, Cancel while it runs, and the progress line.
class RestoreJobRow : public QWidget {
    Q_OBJECT
public:
    explicit RestoreJobRow(QWidget* parent = nullptr);
    void setStatus(const RestoreJobStatus& status);

    QString phaseText() const;
    QString progressText() const;  // empty once the job ended
    bool cancelOffered() const;

signals:
    // The user asked to stop the job; the row itself does not change.
    void cancelRequested(const QString& jobID);

private:
    QString jobID_;
    QProgressBar* spinner_;
    QLabel* mark_;
    QLabel* phase_;
    QPushButton* cancel_;
    QLabel* progress_;
};

// The tinted card at the top of the timeline that holds the job row.
class RestoreJobCard : public QFrame {
    Q_OBJECT
public:
    explicit RestoreJobCard(QWidget* parent = nullptr);
    RestoreJobRow& row() { return *row_; }

private:
    RestoreJobRow* row_;
};

// Opens the replace confirmation, window-modal, and returns at once.
// `chosen` gets the button pressed, or cancel however else the box closed;
// the box deletes itself afterwards.
QMessageBox* openReplaceConfirmation(QWidget* parent, const QString& dateRange,
                                     std::function<void(ReplaceChoice)> chosen);

}  // namespace tr::app
