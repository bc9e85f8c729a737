/*
 * Builds the question box, opens it without blocking and hands the user's choice to the callback
 * once the box has finished.
 */
#include "app/ui/extension/FinderSnapshotQuestion.hpp"

#include <QMessageBox>
#include <QPushButton>

#include "app/core/extension/FinderSnapshotRequests.hpp"

namespace tr::app {

QMessageBox* askToAllowSnapshot(QWidget* parent, std::function<void(bool)> answer) {
    auto* box = new QMessageBox(QMessageBox::Question, "Tessarune", kAllowSnapshotQuestion, QMessageBox::NoButton,
                                parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    auto* allow = box->addButton("Allow Once", QMessageBox::AcceptRole);
    box->addButton("Cancel", QMessageBox::RejectRole);
    box->setDefaultButton(allow);
    // Only a press of `allow` compares equal; Escape or closing the box gives another button or
    // none, so it answers false.
    QObject::connect(box, &QMessageBox::finished, box,
                     [box, allow, answer = std::move(answer)](int) { answer(box->clickedButton() == allow); });
    box->open();
    return box;
}

}  // namespace tr::app
