#pragma once
// What the application probes share: waiting on the event loop, a volume
// listing cut to the fixture's device, and platform services that do nothing.

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/platform/FileManager.hpp"
#include "app/platform/SettingsBroadcaster.hpp"
#include "shared/volumes/VolumeService.hpp"

namespace tr::app::probe {

inline bool runUntil(const std::function<bool()>& done, int ms = 30000) {
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(ms);
    while (!done() && deadline.isActive()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return done();
}

// A failed step prints "failed=<what>" and makes the exit status 1.
struct Checks {
    int rc = 0;
    bool operator()(bool ok, const char* what) {
        if (!ok) {
            std::printf("failed=%s\n", what);
            rc = 1;
        }
        return ok;
    }
};

inline void settle() {
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// The mount table cut to the fixture's device, rewritten before each scan.
class CutMountTable {
public:
    CutMountTable(std::string device, std::string path, std::string diskutil)
        : device_(std::move(device)), path_(std::move(path)), service_(diskutil, nullptr, path_) {}
    std::vector<volumes::APFSVolume> list(bool detailed, bool force) {
        std::ifstream in("/proc/self/mountinfo");
        std::ostringstream out;
        for (std::string line; std::getline(in, line);)
            if (line.find(" /dev/" + device_ + " ") != std::string::npos) out << line << "\n";
        std::ofstream(path_) << out.str();
        return service_.listVolumes(detailed, force);
    }

private:
    std::string device_, path_;
    volumes::VolumeService service_;
};

class NoFileManager final : public FileManager {
public:
    bool showFolder(const std::string&) override { return false; }
    bool showItem(const std::string&) override { return false; }
};

class NoBroadcast final : public SettingsBroadcaster {
public:
    void settingsChanged() override {}
};

}  // namespace tr::app::probe
