#include "app/core/comparison/ComparisonClosed.hpp"

namespace tr::app {

ComparisonClosed& ComparisonClosed::shared() {
    static ComparisonClosed* instance = new ComparisonClosed;  // lives as long as the process
    return *instance;
}

}  // namespace tr::app
