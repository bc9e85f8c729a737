// The extension's state and behaviour, outside the file manager: the roots
// it learns from the helper and refreshes, the folders it publishes to the
// shim, and the actions it turns into links for the application.
//
// Everything runs on the Qt event loop of its thread (the host's main
// thread); helper calls run on a worker and post their result back.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>

#include "findersync/core/FinderMenus.hpp"
#include "findersync/core/ItemContext.hpp"
#include "findersync/host/ApplicationLink.hpp"
#include "findersync/host/FinderDiagnostics.hpp"
#include "shared/core/Result.hpp"
#include "shared/runtime/Clock.hpp"

namespace tr::findersync {

// What the host asks of the helper, the application and the session.
struct FinderHostServices {
    std::function<Result<std::vector<FinderSyncRoot>>()> finderSyncRoots;
    std::function<Result<std::string>(const std::string& action, const std::string& payload)> issueTicket;
    // Hands a link to the application, started where needed in the
    // caller's session (none: as the host runs); false when nobody took it.
    std::function<bool(const std::string& link, bool activates, const std::optional<SessionEnvironment>& session)>
        openLink;
    // Runs a blocking helper call away from the event loop.
    std::function<void(std::function<void()>)> runHelperCall;
    // Draws u in [0, 1] for the fallback interval.
    std::function<double()> randomUnit;
    // The journal; empty: oslog.
    std::function<void(const std::string&)> log;
};

class FinderSyncHost : public QObject {
    Q_OBJECT
public:
    FinderSyncHost(FinderHostServices services, FinderDiagnostics& diagnostics, runtime::Clock& clock,
                   PathResolver resolver = PathResolver::system(), QObject* parent = nullptr);
    ~FinderSyncHost() override;

    // Records the launch, asks for the first roots and arms the fallback timer.
    void start();
    // A mount or unmount: a refresh now and one ("mount-settle") 2 s later.
    void mountEvent(const std::string& trigger);
    void requestRootRefresh(const std::string& trigger);

    // One action of a menu on the given items (the background menu passes
    // the shown folder). Returns at once; the link follows.
    // `session`: the caller's, for an application started for the link.
    void perform(FinderAction action, const std::vector<std::string>& paths,
                 const std::optional<SessionEnvironment>& session = std::nullopt);

    // Told of each folder a refresh stops observing.
    void onObservationEnded(std::function<void(const std::string& folder)> ended) { ended_ = std::move(ended); }

    const RootTable& roots() const { return roots_; }
    const std::set<std::string>& observed() const { return observed_; }
    bool refreshActive() const { return gate_.hasActiveRefresh(); }

signals:
    // The roots and observed folders after a refresh that changed the set.
    void rootsPublished();

private:
    void performRootRefresh(const std::string& trigger, uint64_t id);
    void applyRoots(uint64_t id, const Result<std::vector<FinderSyncRoot>>& roots);
    void finishRootRefresh(uint64_t id);
    void armFallback(runtime::Duration interval);
    // Runs `call` on the worker, then `done` back on the event loop.
    template <class T>
    void callHelper(std::function<T()> call, std::function<void(T)> done);
    void handOff(const std::string& action, const std::string& path, bool activates,
                 const std::optional<SessionEnvironment>& session);
    void handOffBatch(const std::string& pathsJSON, const std::optional<SessionEnvironment>& session);
    void log(const std::string& line);

    FinderHostServices services_;
    FinderDiagnostics& diagnostics_;
    runtime::Clock& clock_;
    RootTable roots_;
    volumes::FinderRefreshGate gate_;
    std::set<std::string> observed_;
    std::function<void(const std::string&)> ended_;
    std::shared_ptr<runtime::Alarm> fallback_;
    std::vector<std::shared_ptr<runtime::Alarm>> settles_;
    // Work posted back after the host is gone finds this flag cleared.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace tr::findersync
