// At most one line a second for each uid, for a kind of line that a local
// user can make the helper write at will (a refused or rejected connection,
// a bad frame): a flood of them must not push everything else out of the
// log. The lines left out are counted and named by the next one written.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace tr::HelperLog {

class LineLimiter {
public:
    using Clock = std::chrono::steady_clock;
    // The key of a line whose peer could not be named.
    static constexpr uint32_t kUnknownUID = UINT32_MAX;

    explicit LineLimiter(Clock::duration spacing = std::chrono::seconds(1)) : spacing_(spacing) {}

    // When the line is to be written: how many of the uid's lines of this
    // kind were left out since its last one. Nothing when it is left out.
    std::optional<uint64_t> admit(uint32_t uid, Clock::time_point now = Clock::now()) {
        std::lock_guard guard(lock_);
        auto [slot, fresh] = slots_.try_emplace(uid);
        if (!fresh && now - slot->second.last < spacing_) {
            ++slot->second.leftOut;
            return std::nullopt;
        }
        const uint64_t leftOut = slot->second.leftOut;
        slot->second = {now, 0};
        // Uids that went quiet with nothing left out need no slot.
        if (slots_.size() > kSlotsBeforeSweep)
            std::erase_if(slots_, [&](const auto& entry) {
                return entry.second.leftOut == 0 && now - entry.second.last >= spacing_;
            });
        return leftOut;
    }
    // The line to write, ending with how many of its kind were left out
    // since the last one; nothing when this one is left out.
    std::optional<std::string> line(uint32_t uid, std::string text, Clock::time_point now = Clock::now()) {
        const auto leftOut = admit(uid, now);
        if (!leftOut) return std::nullopt;
        if (*leftOut > 0) text += fmt::format(" ({} more left unlogged since the last such line)", *leftOut);
        return text;
    }

private:
    static constexpr size_t kSlotsBeforeSweep = 256;
    struct Slot {
        Clock::time_point last{};
        uint64_t leftOut = 0;
    };
    const Clock::duration spacing_;
    std::mutex lock_;
    std::map<uint32_t, Slot> slots_;
};

}  // namespace tr::HelperLog
