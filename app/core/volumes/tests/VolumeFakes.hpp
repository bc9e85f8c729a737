// A scripted helper for the volume views: it stores schedules as the helper
// does (normalized), answers through the event loop and, while `hold` is
// set, keeps every answer until release() so a test sees calls overlap.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/core/volumes/VolumeEndpoint.hpp"
#include "app/core/tests/CoreFakes.hpp"

namespace tr::app::testing {

// Each call is logged first, then its result is built from the scripted failures, the `stored` map
// or a fixed text, and answer() posts the reply to the GUI event loop. The result is fixed when
// the call arrives, so changing a failure or `stored` later does not alter an answer that is
// already held. Clearing `hold` does not deliver what is queued; a later call would then overtake
// it until release() runs. After a release the event loop still has to turn before a callback
// runs.
class FakeVolumeEndpoint final : public VolumeEndpoint {
public:
    // Keyed by volume UUID. A policy a test puts here directly is handed out as it is; only
    // setSchedule() normalizes.
    std::map<std::string, SchedulePolicy> stored;
    std::deque<Error> readFailures;   // next reads fail with these
    std::deque<Error> writeFailures;  // next writes fail with these
    // Unlike the two queues above, this stays in force for each call until the test resets it, as
    // do the other optional failures below.
    std::optional<Error> listFailure;
    int lists = 0;
    bool hold = false;
    std::vector<std::pair<std::string, SchedulePolicy>> writes;
    int reads = 0;
    std::vector<std::string> reindexed;
    std::optional<Error> reindexFailure;
    std::vector<CreateVolumeRequest> created;
    std::optional<Error> createFailure;
    struct MountCall {
        std::string bsdName, volumeUUID;
        std::optional<std::string> role, mountpoint;
    };
    std::vector<MountCall> mountCalls;
    std::optional<Error> mountFailure;
    std::string mountMessage = "Mount point updated.";

    // Answers held so far, oldest first; release() delivers them.
    size_t held() const { return held_.size(); }
    // The queue is moved out first, so the loop walks a list that nothing can append to while it
    // runs.
    void release() {
        auto all = std::move(held_);
        held_.clear();
        for (auto& f : all) f();
    }
    // Delivers the oldest held answer and does nothing when none is held, so a test can step
    // through overlapping calls one by one.
    void releaseOne() {
        if (held_.empty()) return;
        auto f = std::move(held_.front());
        held_.pop_front();
        f();
    }

    void getSchedule(const std::string& uuid, std::function<void(Result<SchedulePolicy>)> done) override {
        ++reads;
        // The count() check keeps operator[] from inserting: an unknown UUID reads as the
        // normalized defaults and still does not show up in listSchedules().
        Result<SchedulePolicy> r = stored.count(uuid) ? Result<SchedulePolicy>(stored[uuid]) : SchedulePolicy::defaults().normalized();
        if (!readFailures.empty()) {
            r = readFailures.front();
            readFailures.pop_front();
        }
        answer(std::move(done), std::move(r));
    }
    void setSchedule(const std::string& uuid, const SchedulePolicy& policy,
                     std::function<void(Result<SchedulePolicy>)> done) override {
        // Logged as passed in, before normalizing, and also when the write is about to fail. A
        // failed write leaves `stored` as it was.
        writes.emplace_back(uuid, policy);
        if (!writeFailures.empty()) {
            auto e = writeFailures.front();
            writeFailures.pop_front();
            answer(std::move(done), Result<SchedulePolicy>(e));
            return;
        }
        // Stored when the call arrives; the reply may come later.
        stored[uuid] = policy.normalized();
        answer(std::move(done), Result<SchedulePolicy>(stored[uuid]));
    }
    void listSchedules(std::function<void(Result<std::map<std::string, SchedulePolicy>>)> done) override {
        ++lists;
        answer(std::move(done), listFailure ? Result<std::map<std::string, SchedulePolicy>>(*listFailure)
                                            : Result<std::map<std::string, SchedulePolicy>>(stored));
    }
    void reindexVolume(const std::string& uuid, std::function<void(Status)> done) override {
        reindexed.push_back(uuid);
        answer(std::move(done), reindexFailure ? Status(*reindexFailure) : Status());
    }
    // Snapshot re-indexing shares `reindexFailure` with reindexVolume(), so setting it makes both
    // fail.
    std::vector<std::pair<std::string, uint64_t>> reindexedSnapshots;
    void reindexSnapshot(const std::string& uuid, uint64_t xid, std::function<void(Status)> done) override {
        reindexedSnapshots.emplace_back(uuid, xid);
        answer(std::move(done), reindexFailure ? Status(*reindexFailure) : Status());
    }
    void createVolume(const CreateVolumeRequest& request, std::function<void(Result<std::string>)> done) override {
        created.push_back(request);
        answer(std::move(done), createFailure ? Result<std::string>(*createFailure) : Result<std::string>("Volume created."));
    }
    void setVolumeMountpoint(const std::string& bsdName, const std::string& uuid, const std::optional<std::string>& role,
                             const std::optional<std::string>& mountpoint,
                             std::function<void(Result<std::string>)> done) override {
        mountCalls.push_back({bsdName, uuid, role, mountpoint});
        answer(std::move(done), mountFailure ? Result<std::string>(*mountFailure) : Result<std::string>(mountMessage));
    }

private:
    // R is deduced from both arguments, so the value must have exactly the callback's type; that
    // is why callers wrap it in Result or Status.
    template <class R>
    void answer(std::function<void(R)> done, R value) {
        // Running this moves the callback and value out, so it can be delivered once; both release
        // methods take it off the queue for that reason.
        auto deliver = [done = std::move(done), value = std::move(value)]() mutable {
            postToGui(QCoreApplication::instance(), [done = std::move(done), value = std::move(value)]() mutable {
                done(std::move(value));
            });
        };
        if (hold) held_.push_back(std::move(deliver));
        else deliver();
    }
    std::deque<std::function<void()>> held_;
};

}  // namespace tr::app::testing
