/*
 * Counts the unanswered calls and argument bytes of each user and refuses a call that would pass
 * the bounds. take books a share under the mutex and returns a Token; releasing or destroying the
 * Token books it back through give. An entry exists in the map only while its user holds at least
 * one call, so idle users take no room.
 */
#include "helper/daemon/CallsInFlight.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace tr::daemon {

std::string tryAgainLater(std::string_view held) {
    return "You have " + std::string(held) + " already, the most one user may have. Try again in a moment.";
}

// The share held so far is given back before the other one is taken over. The source keeps its
// numbers, but without an owner it gives nothing back.
CallsInFlight::Token& CallsInFlight::Token::operator=(Token&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        uid_ = other.uid_;
        bytes_ = other.bytes_;
    }
    return *this;
}

// Clearing the owner first makes a second release, or the destructor after one, do nothing.
void CallsInFlight::Token::release() {
    if (auto* owner = std::exchange(owner_, nullptr)) owner->give(uid_, bytes_);
}

CallsInFlight& CallsInFlight::shared() {
    // Never destroyed: a call may be answered on a thread that outlives main.
    static auto* account = new CallsInFlight();
    return *account;
}

std::optional<CallsInFlight::Token> CallsInFlight::take(uid_t uid, size_t bytes) {
    std::lock_guard lock(mutex_);
    auto& held = held_[uid];
    // One call of any size passes when the user has none: the frame's own
    // limit bounds it.
    if (held.calls >= callsPerUser_ || (held.calls > 0 && held.bytes + bytes > bytesPerUser_)) {
        // The lookup above has just created this entry; a refused user without calls must not
        // leave it behind.
        if (held.calls == 0) held_.erase(uid);
        return std::nullopt;
    }
    ++held.calls;
    held.bytes += bytes;
    return Token(this, uid, bytes);
}

void CallsInFlight::give(uid_t uid, size_t bytes) {
    std::lock_guard lock(mutex_);
    const auto it = held_.find(uid);
    if (it == held_.end()) return;
    // The sizes are unsigned, so the subtraction is capped to keep it from wrapping around.
    it->second.bytes -= std::min(it->second.bytes, bytes);
    if (--it->second.calls == 0) held_.erase(it);
}

size_t CallsInFlight::callsOf(uid_t uid) const {
    std::lock_guard lock(mutex_);
    const auto it = held_.find(uid);
    return it == held_.end() ? 0 : it->second.calls;
}

std::string CallsInFlight::refusal() const {
    // Shifting by 20 turns bytes into whole MiB: 67108864 becomes 64.
    return tryAgainLater(std::to_string(callsPerUser_) + " calls or " + std::to_string(bytesPerUser_ >> 20) +
                         " MiB of arguments waiting for an answer");
}

// Walks the tree with its own stack of pointers, so args must stay unchanged meanwhile. {"a":"xy"}
// counts 32 for the object, 1 for the key, 32 for the text's node and 2 for its characters: 67.
size_t CallsInFlight::bytesOf(const nlohmann::json& args) {
    // A value's node and, for text, its characters.
    constexpr size_t kNode = 32;
    size_t total = 0;
    std::vector<const nlohmann::json*> pending{&args};
    while (!pending.empty()) {
        const auto* value = pending.back();
        pending.pop_back();
        total += kNode;
        if (value->is_string()) total += value->get_ref<const std::string&>().size();
        else if (value->is_binary()) total += value->get_binary().size();
        else if (value->is_object())
            for (auto member = value->begin(); member != value->end(); ++member) {
                total += member.key().size();
                pending.push_back(&*member);
            }
        else if (value->is_array())
            for (const auto& element : *value) pending.push_back(&element);
    }
    return total;
}

}  // namespace tr::daemon
