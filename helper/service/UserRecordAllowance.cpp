#include "helper/service/UserRecordAllowance.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "shared/core/Date.hpp"

namespace tr::service {

std::string leftUnrecordedSuffix(uint64_t count) {
    return fmt::format(" ({} more such records of this user left unrecorded)", count);
}

std::shared_ptr<UserRecordAllowance> UserRecordAllowance::make(Append append,
                                                               std::shared_ptr<runtime::DispatchQueue> queue,
                                                               Clock::duration spacing,
                                                               std::function<Clock::time_point()> now) {
    return std::shared_ptr<UserRecordAllowance>(
        new UserRecordAllowance(std::move(append), std::move(queue), spacing, std::move(now)));
}

UserRecordAllowance::UserRecordAllowance(Append append, std::shared_ptr<runtime::DispatchQueue> queue,
                                         Clock::duration spacing, std::function<Clock::time_point()> now)
    : append_(std::move(append)), queue_(std::move(queue)), spacing_(spacing), now_(std::move(now)) {}

std::optional<Error> UserRecordAllowance::record(uint32_t uid, HelperEvent event) {
    bool kept = false, scheduleFlush = false;
    uint64_t sameKindLeftOut = 0;
    {
        std::lock_guard guard(lock_);
        const auto now = now_();
        User& user = users_[uid];
        kept = !user.lastKept || now - *user.lastKept >= spacing_;
        if (kept) {
            user.lastKept = now;
            if (auto it = user.leftOut.find(event.kind); it != user.leftOut.end()) {
                sameKindLeftOut = it->second.count;
                user.leftOut.erase(it);
            }
            // Uids that went quiet with nothing left out need no entry.
            if (users_.size() > kUsersBeforeSweep)
                std::erase_if(users_, [&](const auto& entry) {
                    return entry.second.leftOut.empty() && now - *entry.second.lastKept >= spacing_;
                });
        } else {
            LeftOut& leftOut = user.leftOut[event.kind];
            ++leftOut.count;
            leftOut.last = std::move(event);
            scheduleFlush = queue_ && !flushDue_;
            if (scheduleFlush) flushDue_ = true;
        }
    }
    if (scheduleFlush)
        queue_->asyncAfter(kFlushDelay, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->flush();
        });
    if (!kept) return std::nullopt;
    if (sameKindLeftOut > 0) event.detail += leftUnrecordedSuffix(sameKindLeftOut);
    return append_(event);
}

void UserRecordAllowance::flush() {
    std::vector<HelperEvent> pending;
    {
        std::lock_guard guard(lock_);
        flushDue_ = false;
        for (auto& [uid, user] : users_) {
            for (auto& [kind, leftOut] : user.leftOut) {
                // The last one left out stands for its kind, with the count
                // of the others.
                // It keeps its own time, that of the last record it counts:
                // the flush may come up to kFlushDelay later. Readers follow
                // the log by position, so a record older than the one before
                // it is still found.
                HelperEvent event = std::move(leftOut.last);
                if (leftOut.count > 1) event.detail += leftUnrecordedSuffix(leftOut.count - 1);
                pending.push_back(std::move(event));
            }
            user.leftOut.clear();
        }
    }
    for (const auto& event : pending) (void)append_(event);
}

}  // namespace tr::service
