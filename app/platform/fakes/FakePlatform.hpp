// Scripted stand-ins for the platform services, for tests of the core.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/DesktopNotifier.hpp"
#include "app/platform/ExtensionRegistry.hpp"
#include "app/platform/LoginItemService.hpp"
#include "app/platform/PowerEvents.hpp"
#include "app/platform/Prompter.hpp"
#include "app/platform/ServiceManager.hpp"

namespace tr::app::fakes {

// The next scripted result; success once the script has run out.
inline Status nextResult(std::deque<Status>& script) {
    if (script.empty()) return {};
    // Copied out before the pop, which destroys the element that front() refers to.
    Status r = script.front();
    script.pop_front();
    return r;
}

// Keeps a registration state that moves only when a scripted call succeeds. A test sets the start
// state and the results, runs the code under test, and reads the counters and the recorded paths.
class FakeServiceManager final : public ServiceManager {
public:
    ServiceStatus current = ServiceStatus::notRegistered;
    std::deque<Status> registerResults;    // empty: success
    std::deque<Status> unregisterResults;  // empty: success
    std::deque<Status> cleanupResults;     // empty: success
    std::vector<std::vector<std::string>> cleanups;
    std::function<void()> onCleanup;  // runs inside the clean-up
    // What a successful registration leaves.
    ServiceStatus afterRegister = ServiceStatus::enabled;
    // Plain counters that count failed calls too, since they go up before the result is looked up.
    int statusReads = 0, registerCalls = 0, unregisterCalls = 0, loginItemsOpened = 0;

    ServiceStatus status() override {
        ++statusReads;
        return current;
    }
    Status registerService() override {
        ++registerCalls;
        Status r = nextResult(registerResults);
        // A scripted failure leaves the state as it was, so status() goes on giving the earlier
        // value.
        if (r) current = afterRegister;
        return r;
    }
    Status unregisterService() override {
        ++unregisterCalls;
        Status r = nextResult(unregisterResults);
        if (r) current = ServiceStatus::notRegistered;
        return r;
    }
    // The paths are recorded first, then the hook runs, then the result is taken. So onCleanup
    // sees its own call in cleanups and the state from before the change, and a result it pushes
    // can still decide this call.
    Status cleanup(const std::vector<std::string>& ownedMountPaths) override {
        cleanups.push_back(ownedMountPaths);
        if (onCleanup) onCleanup();
        Status r = nextResult(cleanupResults);
        if (r) current = ServiceStatus::notRegistered;
        return r;
    }
    void openLoginItemsSettings() override { ++loginItemsOpened; }
};

// Answers modal alerts from a script and records what was shown.
class FakePrompter final : public Prompter {
public:
    struct Shown {
        Style style;
        std::string message, informative;
        std::vector<std::string> buttons;
    };
    // Each answer is an index into the buttons of the alert it is used for, taken in the order the
    // alerts come up.
    std::deque<int> answers;  // empty: the first (default) button
    std::vector<Shown> shown;
    std::function<void()> onShow;  // runs while the alert is up

    int runModal(Style style, const std::string& message, const std::string& informative,
                 const std::vector<std::string>& buttons) override {
        // Recorded before onShow runs, so the hook can look at shown.back(), and it can still push
        // the answer this alert will return.
        shown.push_back({style, message, informative, buttons});
        if (onShow) onShow();
        if (answers.empty()) return 0;
        int a = answers.front();
        answers.pop_front();
        return a;
    }
};

// A login item whose state is a single flag. Register and unregister draw from the same results
// queue, so a script of one failure and one success applies to the next two calls, whichever they
// are.
class FakeLoginItemService final : public LoginItemService {
public:
    bool enabled = false;
    std::deque<Status> results;  // for register and unregister; empty: success
    // A registration that the system holds for approval leaves it disabled.
    bool registerEnables = true;
    int registerCalls = 0, unregisterCalls = 0;

    bool isEnabled() override { return enabled; }
    Status registerItem() override {
        ++registerCalls;
        Status r = nextResult(results);
        // With registerEnables false the call succeeds and the flag stays as it was, so callers
        // have to read isEnabled() instead of trusting the result.
        if (r && registerEnables) enabled = true;
        return r;
    }
    Status unregisterItem() override {
        ++unregisterCalls;
        Status r = nextResult(results);
        if (r) enabled = false;
        return r;
    }
    void openSettings() override {}
};

// Hands sleep and wake events to subscribers by direct call: send() runs the handlers in the order
// they subscribed and returns after the last one.
class FakePowerEvents final : public PowerEvents {
public:
    void subscribe(std::function<void(bool)> handler) override { handlers.push_back(std::move(handler)); }
    void send(bool sleeping) {
        for (auto& h : handlers) h(sleeping);
    }
    std::vector<std::function<void(bool)>> handlers;
};

// Records what is shown and leaves probes open. The test answers one by calling the stored
// callback, for example probes[0](true), so it can also check what happens while the answer is
// pending.
class FakeDesktopNotifier final : public DesktopNotifier {
public:
    std::vector<std::function<void(bool)>> probes;  // answered by the test
    struct Shown {
        std::string title, body;
        std::optional<std::string> link;
    };
    std::vector<Shown> shown;
    void probe(std::function<void(bool)> done) override { probes.push_back(std::move(done)); }
    void notify(const std::string& t, const std::string& b, const std::optional<std::string>& l) override {
        shown.push_back({t, b, l});
    }
    void onActivated(std::function<void(const std::string&)> h) override { activated = std::move(h); }
    // Empty until onActivated() is called, and a later call replaces the handler. A test plays a
    // click by calling it with a link.
    std::function<void(const std::string&)> activated;
};

// Register, enable and restart share one list, so a test can check their order as well as their
// arguments. Probes are only counted, which keeps repeated polling out of that list.
class FakeExtensionRegistry final : public ExtensionRegistry {
public:
    // Set to nullopt to play an installation without the extension.
    std::optional<std::string> path = "/opt/Tessarune/lib/tessarune-fileman-extension";
    // An element can itself be nullopt, which scripts an undetermined answer between definite
    // ones.
    std::deque<std::optional<bool>> answers;  // empty: undetermined
    std::vector<std::string> runs;
    int probes = 0;
    std::optional<std::string> extensionPath() override { return path; }
    int registerExtension(const std::string& p) override {
        runs.push_back("register " + p);
        return 0;
    }
    int enableExtension() override {
        runs.push_back("enable");
        return 0;
    }
    std::optional<bool> probeEnabled() override {
        ++probes;
        if (answers.empty()) return std::nullopt;
        auto a = answers.front();
        answers.pop_front();
        return a;
    }
    void restartFileManager(const std::string& user) override { runs.push_back("restart " + user); }
};

}  // namespace tr::app::fakes
