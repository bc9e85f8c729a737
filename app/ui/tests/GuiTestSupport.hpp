// What the widget test programs share: one QApplication, what a tooltip
// shows, and a place for the screenshots they keep.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QString>
#include <QTextDocument>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace tr::app {

// A runtime folder of the program's own, removed when it ends. Without one
// Qt and a media preview's sound client make theirs in the temporary folder
// (<tmp>/runtime-<user>, <tmp>/pulse-*) and nothing removes them.
inline void useOwnRuntimeFolder() {
    if (const char* set = std::getenv("XDG_RUNTIME_DIR"); set && *set) return;
    struct Folder {
        std::string path;
        Folder() {
            const char* base = std::getenv("TMPDIR");
            std::string pattern = std::string(base && *base ? base : "/tmp") + "/runtime-XXXXXX";
            if (::mkdtemp(pattern.data())) path = pattern;
        }
        ~Folder() {
            std::error_code ignored;
            if (!path.empty()) std::filesystem::remove_all(path, ignored);
        }
    };
    static Folder folder;
    if (!folder.path.empty()) ::setenv("XDG_RUNTIME_DIR", folder.path.c_str(), 1);
}

// The program's QApplication, made on first use.
inline QApplication& guiApplication() {
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) return *app;
    useOwnRuntimeFolder();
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
