// Sleep and wake of the machine, reported on the GUI thread.
#pragma once

#include <functional>

namespace tr::app {

class PowerEvents {
public:
    virtual ~PowerEvents() = default;
    // `handler(true)` before the machine sleeps, `handler(false)` after it
    // woke. Without a power manager it is never called.
    virtual void subscribe(std::function<void(bool sleeping)> handler) = 0;
};

}  // namespace tr::app
