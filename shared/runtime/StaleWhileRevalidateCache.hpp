// One expensive value, recomputed by one caller at a time while the others
// go on with the last value. A generation counter refuses a value whose
// computation began before the latest invalidation.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace tr::runtime {

template <class T>
class StaleWhileRevalidateCache {
public:
    struct RefreshToken {
        uint64_t generation = 0;
        // No value, or an invalidated one: compute from scratch, reuse nothing.
        bool requiresAuthoritativeRefresh = true;
    };

    struct Claim {
        enum class Kind { fresh, refresh, stale, unavailable };
        Kind kind = Kind::unavailable;
        // fresh and stale: the value to use; refresh: the stale value, if any.
        std::optional<T> value;
        RefreshToken token;  // meaningful for refresh only
    };

    // The caller that gets `refresh` must call complete() or abandon()
    // exactly once, on every path.
    Claim claim(bool forceRefresh = false) {
        std::lock_guard lock(mutex_);
        if (refreshInFlight_)
            return value_ ? Claim{Claim::Kind::stale, value_, {}} : Claim{Claim::Kind::unavailable, std::nullopt, {}};
        if (!invalidated_ && !forceRefresh && value_) return Claim{Claim::Kind::fresh, value_, {}};
        refreshInFlight_ = true;
        return Claim{Claim::Kind::refresh, value_, RefreshToken{generation_, invalidated_ || !value_}};
    }

    // Offers a computed value; false when an invalidation came in between and
    // the value was dropped. `invalidated` true keeps the next claim asking
    // for an authoritative refresh while this value is served as stale.
    bool complete(T newValue, const RefreshToken& token, bool invalidated) {
        std::lock_guard lock(mutex_);
        refreshInFlight_ = false;
        if (token.generation != generation_) return false;
        value_ = std::move(newValue);
        invalidated_ = invalidated;
        return true;
    }

    // Ends a refresh without a value; the last good value stays.
    void abandon(const RefreshToken& token) {
        std::lock_guard lock(mutex_);
        refreshInFlight_ = false;
        if (token.generation != generation_) invalidated_ = true;
    }

    void invalidate() {
        std::lock_guard lock(mutex_);
        ++generation_;
        invalidated_ = true;
    }

private:
    std::mutex mutex_;
    std::optional<T> value_;
    uint64_t generation_ = 0;
    bool invalidated_ = true;
    bool refreshInFlight_ = false;
};

}  // namespace tr::runtime
