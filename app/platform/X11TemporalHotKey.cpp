/*
 * Grabs Ctrl+Alt+Y on each X11 screen and calls back when it is pressed. install() looks up the
 * keycodes for Y, grabs them with each combination of the ignored locks and then joins the
 * process-wide event filter. The filter asks matches() about a key press, and firePressed() queues
 * the callback. remove() leaves the filter and releases the recorded grabs, also after a partial
 * failure. On Wayland nothing is grabbed, and note() tells the user how to set the shortcut in the
 * desktop instead.
 */
#include "app/platform/X11TemporalHotKey.hpp"

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>
#include <QtGui/qguiapplication_platform.h>

namespace tr::app {
namespace {

constexpr std::uint16_t kWanted = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
// Caps Lock and Num Lock change nothing about the key.
constexpr std::uint16_t kIgnored = XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2;
// The eight modifier bits. The state of an event also holds pointer buttons, which must not keep
// the key from matching.
constexpr std::uint16_t kModifiers = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_LOCK | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 |
                                     XCB_MOD_MASK_2 | XCB_MOD_MASK_3 | XCB_MOD_MASK_4 | XCB_MOD_MASK_5;
// The X11 error BadAccess, the answer to a grab that another client already holds.
constexpr std::uint8_t kBadAccess = 10;

xcb_connection_t* qtConnection() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) return nullptr;
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// One filter for the process, whatever number of keys: Qt runs every filter
// on every event. It returns false, so Qt still takes the event's time as
// the user time that activating our window needs.
class HotKeyFilter final : public QAbstractNativeEventFilter {
public:
    // Made and installed on first use, so the application object must exist by then; it is never
    // deleted.
    static HotKeyFilter& shared() {
        static auto* filter = [] {
            auto* f = new HotKeyFilter;
            QCoreApplication::instance()->installNativeEventFilter(f);
            return f;
        }();
        return *filter;
    }
    void add(X11TemporalHotKey* key) {
        if (std::find(keys_.begin(), keys_.end(), key) == keys_.end()) keys_.push_back(key);
    }
    void drop(X11TemporalHotKey* key) { keys_.erase(std::remove(keys_.begin(), keys_.end(), key), keys_.end()); }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t" || keys_.empty()) return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        // The top bit marks events sent by another client and is not part of the type.
        if ((event->response_type & 0x7f) != XCB_KEY_PRESS) return false;
        auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
        for (auto* key : std::vector<X11TemporalHotKey*>(keys_))
            if (key->matches(press->detail, press->state)) key->firePressed();
        return false;
    }

private:
    std::vector<X11TemporalHotKey*> keys_;
};

}  // namespace

X11TemporalHotKey::Session X11TemporalHotKey::Session::current() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return {QGuiApplication::platformName().toStdString(), type ? type : ""};
}

// A Wayland session counts even when Qt runs on xcb through XWayland: a grab there could succeed
// and still miss keys typed into native Wayland windows.
bool X11TemporalHotKey::isWayland(const Session& session) {
    return session.platformName == "wayland" || session.platformName.rfind("wayland-", 0) == 0 ||
           session.sessionType == "wayland";
}

std::string X11TemporalHotKey::waylandNote() {
    return "On Wayland, add a shortcut in your desktop's keyboard settings that runs: " +
           QCoreApplication::applicationFilePath().toStdString() + " tessarune://search";
}

X11TemporalHotKey::X11TemporalHotKey(std::function<void()> pressed, Session session)
    : pressed_(std::move(pressed)), session_(std::move(session)) {}

X11TemporalHotKey::~X11TemporalHotKey() {
    if (!grabs_.empty()) remove();
}

std::string X11TemporalHotKey::note() const {
    if (!isWanted() || isRegistered()) return {};
    if (isWayland(session_)) return waylandNote();
    return failure_;
}

