// The controller's surface as the volume views use it, scripted: tests set
// its published values and read back what the views asked of it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/core/VolumeHost.hpp"

namespace tr::app::testing {

// Stands in for the controller with plain public state. Tests push values in through the setters,
// which store and then emit, and the views read them back through the overrides. Requests from the
// views are mostly just recorded in lists and counters; a few also change the selection or the
// tick, so that the views see a signal in reply.
class FakeVolumeHost final : public VolumeHost {
public:
    std::vector<volumes::APFSVolume> volumes_;
    std::optional<volumes::APFSVolume> selected_;
    bool loading_ = false;
    std::vector<protocol::SnapshotRecord> snapshots_;
    int tick_ = 0;
    bool fda_ = true;
    // No setter covers this map, so filling it emits nothing; a test has to signal by other means,
    // such as bumpTick().
    std::map<std::string, int64_t> usage_;
    // Borrowed, not owned: the fake never deletes it, and helperManager() returns null until a
    // test sets it.
    HelperManager* helper_ = nullptr;

    std::vector<bool> volumeRefreshes;
    std::vector<std::string> reloadsOf;
    int fdaRechecks = 0, reloadsThenSnapshots = 0, autoRefreshRestarts = 0;
    std::vector<std::pair<std::string, bool>> snapshotRefreshes;
    std::vector<QString> statusMessages;
    std::vector<std::pair<QString, QString>> actionErrors;

    // The value is stored before the signal, so a directly connected slot already reads the new
    // list.
    void setVolumes(std::vector<volumes::APFSVolume> v) {
        volumes_ = std::move(v);
        emit volumesChanged();
    }
    // Passing nullopt clears the selection. The signal goes out even when the value is unchanged.
    void select(std::optional<volumes::APFSVolume> v) {
        selected_ = std::move(v);
        emit selectedChanged();
    }
    void setLoading(bool v) {
        loading_ = v;
        emit isLoadingVolumesChanged();
    }
    void setSnapshots(std::vector<protocol::SnapshotRecord> s) {
        snapshots_ = std::move(s);
        emit snapshotsChanged();
    }
    void bumpTick() {
        ++tick_;
        emit refreshTickChanged();
    }

    const std::vector<volumes::APFSVolume>& volumes() const override { return volumes_; }
    const std::optional<volumes::APFSVolume>& selected() const override { return selected_; }
    bool isLoadingVolumes() const override { return loading_; }
    const std::vector<protocol::SnapshotRecord>& snapshots() const override { return snapshots_; }
    int refreshTick() const override { return tick_; }
    bool hasFDA() const override { return fda_; }
    std::optional<int64_t> snapshotUsage(const std::string& uuid) const override {
        auto it = usage_.find(uuid);
        // An unknown uuid gives nullopt, which stays distinct from a stored usage of 0.
        if (it == usage_.end()) return std::nullopt;
        return it->second;
    }
    HelperManager* helperManager() override { return helper_; }
    // Records the request only: the volumes and the loading flag stay as the test left them.
    void refreshVolumes(bool force) override { volumeRefreshes.push_back(force); }
    void recheckAccessAndReload(const volumes::APFSVolume& v) override {
        reloadsOf.push_back(v.id);
        // select() takes its argument by value, so v may refer to selected_ itself.
        select(v);
    }
    void recheckFullDiskAccess() override { ++fdaRechecks; }
    // Runs done before returning, after the tick has moved: from tick_ 0, done sees 1. An empty
    // done is skipped, and no list is reloaded.
    void reloadVolumesThenSnapshots(bool, std::function<void()> done) override {
        ++reloadsThenSnapshots;
        bumpTick();
        if (done) done();
    }
    void refreshSnapshots(const volumes::APFSVolume& v, bool force) override {
        snapshotRefreshes.emplace_back(v.id, force);
    }
    void restartSnapshotAutoRefresh() override {
        ++autoRefreshRestarts;
        // The restart is counted either way, but the tick moves only with a selection: two calls
        // with none leave the counter at 2 and tick_ unchanged.
        if (selected_) bumpTick();
    }
    void setStatusMessage(const QString& text) override { statusMessages.push_back(text); }
    void reportActionError(const QString& title, const QString& message) override {
        actionErrors.emplace_back(title, message);
    }
};

}  // namespace tr::app::testing
