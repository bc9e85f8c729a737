/*
 * Builds a small fixed-size window with icon, name, version and help link stacked in one centred
 * column. The constructor does all the work, and the labels belong to the window by Qt parenting.
 * applicationIcon supplies the picture, from the desktop's icon theme first and otherwise from PNG
 * files on disk; the directory given to the constructor matters only in that second case.
 */
#include "app/ui/shell/AboutWindow.hpp"

#include <QIcon>
#include <QLabel>
#include <QVBoxLayout>

#include <QFileInfo>

#include "app/ui/shell/AppMenus.hpp"
#include "shared/core/BuildInfo.hpp"
#include "shared/core/Paths.hpp"

namespace tr::app {

QIcon applicationIcon(const std::string& iconsDirectory) {
    QIcon themed = QIcon::fromTheme("com.brambleoak.tessarune");
    if (!themed.isNull()) return themed;
    const QString dir = QString::fromStdString(iconsDirectory.empty() ? paths::installPrefix() + "/share/icons"
                                                                      : iconsDirectory);
    QIcon own;
    // Only sizes whose file exists are added: 48 looks under hicolor/48x48/apps. With none found
    // the icon returned is null and the About window's icon label stays blank.
    for (int size : {32, 48, 128, 256}) {
        const QString file = QString("%1/hicolor/%2x%2/apps/com.brambleoak.tessarune.png").arg(dir).arg(size);
        if (QFileInfo(file).isFile()) own.addFile(file, QSize(size, size));
    }
    return own;
}

AboutWindow::AboutWindow(QWidget* parent, const std::string& iconsDirectory) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 24, 32, 24);
    layout->setSpacing(8);
    auto* icon = new QLabel(this);
    icon->setObjectName("aboutIcon");
    icon->setPixmap(applicationIcon(iconsDirectory).pixmap(96, 96));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    auto* name = new QLabel("Tessarune", this);
    QFont big = name->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.6);
    name->setFont(big);
    name->setAlignment(Qt::AlignCenter);
    layout->addWidget(name);
    auto* version = new QLabel(QString("Version %1 (%2)").arg(build::kVersion, build::kBuildNumber), this);
    version->setObjectName("aboutVersion");
    version->setAlignment(Qt::AlignCenter);
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(version);
    auto* link = new QLabel(QString("<a href=\"%1\">Tessarune Help</a>").arg(kDocumentationURL), this);
    link->setObjectName("aboutHelpLink");
    link->setTextFormat(Qt::RichText);
    link->setOpenExternalLinks(true);
    link->setAlignment(Qt::AlignCenter);
    layout->addWidget(link);
    // Measured after the last label is added. Only the width has a floor: a hint of 280 by 300
    // becomes 340 by 300.
    setFixedSize(sizeHint().expandedTo(QSize(340, 0)));
}

}  // namespace tr::app
