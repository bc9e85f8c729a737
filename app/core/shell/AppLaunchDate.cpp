#include "app/core/shell/AppLaunchDate.hpp"

namespace tr::app {

std::chrono::system_clock::time_point appLaunchDate() {
    // A function-local static: set once, thread-safe, never changed.
    static const auto launched = std::chrono::system_clock::now();
    return launched;
}

double secondsSinceLaunch() {
    return std::chrono::duration<double>(std::chrono::system_clock::now() - appLaunchDate()).count();
}

}  // namespace tr::app
