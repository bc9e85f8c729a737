// What the widget test programs share: one QApplication, what a tooltip
// shows, and a place for the screenshots they keep.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QString>
#include <QTextDocument>

#include <cstdlib>
#include <string>

namespace tr::app {

// The program's QApplication, made on first use.
inline QApplication& guiApplication() {
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) return *app;
    static int argc = 1;
    static char name[] = "tr_app_gui_tests";
    static char* argv[] = {name, nullptr};
    static auto* app = new QApplication(argc, argv);
    return *app;
}

// The same on the offscreen platform, for widget tests without a display.
inline QApplication& offscreenApplication() {
    if (!QCoreApplication::instance()) qputenv("QT_QPA_PLATFORM", "offscreen");
    return guiApplication();
}

// What a tooltip shows: Qt reads it as markup when it looks like some.
inline QString shownTooltip(const QString& tip) {
    if (!Qt::mightBeRichText(tip)) return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

// <build>/test-artifacts/app/<name>, its folder made.
inline std::string artifactPath(const std::string& name) {
    const std::string dir = std::string(std::getenv("TESSARUNE_BUILD_DIR")) + "/test-artifacts/app";
    QDir().mkpath(QString::fromStdString(dir));
    return dir + "/" + name;
}

}  // namespace tr::app
