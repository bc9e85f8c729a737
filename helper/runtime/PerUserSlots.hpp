// One piece of root's work at a time per user: the helper does costly work
// (a walk of two trees, a smartctl run) for anyone, and one user must not
// hold many of its threads at once.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <set>

namespace tr::helper {

class PerUserSlots {
public:
    // A user's slot while held; given back when destroyed, however the work
    // ended.
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&& other) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot();
        bool held() const { return owner_ != nullptr; }

    private:
        friend class PerUserSlots;
        Slot(PerUserSlots* owner, uid_t uid) : owner_(owner), uid_(uid) {}
        void giveBack() noexcept;
        PerUserSlots* owner_ = nullptr;
        uid_t uid_ = 0;
    };

    // The user's slot, or an empty one while another call of theirs holds it.
    Slot take(uid_t uid);

private:
    std::mutex mutex_;
    std::set<uid_t> holders_;
};

}  // namespace tr::helper
