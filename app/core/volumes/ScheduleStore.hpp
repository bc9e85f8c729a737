// The schedules of the volumes as the helper stores them, one entry per
// volume, shared by every view that shows or changes a schedule. Views hold
// no copy of their own: a change names the fields it sets and is applied to
// the latest stored policy when its turn comes, so two views never write
// each other's stale fields back. The writes of one volume run one at a
// time, and each reads the policy (an edit the stored list too) in its own
// turn: a change stored elsewhere whose push is still on its way is not
// written over, and a write whose read fails fails with that read's error
// rather than storing defaults. A failed read keeps the policy last read: what the helper stores
// is then unknown, not off. GUI thread only.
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
class VolumeHost;

class ScheduleStore : public QObject {
    Q_OBJECT
public:
    using Change = std::function<void(SchedulePolicy&)>;
    // A change that may refuse: it returns an error to write nothing.
    using Edit = std::function<std::optional<Error>(SchedulePolicy&)>;
    using Done = std::function<void(Result<SchedulePolicy>)>;

    // How often a followed store asks which schedules the helper stores, in
    // case a push was lost: the helper pushes every schedule it stores, and
    // logs no line for that list.
    static constexpr auto kFollowInterval = std::chrono::seconds(60);
    // How soon the list is asked again while a followed schedule is unknown.
    static constexpr auto kRetryInterval = std::chrono::seconds(5);

    // What the store knows of a volume's schedule now.
    enum class Knowledge {
        reading,     // no answer yet
        unreadable,  // the latest read failed, or the helper is offline
        known,       // the helper answered the latest reads of the policy and of the stored list
    };

    explicit ScheduleStore(VolumeEndpoint& helper, QObject* parent = nullptr);
    ~ScheduleStore() override;

    // The latest policy the helper reported for the volume, kept when a later
    // read fails; none before the first answer.
    std::optional<SchedulePolicy> policy(const std::string& volumeUUID) const;
    // What a view shows: the stored policy, the defaults when there is none.
    SchedulePolicy shownPolicy(const std::string& volumeUUID) const;
    Knowledge knowledge(const std::string& volumeUUID) const;
    // What the schedule sheet shows: the latest policy read as the scheduler
    // works it (policyInForce: the helper answers its defaults for a volume
    // it stores nothing for, and neither snapshots nor prunes such a volume).
    // None before the policy and the stored list were read: nothing to save
    // from.
    std::optional<SchedulePolicy> editablePolicy(const std::string& volumeUUID) const;
    bool isWriting(const std::string& volumeUUID) const;
    // Whether the scheduler takes snapshots of the volume: the helper answers
    // its enabled defaults for a volume it stores nothing for, and the
    // scheduler skips such a volume. Off unless the volume's schedule is
    // known: the views promise no snapshot the helper may not take.
    bool isOn(const std::string& volumeUUID) const;
    // Whether the stored list, as last read, holds a schedule for the volume.
    bool hasStoredPolicy(const std::string& volumeUUID) const;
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
    // Queues an edit of single fields: it is applied to the policy in force
    // when its turn comes (editablePolicy, both read again first), so a volume without a stored schedule stays off and unpruned
    // but for what the edit sets. A refusal writes nothing and goes to `done`.
    void edit(const std::string& volumeUUID, Edit edit, Done done = {});

    // Reads every followed policy, and the stored list, again; views redraw
    // only where an answer differs.
    void reloadAll();
    // Follows the schedules of the volumes `host` lists that can hold
    // snapshots, for as long as the store lives: a volume's policy is read
    // again on the helper's push that a schedule was stored (by any client:
    // the CLI, another user's application), and where the stored list,
    // asked every `interval` of `clock` (every kRetryInterval while one is
    // unknown), differs. With the helper offline nothing is known; back,
    // every followed policy is read again.
    void follow(runtime::Clock& clock, runtime::Duration interval, ScheduleEventLog& events, VolumeHost& host);
    // The helper's connection as the application last saw it.
    void helperConnectionChanged(bool online);
    // The push channel was made again: pushes may have been lost meanwhile.
    void eventChannelReopened();

signals:
    // Every view of the volume redraws from policy(volumeUUID).
    void policyChanged(const QString& volumeUUID);

private:
    struct Pending {
        Edit edit;
        Done done;
        bool inForce = false;  // applied to editablePolicy, not to the answer read
    };
    struct Entry {
        std::string volumeUUID;  // as the views pass it, for the helper
        std::optional<SchedulePolicy> policy;
        // The policy may be written from: false after a failed read or write,
        // which may or may not have landed.
        bool known = false;
        bool readFailed = false;  // the latest read failed
        bool writing = false;
        uint64_t writes = 0;      // writes started
        uint64_t readsIssued = 0;
        uint64_t readApplied = 0;
        std::deque<Pending> queue;
    };
    static std::string key(const std::string& volumeUUID);
    Entry& entry(const std::string& volumeUUID);
    // The latest policy read while the helper still answers.
    std::optional<SchedulePolicy> currentPolicy(const std::string& volumeUUID) const;
    bool isFollowed(const std::string& key) const;
    // `quiet`: no redraw when nothing changed.
    void store(const std::string& key, SchedulePolicy policy, bool quiet = false);
    void failRead(const std::string& key, bool quiet);
    void read(const std::string& volumeUUID, Done done, bool quiet);
    // `readDiffering`: each followed volume whose stored policy the answer
    // shows changed is read again.
    void readListed(const std::string& volumeUUID, bool quiet, bool readDiffering = false);
    void readDiffering(const std::optional<std::map<std::string, SchedulePolicy>>& before);
    void scheduleStored(const std::string& volumeUUID);
    void followAgain(runtime::Clock& clock, runtime::Duration interval);
    bool anyFollowedUnreadable() const;
    void runNext(const std::string& key);
    // Reads the stored list before `pending` is written, where it needs it.
    void listThenWrite(const std::string& key, Pending pending);
    void write(const std::string& key, Pending pending,
               std::optional<std::map<std::string, SchedulePolicy>> listedInTurn);
    void finishWrite(const std::string& key, Done done, Result<SchedulePolicy> result);
    void redrawAll();

    void storeListed(const std::string& key, const SchedulePolicy& policy);

    VolumeEndpoint& helper_;
    std::map<std::string, Entry> entries_;
    // listSchedules' latest answer, kept when a later one fails; none before it.
    std::optional<std::map<std::string, SchedulePolicy>> listed_;
    bool listFailed_ = false;
    uint64_t listsIssued_ = 0;
    std::optional<bool> helperOnline_;
    runtime::BootTime listedAt_{};  // when the follow last asked for the list
    bool followListing_ = false;    // the follow's list has not answered yet
    VolumeHost* followed_ = nullptr;  // none: every volume read before is followed
    std::shared_ptr<Task> follow_;
};

}  // namespace tr::app
