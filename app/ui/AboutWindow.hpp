// The About window: name, version and build, and the documentation page
// the Help menu opens.
#pragma once

#include <QWidget>

namespace tr::app {

class AboutWindow : public QWidget {
    Q_OBJECT
public:
    explicit AboutWindow(QWidget* parent = nullptr);
};

}  // namespace tr::app
