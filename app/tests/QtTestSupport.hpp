// A QCoreApplication for GoogleTest cases, and a way to run what the GUI
// thread has queued.
#pragma once

#include <QCoreApplication>

namespace tr::app::testing {

inline QCoreApplication& ensureApplication() {
    static int argc = 1;
    static char name[] = "tessarune-app-tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    return *QCoreApplication::instance();
}

// Runs queued GUI work, including work queued by that work.
inline void pump() {
    for (int i = 0; i < 50; ++i) QCoreApplication::sendPostedEvents();
}

}  // namespace tr::app::testing
