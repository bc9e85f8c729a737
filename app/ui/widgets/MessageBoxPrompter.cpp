#include "app/ui/widgets/MessageBoxPrompter.hpp"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "app/ui/widgets/PlainMessageBox.hpp"

namespace tr::app {

int MessageBoxPrompter::runModal(Style style, const std::string& message, const std::string& informative,
                                 const std::vector<std::string>& buttons) {
    const auto icon = style == Style::critical  ? QMessageBox::Critical
                      : style == Style::warning ? QMessageBox::Warning
                                                : QMessageBox::Information;
    QMessageBox box(icon, "Tessarune", QString::fromStdString(message));
    box.setTextFormat(Qt::PlainText);
    // The text names a path; it is shown as it is, never as markup.
    setPlainInformativeText(box, QString::fromStdString(informative));
    std::vector<QAbstractButton*> made;
    for (size_t i = 0; i < buttons.size(); ++i) {
        auto* b = box.addButton(QString::fromStdString(buttons[i]), QMessageBox::AcceptRole);
        if (i == 0) box.setDefaultButton(b);
        made.push_back(b);
    }
    // The guard runs before any window exists and must be answered first.
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
    for (size_t i = 0; i < made.size(); ++i)
        if (box.clickedButton() == made[i]) return int(i);
    return -1;
}

}  // namespace tr::app
