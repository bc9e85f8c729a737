// The thin sunken line that separates groups in a panel.
#pragma once

#include <QFrame>
#include <QWidget>

namespace tr::app {

inline QFrame* horizontalDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

}  // namespace tr::app
