// A message box's informative text, shown as typed. QMessageBox's text
// format reaches only its main text; the informative label stays
// Qt::AutoText, so a name or a helper sentence that starts with a tag would
// be read as markup.
#pragma once

#include <QString>

class QMessageBox;

namespace tr::app {

void setPlainInformativeText(QMessageBox& box, const QString& text);

}  // namespace tr::app
