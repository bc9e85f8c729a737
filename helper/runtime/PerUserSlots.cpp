/*
 * Lends each uid one slot at a time: its entry in holders_ is the loan, and a Slot's non-null
 * owner_ is the duty to erase it, which a move hands on.
 */
#include "helper/runtime/PerUserSlots.hpp"

#include <utility>

namespace tr::helper {

PerUserSlots::Slot::Slot(Slot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), uid_(other.uid_) {}

PerUserSlots::Slot& PerUserSlots::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        // Must come before owner_ is overwritten, or the old uid would stay in holders_.
        giveBack();
        owner_ = std::exchange(other.owner_, nullptr);
        uid_ = other.uid_;
    }
    return *this;
}

PerUserSlots::Slot::~Slot() { giveBack(); }

void PerUserSlots::Slot::giveBack() noexcept {
    if (!owner_) return;
    std::lock_guard lock(owner_->mutex_);
    owner_->holders_.erase(uid_);
    owner_ = nullptr;
}

PerUserSlots::Slot PerUserSlots::take(uid_t uid) {
    std::lock_guard lock(mutex_);
    if (!holders_.insert(uid).second) return {};
    return {this, uid};
}

}  // namespace tr::helper
