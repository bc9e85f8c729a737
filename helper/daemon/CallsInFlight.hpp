// What one user who is not an administrator may have taken in and not yet
// answered, over all their connections: calls waiting in a queue or a gate,
// or running, and the bytes of their arguments. A client that writes calls
// without reading the answers must not grow the helper or its threads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace tr::daemon {

// The sentence of every per-user refusal that asks to try again later;
// `held` says what the user has already ("2 history reads running and 256
// waiting").
std::string tryAgainLater(std::string_view held);

class CallsInFlight {
public:
    // Above the application's and the file manager's busiest moment together
    // (64 and 18 calls at once), far below a flood.
    static constexpr size_t kCallsPerUser = 256;
    static constexpr size_t kArgumentBytesPerUser = size_t(64) << 20;

    // Gives back its share when it goes: when the call is answered, or when
    // the last thing that could answer it is dropped.
    class Token {
    public:
        Token() = default;
        Token(Token&& other) noexcept { *this = std::move(other); }
        Token& operator=(Token&& other) noexcept;
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
        ~Token() { release(); }
        void release();

    private:
        friend class CallsInFlight;
        Token(CallsInFlight* owner, uid_t uid, size_t bytes) : owner_(owner), uid_(uid), bytes_(bytes) {}
        CallsInFlight* owner_ = nullptr;
        uid_t uid_ = 0;
        size_t bytes_ = 0;
    };

    CallsInFlight(size_t calls = kCallsPerUser, size_t bytes = kArgumentBytesPerUser)
        : callsPerUser_(calls), bytesPerUser_(bytes) {}
    CallsInFlight(const CallsInFlight&) = delete;
    CallsInFlight& operator=(const CallsInFlight&) = delete;

    // The helper's one account.
    static CallsInFlight& shared();

    // A share for one call of `uid` whose arguments take `bytes`; nothing
    // when the user holds as many calls or bytes as the bounds allow.
    std::optional<Token> take(uid_t uid, size_t bytes);
    // The sentence a call past the bounds is answered with.
    std::string refusal() const;

    size_t callsOf(uid_t uid) const;

    // About what `args` hold in memory, counted without recursion (an
    // argument may nest deeply).
    static size_t bytesOf(const nlohmann::json& args);

private:
    void give(uid_t uid, size_t bytes);
    struct Held {
        size_t calls = 0;
        size_t bytes = 0;
    };
    const size_t callsPerUser_;
    const size_t bytesPerUser_;
    mutable std::mutex mutex_;
    std::unordered_map<uid_t, Held> held_;
};

}  // namespace tr::daemon
