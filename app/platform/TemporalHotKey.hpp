// The global Temporal Search key, Ctrl+Alt+Y. One holder per process;
// registering twice installs nothing twice. The key itself (an X11 grab,
// none on Wayland) comes with Temporal Search; until then registering only
// records the wish, so the settings switch and the start-up have their
// effect as soon as the grab exists.
#pragma once

namespace tr::app {

class TemporalHotKey {
public:
    virtual ~TemporalHotKey() = default;

    void setRegistered(bool on) {
        if (on == registered_) return;
        if (on) {
            ++handlerInstalls_;
            install();
        } else {
            remove();
        }
        registered_ = on;
    }
    bool isRegistered() const { return registered_; }
    int handlerInstalls() const { return handlerInstalls_; }

protected:
    // Failures are not reported: the application then runs without the key.
    virtual void install() {}
    virtual void remove() {}

private:
    bool registered_ = false;
    int handlerInstalls_ = 0;
};

}  // namespace tr::app
