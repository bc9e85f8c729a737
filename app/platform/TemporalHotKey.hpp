// The global Temporal Search key, Ctrl+Alt+Y. One holder per process;
// registering twice installs nothing twice. `install()` reports whether the
// key now works: a failed attempt leaves the key unregistered, so the next
// `setRegistered(true)` tries again instead of trusting a grab that never
// happened. This base records the wish only (tests, displays without keys).
#pragma once

#include <string>

namespace tr::app {

class TemporalHotKey {
public:
    virtual ~TemporalHotKey() = default;

    void setRegistered(bool on) {
        wanted_ = on;
        if (on == registered_) return;
        if (on) {
            ++handlerInstalls_;
            registered_ = install();
        } else {
            remove();
            registered_ = false;
        }
    }
    bool isRegistered() const { return registered_; }
    bool isWanted() const { return wanted_; }
    int handlerInstalls() const { return handlerInstalls_; }
    // Why the key does nothing although it is wanted; empty while it works.
    virtual std::string note() const { return {}; }

protected:
    virtual bool install() { return true; }
    virtual void remove() {}

private:
    bool registered_ = false;
    bool wanted_ = false;
    int handlerInstalls_ = 0;
};

}  // namespace tr::app
