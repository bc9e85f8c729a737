// A scripted helper for snapshot mount leases: every call recorded as a
// line, answered at once or, with `hold`, when the test says.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/core/versions/SnapshotMountLeases.hpp"

namespace tr::app::testing {

inline std::string pathOf(uint64_t xid) { return fmt::format("/media/Data-u1@snap-{}", xid); }

// Records every call as a line; answers at once unless `hold` is set, in
// which case answer() releases the held calls in the order they came.
class ScriptedLeaseEndpoint final : public MountLeaseEndpoint {
public:
    std::vector<std::string> calls;
    bool hold = false;
    std::set<uint64_t> mountedBefore;
    std::map<uint64_t, Error> mountErrors;
    std::optional<Error> pinError;
    int tokens = 0;

    void mount(const std::string&, const std::string&, uint64_t xid, const std::string&,
               std::function<void(Result<LeaseMount>)> done) override {
        calls.push_back(fmt::format("mount {}", xid));
        later([this, xid, done] {
            if (auto e = mountErrors.find(xid); e != mountErrors.end()) return done(e->second);
            done(LeaseMount{pathOf(xid), !mountedBefore.count(xid)});
        });
    }
    void pin(const std::string& path, const std::string&, const std::optional<std::string>& token,
             std::function<void(Result<std::string>)> done) override {
        calls.push_back(fmt::format("pin {} {}", path, token.value_or("-")));
        later([this, token, done] {
            if (pinError) return done(*pinError);
            done(token.value_or(fmt::format("t{}", ++tokens)));
        });
    }
    void unpin(const std::string& token, std::function<void(::tr::Status)> done) override {
        calls.push_back("unpin " + token);
        later([done] { done(::tr::Status{}); });
    }
    void unmount(const std::string& path, std::function<void(::tr::Status)> done) override {
        calls.push_back("unmount " + path);
        later([done] { done(::tr::Status{}); });
    }

    // Answers the held calls, and those they lead to, until none is left.
    void answer() {
        while (!held_.empty()) {
            auto next = std::move(held_.front());
            held_.pop_front();
            next();
        }
    }
    void answerOne() {
        auto next = std::move(held_.front());
        held_.pop_front();
        next();
    }
    size_t heldCount() const { return held_.size(); }
    std::vector<std::string> take() { return std::exchange(calls, {}); }

private:
    void later(std::function<void()> fn) {
        if (hold)
            held_.push_back(std::move(fn));
        else
            fn();
    }
    std::deque<std::function<void()>> held_;
};

}  // namespace tr::app::testing
