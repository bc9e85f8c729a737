// Ctrl+Alt+Y grabbed on the X server's root windows through Qt's own
// connection. A press opens the search link in this process one turn later
// (a desktop opener would start a second process only to hand it back).
// Wayland gives no global keys: there, and under XWayland, where a grab sees
// keys only while one of our windows has focus, nothing is installed and the
// note tells how to bind the link in the desktop's own keyboard settings.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/platform/TemporalHotKey.hpp"

namespace tr::app {

class X11TemporalHotKey final : public TemporalHotKey {
public:
    struct Session {
        std::string platformName;  // QGuiApplication::platformName()
        std::string sessionType;   // XDG_SESSION_TYPE
        static Session current();
    };

    // `pressed` runs on the GUI thread one turn after each press.
    explicit X11TemporalHotKey(std::function<void()> pressed, Session session = Session::current());
    ~X11TemporalHotKey() override;

    std::string note() const override;

    // Called by the process's one event filter.
    bool matches(std::uint8_t keycode, std::uint16_t state) const;
    void firePressed();

    static bool isWayland(const Session& session);
    static std::string waylandNote();

protected:
    bool install() override;
    void remove() override;

private:
    struct Grab {
        std::uint32_t root;
        std::uint8_t keycode;
        std::uint16_t modifiers;
    };
    std::function<void()> pressed_;
    Session session_;
    std::vector<Grab> grabs_;
    std::vector<std::uint8_t> keycodes_;
    std::string failure_;
};

}  // namespace tr::app
