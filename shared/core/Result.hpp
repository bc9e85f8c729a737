// Result<T>: a value or an Error. Failures are values, never exceptions, so
// nothing throws across the socket.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "shared/core/Error.hpp"

namespace tr {

// Keeps a T or an Error in one variant, and the slot's index tells success (0) from failure (1).
// The constructors are implicit, so a function can return either one directly. Callers check ok()
// before they take the value or the error; the accessors assert it. Moving out through takeError()
// leaves the index as it was, so the result still counts as failed.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }

    const Error& error() const { assert(!ok()); return std::get<1>(v_); }
    Error&& takeError() { assert(!ok()); return std::get<1>(std::move(v_)); }

    T valueOr(T fallback) const { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, Error> v_;
};

// Success is the absence of an error, so a default-constructed result is a success.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}
    static Result success() { return Result(); }

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { assert(!ok()); return *error_; }
    Error&& takeError() { assert(!ok()); return std::move(*error_); }

private:
    std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace tr
