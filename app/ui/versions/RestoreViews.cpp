/*
 * Shows the state of a restore job and asks before a live item is replaced. RestoreJobRow holds no
 * job, only the id of the last status: setStatus redraws the whole row from what it is given, and
 * Cancel emits that id. RestoreJobCard is a tinted frame around one row. openReplaceConfirmation
 * turns the way its box was closed into a ReplaceChoice.
 */
#include "app/ui/versions/RestoreViews.hpp"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/widgets/SharedViews.hpp"

namespace tr::app {

RestoreJobRow::RestoreJobRow(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* line = new QHBoxLayout;
    spinner_ = new QProgressBar(this);
    spinner_->setRange(0, 0);
    spinner_->setTextVisible(false);
    spinner_->setFixedSize(28, 8);
    mark_ = new QLabel(this);
    phase_ = plainLabel({}, this);
    QFont medium = phase_->font();
    medium.setWeight(QFont::Medium);
    phase_->setFont(medium);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    QFont small = cancel_->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    cancel_->setFont(small);
    line->addWidget(spinner_);
    line->addWidget(mark_);
    line->addWidget(phase_);
    line->addStretch(1);
    line->addWidget(cancel_);
    column->addLayout(line);
    progress_ = captionLabel({}, this);
    QFont digits = progress_->font();
    // Digits of one width keep the counts from shifting as they grow.
    digits.setStyleHint(QFont::Monospace);
    digits.setFamily(QStringLiteral("monospace"));
    progress_->setFont(digits);
    column->addWidget(progress_);
    // jobID_ is read at the click, so the signal names the job of the latest status.
    connect(cancel_, &QPushButton::clicked, this, [this] { emit cancelRequested(jobID_); });
}

void RestoreJobRow::setStatus(const RestoreJobStatus& status) {
    jobID_ = QString::fromStdString(status.jobID);
    // Each part is set both ways, so a row that showed an ended job can show a running one next.
    const bool ended = status.isTerminal();
    spinner_->setVisible(!ended);
    mark_->setVisible(ended);
    if (ended) {
        const bool done = status.phase == RestoreJobStatus::Phase::done;
        // The mark is as high as the phase text beside it.
        const int size = phase_->fontMetrics().height();
        mark_->setPixmap(symbolIcon(done ? "checkmark.circle.fill" : "xmark.circle.fill").pixmap(size, size));
        setTint(mark_, done ? Tint::green : Tint::red);
    }
    phase_->setText(restorePhaseText(status.phase));
    cancel_->setVisible(!ended);
    progress_->setVisible(!ended);
    // Emptied as well as hidden, because progressText() returns the label's text even when it is
    // not shown.
    progress_->setText(ended ? QString() : restoreProgressText(status.filesCopied, status.bytesCopied));
}

QString RestoreJobRow::phaseText() const { return phase_->text(); }
QString RestoreJobRow::progressText() const { return progress_->text(); }
// isHidden() looks at the button's own state, so the answer also holds while the row is not on
// screen.
bool RestoreJobRow::cancelOffered() const { return !cancel_->isHidden(); }

RestoreJobCard::RestoreJobCard(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("restoreJobCard"));
    QColor tint = tintColor(Tint::accent, this);
    tint.setAlphaF(0.08f);
    // The object name keeps the style off the row inside. HexArgb keeps the alpha: 0.08 gives a
    // colour of the form #14rrggbb.
    setStyleSheet(QStringLiteral("#restoreJobCard { background: %1; border-radius: 8px; }")
                      .arg(tint.name(QColor::HexArgb)));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    row_ = new RestoreJobRow(this);
    layout->addWidget(row_);
}

QMessageBox* openReplaceConfirmation(QWidget* parent, const QString& dateRange,
                                     std::function<void(ReplaceChoice)> chosen) {
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setTextFormat(Qt::PlainText);
    box->setText(QString::fromUtf8(kReplaceTitle));
    box->setInformativeText(replaceMessage(dateRange));
    // Qt 6.4 reads the informative text as markup when it looks like some.
    if (auto* info = box->findChild<QLabel*>("qt_msgbox_informativelabel")) info->setTextFormat(Qt::PlainText);
    auto* safe = box->addButton(QString::fromUtf8(kTakeSafetySnapshotAndReplace), QMessageBox::AcceptRole);
    auto* bare = box->addButton(QString::fromUtf8(kReplaceWithoutSnapshot), QMessageBox::DestructiveRole);
    auto* cancel = box->addButton(QMessageBox::Cancel);
    // Return takes the safety snapshot; Escape cancels.
    box->setDefaultButton(safe);
    box->setEscapeButton(cancel);
    // Whatever is neither of the two replace buttons counts as cancel. `chosen` is called
    // unchecked, so it must hold a function.
    QObject::connect(box, &QMessageBox::finished, box, [box, safe, bare, chosen = std::move(chosen)](int) {
        auto* clicked = box->clickedButton();
        chosen(clicked == safe   ? ReplaceChoice::takeSafetySnapshotAndReplace
               : clicked == bare ? ReplaceChoice::replaceWithoutSnapshot
                                 : ReplaceChoice::cancel);
    });
    box->open();
    return box;
}

}  // namespace tr::app
