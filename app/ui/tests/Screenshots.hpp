// Screenshots that widget tests keep under Xvfb, in <build>/test-artifacts/app.
#pragma once

#include <QApplication>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <string>

#include "app/ui/tests/GuiTestSupport.hpp"

namespace tr::app {

// Shows the widget, waits until it is on screen and saves it as `name`.
inline void shoot(QWidget& w, const std::string& name) {
    w.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&w));
    QApplication::processEvents();
    EXPECT_TRUE(w.grab().save(QString::fromStdString(artifactPath(name))));
}

}  // namespace tr::app