// Ctrl+Alt+Y with Num Lock on has the state 0x1C; without the ignored bits 0x12 that is 0x0C,
// equal to kWanted. Holding Shift as well leaves 0x0D, which does not match.
bool X11TemporalHotKey::matches(std::uint8_t keycode, std::uint16_t state) const {
    if (grabs_.empty()) return false;
    if ((state & kModifiers & ~kIgnored) != kWanted) return false;
    return std::find(keycodes_.begin(), keycodes_.end(), keycode) != keycodes_.end();
}

// Queued, so the callback runs from the event loop after the native filter has returned.
void X11TemporalHotKey::firePressed() {
    if (pressed_) QTimer::singleShot(0, QCoreApplication::instance(), pressed_);
}

bool X11TemporalHotKey::install() {
    failure_.clear();
    if (isWayland(session_)) return false;
    xcb_connection_t* c = session_.platformName == "xcb" ? qtConnection() : nullptr;
    if (!c) {
        failure_ = "The Temporal Search key needs an X11 session.";
        return false;
    }
    std::unique_ptr<xcb_key_symbols_t, void (*)(xcb_key_symbols_t*)> symbols(xcb_key_symbols_alloc(c),
                                                                              xcb_key_symbols_free);
    // The list belongs to the caller, ends with XCB_NO_SYMBOL and may name several keycodes.
    std::unique_ptr<xcb_keycode_t, void (*)(void*)> codes(
        symbols ? xcb_key_symbols_get_keycode(symbols.get(), XK_y) : nullptr, std::free);
    keycodes_.clear();
    for (auto* k = codes.get(); k && *k != XCB_NO_SYMBOL; ++k) keycodes_.push_back(*k);
    if (keycodes_.empty()) {
        failure_ = "The keyboard has no Y key for the Temporal Search key.";
        return false;
    }

    bool taken = false, failed = false;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem; xcb_screen_next(&it)) {
        for (auto keycode : keycodes_) {
            // The server compares modifiers exactly, so a keycode is grabbed four times: plain,
            // with Caps Lock, with Num Lock and with both.
            for (std::uint16_t extra : {std::uint16_t(0), std::uint16_t(XCB_MOD_MASK_LOCK),
                                        std::uint16_t(XCB_MOD_MASK_2), kIgnored}) {
                const std::uint16_t mods = kWanted | extra;
                auto cookie = xcb_grab_key_checked(c, 1, it.data->root, mods, keycode, XCB_GRAB_MODE_ASYNC,
                                                   XCB_GRAB_MODE_ASYNC);
                // Waits for the server's answer, so a refused grab is known here and does not
                // reach Qt's event loop as an error.
                std::unique_ptr<xcb_generic_error_t, void (*)(void*)> error(xcb_request_check(c, cookie), std::free);
                if (error) {
                    (error->error_code == kBadAccess ? taken : failed) = true;
                } else {
                    grabs_.push_back({it.data->root, keycode, mods});
                }
            }
        }
    }
    if (taken || failed || grabs_.empty()) {
        // All or nothing: a half-grabbed key works only with some locks on.
        remove();
        // A conflict is reported ahead of other errors, as the user can act on it.
        failure_ = taken ? "Another application already uses Ctrl+Alt+Y. Close it, then turn the key off and on."
                         : "The X server refused the Temporal Search key.";
        return false;
    }
    HotKeyFilter::shared().add(this);
    return true;
}

void X11TemporalHotKey::remove() {
    HotKeyFilter* filter = grabs_.empty() ? nullptr : &HotKeyFilter::shared();
    if (filter) filter->drop(this);
    if (xcb_connection_t* c = qtConnection()) {
        for (const auto& g : grabs_) xcb_ungrab_key(c, g.keycode, g.root, g.modifiers);
        // Requests wait in a buffer until flushed; without this the key could stay taken for a
        // while.
        xcb_flush(c);
    }
    grabs_.clear();
}

}  // namespace tr::app
