// Puts the file-manager extension back after an application update: once
// per application build, register it again, enable it and check that the
// registry reports it enabled, five probes 0.6 seconds apart. A probe that
// never answers "disabled" posts no notice after an update.
#pragma once

#include <QObject>

#include <functional>
#include <optional>
#include <string>

#include "app/core/helper/HelperCalls.hpp"
#include "app/core/inbox/NotificationInbox.hpp"
#include "app/core/settings/Preferences.hpp"
#include "app/platform/ExtensionRegistry.hpp"
#include "shared/runtime/Clock.hpp"

namespace tr::app {

class FinderExtensionReconciler : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kReconciledBuildKey = "finderExtension.lastReconciledApplicationBuild";
    using LogSink = std::function<void(bool isError, const std::string& line)>;

    struct Dependencies {
        ExtensionRegistry& registry;
        Preferences& preferences;
        NotificationInbox& inbox;
        runtime::Clock& clock;
        Offloader& offloader;
        std::string appBuild;  // empty: "0"
        LogSink log;           // empty: the unified log, category "finderext"
    };

    explicit FinderExtensionReconciler(Dependencies deps, QObject* parent = nullptr);

    const std::optional<std::string>& lastFailure() const { return lastFailure_; }
    bool isReconciling() const { return isReconciling_; }

    void reconcileIfNeeded(bool hasCompletedOnboarding, std::function<void()> done = {});
    void reregisterAndEnable(bool notifyOnFailure, std::function<void()> done = {});
    void restartFinder(const std::string& user);

signals:
    void lastFailureChanged();
    void isReconcilingChanged();

private:
    void setFailure(std::optional<std::string> f);
    void setReconciling(bool v);
    void probe(int asked, bool notifyOnFailure, bool sawDisabled, std::function<void()> done);

    Dependencies deps_;
    std::optional<std::string> lastFailure_;
    bool isReconciling_ = false;
};

}  // namespace tr::app
