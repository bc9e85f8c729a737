/*
 * Tests the registration logic shared by hot keys, then the X11 key's refusal to work outside an
 * X11 session. TemporalHotKey drives the install() and remove() hooks from setRegistered(); a
 * scripted subclass stands in for the real grab so that failures can be played in order. The X11
 * part passes in the session description, so the result does not depend on the desktop running the
 * tests.
 */
#include <deque>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include "app/platform/X11TemporalHotKey.hpp"

namespace tr::app {
namespace {

// A key whose grabs succeed or fail as scripted.
class ScriptedHotKey final : public TemporalHotKey {
public:
    std::deque<bool> grabs;  // empty: success
    int removes = 0;

protected:
    bool install() override {
        if (grabs.empty()) return true;
        // Each attempt uses up one scripted result; once they run out, further attempts succeed.
        bool ok = grabs.front();
        grabs.pop_front();
        return ok;
    }
    void remove() override { ++removes; }
};

TEST(TemporalHotKey, RegistersOnceAndRetriesAfterAFailedGrab) {
    // The counts are running totals over the key's life, not per step.
    struct Step {
        bool on;
        bool registered;
        int installs;
        int removes;
    };
    struct Case {
        const char* name;
        std::deque<bool> grabs;
        std::vector<Step> steps;
    };
    // In the retry case the first call takes false, so the key stays off with one install counted.
    // The second call takes true and makes it two. The third finds the key registered and leaves
    // the count at two. Switching off after a failed grab removes nothing, as nothing was held.
    const std::vector<Case> cases = {
        {"twice installs once", {}, {{true, true, 1, 0}, {true, true, 1, 0}}},
        {"off while unregistered removes nothing", {}, {{false, false, 0, 0}}},
        {"off and on again", {}, {{true, true, 1, 0}, {false, false, 1, 1}, {true, true, 2, 1}}},
        {"a failed grab stays off; the next call retries",
         {false, true},
         {{true, false, 1, 0}, {true, true, 2, 0}, {true, true, 2, 0}}},
        {"failed, off, on", {false}, {{true, false, 1, 0}, {false, false, 1, 0}, {true, true, 2, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHotKey key;
        key.grabs = c.grabs;
        for (const auto& s : c.steps) {
            key.setRegistered(s.on);
            EXPECT_EQ(key.isRegistered(), s.registered);
            EXPECT_EQ(key.handlerInstalls(), s.installs);
            EXPECT_EQ(key.removes, s.removes);
        }
    }
}

TEST(X11TemporalHotKey, InstallsNothingWithoutAnX11Session) {
    // QCoreApplication keeps references to argc and argv for as long as it lives, so they are
    // static.
    static int argc = 1;
    static char name[] = "tr_app_platform_tests";
    static char* argv[] = {name, nullptr};
    // Qt allows one application object per process, and applicationFilePath() below needs it.
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    const std::string wayland = X11TemporalHotKey::waylandNote();
    EXPECT_EQ(wayland, "On Wayland, add a shortcut in your desktop's keyboard settings that runs: " +
                           QCoreApplication::applicationFilePath().toStdString() + " tessarune://search");
    struct Case {
        X11TemporalHotKey::Session session;
        std::string note;
    };
    // Either a platform name starting with "wayland" or a session type of "wayland" leads to the
    // Wayland note. The last row shows that an "x11" session type is not enough when Qt runs on
    // another platform plugin.
    const std::vector<Case> cases = {
        {{"wayland", "wayland"}, wayland},
        {{"wayland-egl", ""}, wayland},
        // XWayland: a grab there sees keys only while one of our windows has focus.
        {{"xcb", "wayland"}, wayland},
        {{"offscreen", "x11"}, "The Temporal Search key needs an X11 session."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session.platformName + "/" + c.session.sessionType);
        int presses = 0;
        X11TemporalHotKey key([&presses] { ++presses; }, c.session);
        key.setRegistered(true);
        EXPECT_FALSE(key.isRegistered());
        EXPECT_EQ(key.note(), c.note);
        EXPECT_FALSE(key.matches(29, 0x0c)) << "nothing grabbed, nothing matches";
        key.setRegistered(false);
        EXPECT_EQ(key.note(), "") << "no note once the switch is off";
    }
}

}  // namespace
}  // namespace tr::app
