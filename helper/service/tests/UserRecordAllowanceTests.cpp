#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "helper/service/UserRecordAllowance.hpp"

using namespace std::chrono_literals;
using tr::HelperEvent;
using tr::service::UserRecordAllowance;

namespace {

// One a second on a clock the test moves; `written` is the log.
struct Records {
    UserRecordAllowance::Clock::time_point now{};
    std::vector<HelperEvent> written;
    std::shared_ptr<UserRecordAllowance> allowance = UserRecordAllowance::make(
        [this](const HelperEvent& e) -> std::optional<tr::Error> {
            written.push_back(e);
            return std::nullopt;
        },
        nullptr, 1s, [this] { return now; });

    void record(uint32_t uid, HelperEvent::Kind kind, const std::string& detail) {
        HelperEvent e;
        e.kind = kind;
        e.detail = detail;
        e.succeeded = true;
        (void)allowance->record(uid, e);
    }
    std::vector<std::string> details() const {
        std::vector<std::string> out;
        for (const auto& e : written) out.push_back(e.detail);
        return out;
    }
};

using Kind = HelperEvent::Kind;

}  // namespace

// Whatever is left out is written by kind: a kept record names its own
// kind's count, the flush every other one, as the last record of the kind.
TEST(UserRecordAllowance, NothingLeftOutGoesUncounted) {
    Records r;
    r.record(1000, Kind::diffSnapshots, "compared");
    r.record(1000, Kind::mountSnapshot, "mounted 1");
    r.record(1000, Kind::mountSnapshot, "mounted 2");
    r.record(1000, Kind::diffSnapshots, "compared again");
    r.record(1001, Kind::mountSnapshot, "another user mounted");
    EXPECT_EQ(r.details(), (std::vector<std::string>{"compared", "another user mounted"}));

    // The user goes on a second later with a comparison: it names the one
    // comparison left out, not the mounts.
    r.now += 1s;
    r.record(1000, Kind::diffSnapshots, "compared a third time");
    EXPECT_EQ(r.written.back().detail, "compared a third time (1 more such records of this user left unrecorded)");

    // The user stops: the flush writes the mounts.
    r.allowance->flush();
    ASSERT_EQ(r.written.size(), 4u);
    EXPECT_EQ(r.written.back().kind, Kind::mountSnapshot);
    EXPECT_EQ(r.written.back().detail, "mounted 2 (1 more such records of this user left unrecorded)");

    // Nothing is written twice.
    r.allowance->flush();
    r.now += 1s;
    r.record(1000, Kind::mountSnapshot, "mounted 3");
    EXPECT_EQ(r.details().back(), "mounted 3");
    EXPECT_EQ(r.written.size(), 5u);
}
