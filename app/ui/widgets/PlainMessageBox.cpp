/*
 * The text is set first, because that call creates the label whose format is then made plain.
 */
#include "app/ui/widgets/PlainMessageBox.hpp"

#include <QLabel>
#include <QMessageBox>

namespace tr::app {

void setPlainInformativeText(QMessageBox& box, const QString& text) {
    box.setInformativeText(text);
    if (auto* label = box.findChild<QLabel*>("qt_msgbox_informativelabel")) label->setTextFormat(Qt::PlainText);
}

}  // namespace tr::app
