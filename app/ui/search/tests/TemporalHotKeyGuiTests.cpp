// Under Xvfb: Ctrl+Alt+Y pressed through the X server opens Temporal Search
// while another client has the focus and Num Lock is on; a key that another
// client grabbed first is refused until that client leaves.
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include <QApplication>

#include <gtest/gtest.h>

#include "app/core/shell/DeepLinks.hpp"
#include "app/platform/X11TemporalHotKey.hpp"
#include "app/ui/shell/AppScenes.hpp"
#include "app/ui/shell/WindowRegistry.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::app {
namespace {

using namespace std::chrono_literals;

// Looks in the window tree printed by xwininfo, so the answer comes from the X server and not from
// Qt. Titles are quoted there, and including the quotes matches a whole title rather than a part
// of a longer one.
bool windowShown(const std::string& title) {
    return tr::testing::run({"xwininfo", "-root", "-tree"}).out.find("\"" + title + "\"") != std::string::npos;
}

// Handles Qt's events between checks, since the key press and the new window need the event loop
// to get anywhere. The condition is tried once more after the deadline, so one that came true
// during the last sleep still counts.
template <class P>
bool pumpUntil(P done, std::chrono::seconds limit = 10s) {
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
        QCoreApplication::processEvents();
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// Another X client on its own connection.
struct OtherClient {
    // A connection of its own makes this a separate client to the server. Key grabs conflict
    // between clients, so a grab made on the application's own connection would not be refused.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    ~OtherClient() { leave(); }
    // May be called twice: the test calls it early and the destructor calls it again, when the
    // null pointer makes it do nothing.
    void leave() {
        if (c) xcb_disconnect(c);
        c = nullptr;
    }
    void grabCtrlAltY() {
        std::unique_ptr<xcb_key_symbols_t, void (*)(xcb_key_symbols_t*)> symbols(xcb_key_symbols_alloc(c),
                                                                                  xcb_key_symbols_free);
        std::unique_ptr<xcb_keycode_t, void (*)(void*)> codes(xcb_key_symbols_get_keycode(symbols.get(), XK_y),
                                                              std::free);
        // The list of key codes ends with XCB_NO_SYMBOL, so finding that first means the keyboard
        // has no such key.
        ASSERT_TRUE(codes && *codes != XCB_NO_SYMBOL);
        auto cookie = xcb_grab_key_checked(c, 1, screen->root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1, *codes,
                                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        // Waits for the server's verdict, so the grab is in force once this function returns.
        ASSERT_EQ(xcb_request_check(c, cookie), nullptr);
    }
    xcb_window_t showFocusedWindow() {
        xcb_window_t w = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 10, 10, 200, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        const char title[] = "Other Client";
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, sizeof title - 1,
                            title);
        xcb_map_window(c, w);
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
        // The server handles one connection's requests in order, so a reply to this one means the
        // window is mapped and the focus request has been dealt with.
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // a round trip
        return w;
    }
    xcb_window_t focus() {
        auto* r = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
        // A failed request gives XCB_NONE, which is no window's id, so the comparison in the test
        // fails instead of passing by accident.
        xcb_window_t w = r ? r->focus : XCB_NONE;
        free(r);
        return w;
    }
    std::uint16_t modifierState() {
        auto* r = xcb_query_pointer_reply(c, xcb_query_pointer(c, screen->root), nullptr);
        std::uint16_t mask = r ? r->mask : 0;
        free(r);
        return mask;
    }
};

TEST(TemporalHotKeyGui, CtrlAltYOpensTemporalSearchFromAnotherClientAndATakenKeyIsRetried) {
    static int argc = 1;
    static char name[] = "tr_app_hotkey_gui_tests";
    static char* args[] = {name, nullptr};
    // Qt keeps references to argc and argv for the application's lifetime, hence the statics. The
    // object is left to live until the process ends.
    if (!QCoreApplication::instance()) new QApplication(argc, args);
    // Grabs and xdotool's key presses go through an X server, so another platform plugin could not
    // show anything here.
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");

    WindowRegistry windows;
    registerScenes(windows, nullptr, placeholderScenes());
    int searches = 0;
    DeepLinkDispatcher links({[&] {
                                  ++searches;
                                  windows.open(kTemporalSearchWindowID);
                              },
                              {},
                              [] { return std::vector<volumes::APFSVolume>{}; },
                              [](const std::string&) {}});
    X11TemporalHotKey key([&links] { links.dispatch(kTemporalSearchLink); }, {"xcb", "x11"});

    // Taken by another client: refused, said so, and retried once it left.
    {
        OtherClient holder;
        holder.grabCtrlAltY();
        key.setRegistered(true);
        EXPECT_FALSE(key.isRegistered());
        EXPECT_NE(key.note().find("Another application already uses Ctrl+Alt+Y"), std::string::npos) << key.note();
        holder.leave();
    }
    // The server drops the grab when it handles the disconnection.
    EXPECT_TRUE(pumpUntil([&] {
        key.setRegistered(true);
        return key.isRegistered();
    }));
    EXPECT_EQ(key.note(), "");

    OtherClient other;
    const xcb_window_t focused = other.showFocusedWindow();
    // With the focus held elsewhere, the key can reach the application only through its grab.
    ASSERT_EQ(other.focus(), focused);
    ASSERT_EQ(tr::testing::run({"xdotool", "key", "Num_Lock"}).status, 0);
    // A grab matches the modifiers exactly, and Num Lock counts as one. A grab of plain Ctrl+Alt+Y
    // would therefore miss the press below.
    ASSERT_TRUE(other.modifierState() & XCB_MOD_MASK_2) << "Num Lock on";
    ASSERT_FALSE(windowShown("Temporal Search"));

    auto pressed = tr::testing::run({"xdotool", "key", "ctrl+alt+y"});
    ASSERT_EQ(pressed.status, 0) << pressed.err;
    EXPECT_TRUE(pumpUntil([] { return windowShown("Temporal Search"); }));
    // One press must count once, however many modifier combinations are grabbed for it.
    EXPECT_EQ(searches, 1);

    // Off: the key goes back to the other clients.
    key.setRegistered(false);
    EXPECT_EQ(tr::testing::run({"xdotool", "key", "ctrl+alt+y"}).status, 0);
    // The condition is never met, so this handles events for the whole second and gives an
    // unwanted press time to arrive before the count is checked.
    pumpUntil([] { return false; }, 1s);
    EXPECT_EQ(searches, 1);
    // Num Lock belongs to the server and outlives the test, so a second press switches it back.
    tr::testing::run({"xdotool", "key", "Num_Lock"});
}

}  // namespace
}  // namespace tr::app
