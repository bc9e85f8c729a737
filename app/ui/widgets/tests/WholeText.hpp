// Whether a label shows its whole text: inside every widget up to the
// window, and as wide and as tall as its text laid out at its width.
#pragma once

#include <QLabel>

#include <gtest/gtest.h>

namespace tr::app::testing {

inline ::testing::AssertionResult showsWholeText(const QLabel* label, const QWidget* window) {
    if (!label->isVisibleTo(window)) return ::testing::AssertionFailure() << "hidden";
    for (const QWidget* p = label->parentWidget(); p; p = p->parentWidget()) {
        const QRect inside(label->mapTo(p, QPoint(0, 0)), label->size());
        if (!p->rect().contains(inside))
            return ::testing::AssertionFailure() << "cut by " << p->metaObject()->className() << " at "
                                                 << p->width() << "x" << p->height();
        if (p == window) break;
    }
    const QRect room = label->contentsRect();
    const int flags = int(label->alignment()) | (label->wordWrap() ? int(Qt::TextWordWrap) : 0);
    const QRect needed = label->fontMetrics().boundingRect(QRect(0, 0, room.width(), 1 << 20), flags, label->text());
    if (needed.width() > room.width() || needed.height() > room.height())
        return ::testing::AssertionFailure() << "needs " << needed.width() << "x" << needed.height() << ", has "
                                             << room.width() << "x" << room.height() << ": "
                                             << label->text().toStdString();
    return ::testing::AssertionSuccess();
}

}  // namespace tr::app::testing
