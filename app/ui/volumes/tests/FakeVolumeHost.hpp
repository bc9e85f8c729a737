// The controller's surface as the volume views use it, scripted: tests set
// its published values and read back what the views asked of it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/core/volumes/VolumeHost.hpp"

namespace tr::app::testing {

// Answers the views from plain fields and logs their requests, so a test can drive both directions
// without a real controller. Queries return the field as it stands; setters store the new value
// first and then emit, so a directly connected view reads it inside the signal. The fields are
// public: assigning one directly changes the answer silently, which suits setup before a view
// exists. Most requests just append to a log or raise a counter, but a few also move the selection
// or the tick, as noted on them.
class FakeVolumeHost final : public VolumeHost {
public:
    std::vector<volumes::APFSVolume> volumes_;
    std::optional<volumes::APFSVolume> selected_;
    bool loading_ = false;
    std::vector<protocol::SnapshotRecord> snapshots_;
    int tick_ = 0;
    bool fda_ = true;
    std::map<std::string, int64_t> usage_;
    HelperManager* helper_ = nullptr;

    // One entry per call, holding its force flag; the list's size is the number of refreshes asked
    // for.
    std::vector<bool> volumeRefreshes;
    std::vector<std::string> reloadsOf;
    int fdaRechecks = 0, reloadsThenSnapshots = 0, autoRefreshRestarts = 0;
    std::vector<std::pair<std::string, bool>> snapshotRefreshes;
    std::vector<QString> statusMessages;
    std::vector<std::pair<QString, QString>> actionErrors;

    bool loadingSnapshots_ = false, refreshingSizes_ = false;
    std::optional<Blocking> blocking_;
    int64_t retention_ = 24;
    AutomaticDeletion deletion_{true, false};
    int mountTick_ = 0;
    // What the snapshot table asked, in order: "create <label>|keep", "delete a,b", …
    std::vector<std::string> calls;
    // The volume each delete and tag save was sent to, in the same order.
    std::vector<std::string> callVolumes;
    std::vector<std::string> indexedRefreshes;
    // The helper's answer to the next tag saves: none stores it.
    std::optional<QString> tagRefusal;

    void setRetention(int64_t hours) {
        retention_ = hours;
        emit safetyRetentionHoursChanged();
    }
    void bumpMountTick() {
        ++mountTick_;
        emit mountStateTickChanged();
    }
    void setBlocking(std::optional<Blocking> b) {
        blocking_ = std::move(b);
        emit blockingOperationChanged();
    }
    bool isLoadingSnapshots() const override { return loadingSnapshots_; }
    bool isRefreshingSizes() const override { return refreshingSizes_; }
    std::optional<Blocking> blockingOperation() const override { return blocking_; }
    int64_t safetyRetentionHours() const override { return retention_; }
    AutomaticDeletion automaticDeletion() const override { return deletion_; }
    void setAutomaticDeletion(AutomaticDeletion d) {
        deletion_ = d;
        emit automaticDeletionChanged();
    }
    int mountStateTick() const override { return mountTick_; }
    // Joins names with commas and no spaces: records s1 and s2 give "s1,s2". An empty list gives
    // an empty string, so a delete of nothing is logged as "delete " with the trailing space.
    static std::string names(const std::vector<protocol::SnapshotRecord>& list) {
        std::string out;
        for (auto& r : list) out += (out.empty() ? "" : ",") + r.name;
        return out;
    }
    void createSnapshot(const volumes::APFSVolume&, const QString& label, bool keep) override {
        calls.push_back("create " + label.toStdString() + (keep ? "|keep" : "|expiring"));
    }
    void deleteSnapshots(const std::vector<protocol::SnapshotRecord>& list, const volumes::APFSVolume& v) override {
        calls.push_back("delete " + names(list));
        callVolumes.push_back(v.id);
    }
    void mountSnapshots(const std::vector<protocol::SnapshotRecord>& list, const volumes::APFSVolume&) override {
        calls.push_back("mount " + names(list));
    }
    void unmountSnapshots(const std::vector<protocol::SnapshotRecord>& list, const volumes::APFSVolume&) override {
        calls.push_back("unmount " + names(list));
    }
    // Logs the request even when it is refused, then answers before returning, so callers must
    // cope with a synchronous callback. tagRefusal stays in force until a test resets it. The
    // record in snapshots_ keeps its old tag; a test publishes the new one with setSnapshots().
    void setTag(const QString& tag, const protocol::SnapshotRecord& s, const volumes::APFSVolume& v,
                std::function<void(std::optional<QString>)> answered) override {
        calls.push_back("tag " + s.name + "=" + tag.toStdString());
        callVolumes.push_back(v.id);
        if (answered) answered(tagRefusal);
    }
    // Has no refusal path: done runs at once, and the snapshot's own protection is left as it was.
    void setProtected(bool on, const protocol::SnapshotRecord& s, const volumes::APFSVolume&,
                      std::function<void()> done) override {
        calls.push_back((on ? "protect " : "unprotect ") + s.name);
        if (done) done();
    }
    void revealSnapshot(const protocol::SnapshotRecord& s, const volumes::APFSVolume&) override {
        calls.push_back("reveal " + s.name);
    }
    void refreshIndexedXIDs(const std::string& uuid) override { indexedRefreshes.push_back(uuid); }

    void setVolumes(std::vector<volumes::APFSVolume> v) {
        volumes_ = std::move(v);
        emit volumesChanged();
    }
    // Emits even when the same volume is set again, which lets a test deliver new figures for the
    // current selection, as a poll would.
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
    // Tells "not known" from zero: a uuid without an entry gives nullopt, while a stored 0 is
    // returned as 0. The key must match exactly, including case.
    std::optional<int64_t> snapshotUsage(const std::string& uuid) const override {
        auto it = usage_.find(uuid);
        if (it == usage_.end()) return std::nullopt;
        return it->second;
    }
    HelperManager* helperManager() override { return helper_; }
    // Only logs: volumes_ and the loading flag stay put and no signal follows, so a test plays the
    // result with setVolumes() or setLoading().
    void refreshVolumes(bool force) override { volumeRefreshes.push_back(force); }
    // Logs the id before selecting, so a listener to the selection already finds it. reloadsOf
    // thus separates a choice made in a view from one a test makes with select(), which logs
    // nothing. Passing v to select() copies it first, so v may refer to selected_ itself.
    void recheckAccessAndReload(const volumes::APFSVolume& v) override {
        reloadsOf.push_back(v.id);
        select(v);
    }
    void recheckFullDiskAccess() override { ++fdaRechecks; }
    // The tick moves before done runs, so the callback sees the new value. Everything happens
    // within the call, and the flag is ignored.
    void reloadVolumesThenSnapshots(bool, std::function<void()> done) override {
        ++reloadsThenSnapshots;
        bumpTick();
        if (done) done();
    }
    void refreshSnapshots(const volumes::APFSVolume& v, bool force) override {
        snapshotRefreshes.emplace_back(v.id, force);
    }
    // Counts each request, but ticks only with a volume selected: with none, autoRefreshRestarts
    // goes up by one and tick_ stays.
    void restartSnapshotAutoRefresh() override {
        ++autoRefreshRestarts;
        if (selected_) bumpTick();
    }
    void setStatusMessage(const QString& text) override { statusMessages.push_back(text); }
    void reportActionError(const QString& title, const QString& message) override {
        actionErrors.emplace_back(title, message);
    }
};

}  // namespace tr::app::testing
