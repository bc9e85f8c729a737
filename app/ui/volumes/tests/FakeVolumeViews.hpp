// The volume views' context over the scripted host and helper, on a fake
// clock: what every widget test, screenshot and benchmark of those views
// builds first.
#pragma once

#include <QApplication>
#include <QLocale>

#include <cstdlib>
#include <ctime>

#include "app/core/controller/HelperTrackers.hpp"
#include "app/core/volumes/ScheduleStore.hpp"
#include "app/core/volumes/tests/VolumeFakes.hpp"
#include "app/platform/ReclaimableSpace.hpp"
#include "app/ui/widgets/SharedViews.hpp"
#include "app/ui/volumes/tests/FakeVolumeHost.hpp"
#include "shared/runtime/FakeClock.hpp"

namespace tr::app::testing {

// One QApplication for the program, offscreen, in UTC and US English.
inline QApplication& offscreenApplication(const char* program) {
    static int argc = 1;
    static char* argv[] = {const_cast<char*>(program), nullptr};
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("TZ", "UTC");
        ::tzset();
        // Another suite of the program may have made it already.
        auto* a = qobject_cast<QApplication*>(QCoreApplication::instance());
        if (!a) a = new QApplication(argc, argv);
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        return a;
    }();
    return *app;
}

struct FakeVolumeViews {
    FakeVolumeHost host;
    FakeVolumeEndpoint helper;
    ScheduleStore schedules{helper};
    runtime::FakeClock clock;
    InlineOffloader offloader;
    LinuxReclaimableSpace reclaimable;
    FreeSpaceTracker freeSpace;
    IndexProgressTracker indexProgress;
    VolumeViewsContext context{host, helper, schedules, clock, offloader, reclaimable, freeSpace, indexProgress};

    // The one volume shown.
    void show(const volumes::APFSVolume& v) {
        host.volumes_ = {v};
        host.selected_ = v;
    }
};

}  // namespace tr::app::testing
