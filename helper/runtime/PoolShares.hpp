// How a pool of the helper that every local user draws on (its
// connections, its history readers) is shared out. Root and administrators
// may take all of it; users together all but the reserve, each up to their
// bound, and while several use the pool no user takes past a fair share:
// the users' part divided among them and one more, so a user who comes
// next still finds a place. Waiting users count among them, and one who
// holds nothing goes before one who holds some. Nothing is taken back: a
// user past their share takes no more until under it again.
//
// It also keeps each user's recent use (places held over the last seconds),
// by which a pool orders the users waiting for it: a user who keeps the
// pool busy has a place again and again between two calls, and would
// otherwise meet "holds nothing" as often as one who rarely asks.
//
// Not locked: each pool calls it under its own lock, the one that guards
// what the pool lends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>

namespace tr::helper {

class PoolShares {
public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        size_t capacity = 0;
        // Kept for root and administrators.
        size_t reserve = 0;
        // What one user may hold however empty the pool.
        size_t perUser = 0;
    };
    enum class Refusal { none, full, userBound, share };
    // How far back recent use looks: a place held this long ago weighs
    // about a third of one held now. Longer than the turn of one of 20
    // users who keep the pool busy, who would otherwise seem to hold little.
    static constexpr std::chrono::seconds kUseWindow{30};

    explicit PoolShares(Limits limits, std::function<Clock::time_point()> now = Clock::now)
        : limits_(limits), now_(std::move(now)) {}

    // Whether the taker may have one more now: nothing names root or an
    // administrator.
    Refusal mayTake(std::optional<uid_t> user) const;
    void take(std::optional<uid_t> user);
    void giveBack(std::optional<uid_t> user);

    // A user waiting for the pool counts among those who share it, and is
    // served before those who hold some while they hold none.
    void startWaiting(uid_t user);
    void stopWaiting(uid_t user);

    size_t heldBy(uid_t user) const;
    // How many more users who are not administrators may take now, all of
    // them together (each still within their own bound and share).
    size_t leftForUsers() const;
    size_t held() const { return held_; }
    // One user's fair share now, counting `user` among the users.
    size_t shareOf(uid_t user) const;
    // Places the user held over the last seconds, in place-seconds, older
    // holding weighing less (time constant kUseWindow); 0 for a user who
    // held none lately. Of two users waiting, the one with less goes first.
    double recentUse(uid_t user) const;
    const Limits& limits() const { return limits_; }

private:
    struct User {
        size_t held = 0;
        size_t waiting = 0;
        // recentUse as of `since`.
        double use = 0;
        Clock::time_point since{};
        bool active() const { return held > 0 || waiting > 0; }
    };
    static double useAt(const User& u, Clock::time_point now);
    // Brings the user's use up to now before what they hold changes.
    User& userNow(uid_t user);
    // Users who hold and wait for nothing are kept only while their use
    // still counts.
    void forgetIdle();

    Limits limits_;
    std::function<Clock::time_point()> now_;
    size_t held_ = 0;        // by everyone
    size_t usersHeld_ = 0;   // by users who are not administrators
    std::map<uid_t, User> users_;
};

}  // namespace tr::helper
