// The success records of a user who is not an administrator in the shared
// activity log: one a second per uid, so mounts, unmounts and comparisons
// asked for without end cannot rotate everyone else's records away. What is
// left out is counted by kind. A kept record names how many of its own kind
// were left out since; every other count is written, as the last record of
// its kind left out, by a flush at most kFlushDelay after the first one, so
// a user who stops, or whose last call was of another kind, still leaves a
// trace. One delayed flush for all users, on one serial queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "shared/core/Error.hpp"
#include "shared/events/HelperEvent.hpp"
#include "shared/runtime/DispatchQueue.hpp"

namespace tr::service {

class UserRecordAllowance : public std::enable_shared_from_this<UserRecordAllowance> {
public:
    using Clock = std::chrono::steady_clock;
    using Append = std::function<std::optional<Error>(const HelperEvent&)>;
    static constexpr std::chrono::seconds kFlushDelay{30};

    // `queue` runs the delayed flush; none: only flush() writes the counts.
    static std::shared_ptr<UserRecordAllowance> make(Append append, std::shared_ptr<runtime::DispatchQueue> queue,
                                                     Clock::duration spacing = std::chrono::seconds(1),
                                                     std::function<Clock::time_point()> now = &Clock::now);

    // Appends the record when the uid's allowance admits it, naming how many
    // of its kind were left out since; answers the append's error. A record
    // left out is counted and answers nothing.
    std::optional<Error> record(uint32_t uid, HelperEvent event);
    // Writes every count not yet written (the delayed flush).
    void flush();

private:
    UserRecordAllowance(Append append, std::shared_ptr<runtime::DispatchQueue> queue, Clock::duration spacing,
                        std::function<Clock::time_point()> now);

    struct LeftOut {
        uint64_t count = 0;
        HelperEvent last;
    };
    struct User {
        std::optional<Clock::time_point> lastKept;
        std::map<HelperEvent::Kind, LeftOut> leftOut;
    };
    static constexpr size_t kUsersBeforeSweep = 256;

    const Append append_;
    const std::shared_ptr<runtime::DispatchQueue> queue_;
    const Clock::duration spacing_;
    const std::function<Clock::time_point()> now_;
    std::mutex lock_;  // guards users_ and flushDue_
    std::map<uint32_t, User> users_;
    bool flushDue_ = false;
};

// " (<n> more such records of this user left unrecorded)"
std::string leftUnrecordedSuffix(uint64_t count);

}  // namespace tr::service
