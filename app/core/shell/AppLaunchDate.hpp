// The instant the application started: fixed by its first read, which
// main() makes before anything else, so later readers measure from launch.
#pragma once

#include <chrono>

namespace tr::app {

std::chrono::system_clock::time_point appLaunchDate();
// Seconds from the launch instant to now.
double secondsSinceLaunch();

}  // namespace tr::app
