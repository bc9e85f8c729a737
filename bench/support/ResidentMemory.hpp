// Resident memory of this process as the benchmarks report it.
#pragma once

#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace tr::bench {

inline double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The high-water mark of resident memory since the last reset.
inline double peakMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;  // kB
    return 0;
}

inline void resetPeak() {
    malloc_trim(0);  // give back what earlier steps left behind
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace tr::bench
