// One call's completion: the reply, the connection's error, the watchdog and a
// cancellation all race to resume it, and only the first counts. The caller
// waits on it; every resume is safe from any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "shared/core/Result.hpp"

namespace tr::client {

// What the watchdog and the connection need of a guard, whatever its result type.
class CallGuardBase {
public:
    explicit CallGuardBase(std::string operation) : operation_(std::move(operation)) {}
    virtual ~CallGuardBase() = default;
    virtual bool resumeThrowing(Error error) = 0;
    virtual bool isDone() const = 0;
    const std::string& operation() const { return operation_; }

private:
    std::string operation_;
};

template <class T>
class ContinuationGuard final : public CallGuardBase {
public:
    using CallGuardBase::CallGuardBase;

    // True when this resume decided the call.
    bool resume(Result<T> result) {
        {
            std::lock_guard lock(lock_);
            if (done_) return false;
            done_ = true;
            result_.emplace(std::move(result));
        }
        cv_.notify_all();
        return true;
    }
    bool resumeThrowing(Error error) override { return resume(Result<T>(std::move(error))); }

    bool isDone() const override {
        std::lock_guard lock(lock_);
        return done_;
    }

    // Suspends the caller until the first resume.
    Result<T> wait() {
        std::unique_lock lock(lock_);
        cv_.wait(lock, [&] { return done_; });
        return *result_;
    }

    // The same, for the call's one caller: the result (a snapshot list can be
    // thousands of records) is moved out rather than copied.
    Result<T> take() {
        std::unique_lock lock(lock_);
        cv_.wait(lock, [&] { return done_; });
        return std::move(*result_);
    }

private:
    mutable std::mutex lock_;
    std::condition_variable cv_;
    bool done_ = false;
    std::optional<Result<T>> result_;
};

}  // namespace tr::client
