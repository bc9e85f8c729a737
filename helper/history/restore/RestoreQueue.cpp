/*
 * Shares out restore work so that a user's jobs are limited in number while root's run uncounted.
 * Submitted work is launched, queued behind the same user's jobs, or refused. When a launched job
 * ends, a guard object calls finished, which hands the place to the next waiting job or gives it
 * up. The per-user counts are guarded by lock_, and launches happen after it is released.
 */
#include "helper/history/restore/RestoreQueue.hpp"

#include <exception>

#include "helper/log/HelperLog.hpp"
#include "helper/log/RestoreMessages.hpp"

namespace tr::history {

namespace {
// Jobs of a caller whose uid is unknown share one budget.
constexpr uint32_t kUnknownUser = UINT32_MAX;
}  // namespace

// The constructor is private, so std::make_shared cannot reach it. Shared ownership is required
// because launch calls shared_from_this.
std::shared_ptr<RestoreQueue> RestoreQueue::make() { return std::shared_ptr<RestoreQueue>(new RestoreQueue()); }

RestoreQueue::RestoreQueue()
    : usersQueue_(runtime::DispatchQueue::concurrent("com.brambleoak.tessarune.restore.users",
                                                      runtime::QoS::userInitiated)),
      rootQueue_(runtime::DispatchQueue::concurrent("com.brambleoak.tessarune.restore.root",
                                                     runtime::QoS::userInitiated)) {}

bool RestoreQueue::submit(std::optional<uint32_t> uid, std::function<void()> work) {
    if (uid && *uid == 0) {
        launch(uid, std::move(work));
        return true;
    }
    const uint32_t key = uid.value_or(kUnknownUser);
    {
        std::lock_guard guard(lock_);
        auto& user = users_[key];
        // With 4 running and 32 waiting, a user's 37th job is refused. Work waits only while all
        // places are taken, so a free place means an empty waiting list and new work overtakes
        // nothing.
        if (user.running >= kRunningPerUser) {
            if (user.waiting.size() >= kWaitingPerUser) return false;
            user.waiting.push_back(std::move(work));
            return true;
        }
        ++user.running;
    }
    // Passing key instead of uid lets finished find the same entry for a caller without a known
    // uid.
    launch(key, std::move(work));
    return true;
}

void RestoreQueue::launch(std::optional<uint32_t> uid, std::function<void()> work) {
    const bool root = uid && *uid == 0;
    (root ? rootQueue_ : usersQueue_)->async([self = shared_from_this(), uid, work = std::move(work)] {
        // The user's running place goes back however the job ends: returned,
        // or thrown (the failure is logged; the queue's thread goes on).
        struct GiveBackPlace {
            RestoreQueue& queue;
            std::optional<uint32_t> uid;
            ~GiveBackPlace() {
                if (uid && *uid != 0) queue.finished(*uid);
            }
        } giveBack{*self, uid};
        try {
            work();
        } catch (const std::exception& e) {
            HelperLog::error(HelperLog::restore::jobThrew(e.what()));
        } catch (...) {
            HelperLog::error(HelperLog::restore::jobThrew("an unknown exception"));
        }
    });
}

void RestoreQueue::finished(uint32_t uid) {
    std::function<void()> next;
    {
        std::lock_guard guard(lock_);
        auto it = users_.find(uid);
        if (it == users_.end()) return;
        if (it->second.waiting.empty()) {
            if (--it->second.running == 0) users_.erase(it);
            return;
        }
        // The place passes straight to the next job, so running stays at 4 and a new submit cannot
        // slip in ahead of it.
        next = std::move(it->second.waiting.front());
        it->second.waiting.pop_front();
    }
    launch(uid, std::move(next));
}

}  // namespace tr::history
