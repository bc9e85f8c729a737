// The schedules of the volumes as the helper stores them, one entry per
// volume, shared by every view that shows or changes a schedule. Views hold
// no copy of their own: a change names the fields it sets and is applied to
// the latest stored policy when its turn comes, so two views never write
// each other's stale fields back. The writes of one volume run one at a
// time; a volume whose policy could not be read is read again before a
// write, and the write fails with that read's error rather than storing
// defaults. GUI thread only.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app/core/volumes/VolumeEndpoint.hpp"
#include "shared/rules/SchedulePolicy.hpp"
#include "shared/runtime/Clock.hpp"

namespace tr::app {

class ScheduleEventLog;
class Task;

class ScheduleStore : public QObject {
    Q_OBJECT
public:
    using Change = std::function<void(SchedulePolicy&)>;
    using Done = std::function<void(Result<SchedulePolicy>)>;

    // How often a followed store reads every schedule again.
    static constexpr auto kFollowInterval = std::chrono::seconds(5);

    explicit ScheduleStore(VolumeEndpoint& helper, QObject* parent = nullptr);
    ~ScheduleStore() override;

    // The latest policy the helper reported for the volume; none before the
    // first read and after a failed one.
    std::optional<SchedulePolicy> policy(const std::string& volumeUUID) const;
    // What a view shows: the stored policy, the defaults when there is none.
    SchedulePolicy shownPolicy(const std::string& volumeUUID) const;
    bool isWriting(const std::string& volumeUUID) const;
    // Whether the scheduler takes snapshots of the volume: the helper answers
    // its enabled defaults for a volume it stores nothing for, and the
    // scheduler skips such a volume. From the shown policy until the helper
    // has listed what it stores. Off while no read of the volume's policy
    // has succeeded (before the first answer, with the helper down): the
    // views promise no snapshot the helper may not take.
    bool isOn(const std::string& volumeUUID) const;
    // Whether the helper deletes snapshots of the volume when its free space
    // runs low: a stored, tracked policy that prunes on low space, as last
    // read.
    bool prunesOnLowSpace(const std::string& volumeUUID) const;

    // Reads the volume's policy. A read that a write overtook is dropped:
    // the write's reply is newer.
    void load(const std::string& volumeUUID, Done done = {});
    // Asks which schedules the helper stores, for isOn; `volumeUUID` is the
    // volume whose views redraw on the answer.
    void loadListed(const std::string& volumeUUID);
    // Queues a change of the volume's policy; `done` gets the helper's reply.
    void change(const std::string& volumeUUID, Change change, Done done = {});

    // Reads every policy read before, and the stored list, again; views
    // redraw only where an answer differs. A schedule changed elsewhere (the
    // CLI, another user's application, the helper's own passes) shows so.
    void reloadAll();
    // Reloads on each of the helper's schedule events and every `interval`
    // of `clock`, for as long as the store lives.
    void follow(runtime::Clock& clock, runtime::Duration interval, ScheduleEventLog& events);

signals:
    // Every view of the volume redraws from policy(volumeUUID).
    void policyChanged(const QString& volumeUUID);

private:
    struct Pending {
        Change change;
        Done done;
    };
    struct Entry {
        std::string volumeUUID;  // as the views pass it, for the helper
        std::optional<SchedulePolicy> policy;
        // The policy may be written from: false after a failed write, which
        // may or may not have landed.
        bool known = false;
        bool writing = false;
        uint64_t writes = 0;      // writes started
        uint64_t readsIssued = 0;
        uint64_t readApplied = 0;
        std::deque<Pending> queue;
    };
    static std::string key(const std::string& volumeUUID);
    Entry& entry(const std::string& volumeUUID);
    // `quiet`: no redraw when nothing changed.
    void store(const std::string& key, std::optional<SchedulePolicy> policy, bool known, bool quiet = false);
    void read(const std::string& volumeUUID, Done done, bool quiet);
    void readListed(const std::string& volumeUUID, bool quiet);
    void followAgain(runtime::Clock& clock, runtime::Duration interval);
    void runNext(const std::string& key);
    void write(const std::string& key, Pending pending);
    void finishWrite(const std::string& key, Done done, Result<SchedulePolicy> result);

    void storeListed(const std::string& key, const SchedulePolicy& policy);

    VolumeEndpoint& helper_;
    std::map<std::string, Entry> entries_;
    // listSchedules' latest answer; none before it or after a failed one.
    std::optional<std::map<std::string, SchedulePolicy>> listed_;
    uint64_t listsIssued_ = 0;
    std::shared_ptr<Task> follow_;
};

}  // namespace tr::app
