// The About window: the application's icon, name, version and build, and
// the documentation page the Help menu opens.
#pragma once

#include <QIcon>
#include <QWidget>

#include <string>

namespace tr::app {

// The icon theme's application icon when the set-up linked it, else the
// installation's own copies under `iconsDirectory` (empty: the
// installation's share/icons), so the icon shows without the set-up too.
QIcon applicationIcon(const std::string& iconsDirectory = {});

class AboutWindow : public QWidget {
    Q_OBJECT
public:
    explicit AboutWindow(QWidget* parent = nullptr, const std::string& iconsDirectory = {});
};

}  // namespace tr::app
