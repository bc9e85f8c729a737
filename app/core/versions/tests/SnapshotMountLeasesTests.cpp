// The mount lease registry on a fake clock against a scripted helper: the
// helper calls it makes, in their order, for each way of sharing a mount.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/core/versions/SnapshotMountLeases.hpp"
#include "app/core/versions/tests/ScriptedLeaseEndpoint.hpp"
#include "shared/core/Cancellation.hpp"
#include "app/tests/QtTestSupport.hpp"
#include "shared/runtime/FakeClock.hpp"

namespace tr::app {
namespace {

using namespace std::chrono_literals;
using Key = SnapshotMountLeases::Key;
using testing::pathOf;
using testing::ScriptedLeaseEndpoint;

// The registry treats failed pins by their kind: this one keeps the lease for another try at the
// next pass, while kRevoked drops it. kNoSnapshot is used for a mount that is refused.
const Error kUnreachable{kTessaruneErrorDomain, 1099, "The helper is not reachable.", {}, {}, {}};
const Error kRevoked = TessaruneError::make(
    TessaruneErrorCode::snapshotInUse,
    "An administrator unmounted a snapshot of this pin; mount it again before pinning it.");
const Error kNoSnapshot{kTessaruneErrorDomain, 1003, "Snapshot no longer exists", {}, {}, {}};

// Requests with the same xid share the key {"u1", xid}, so two holders asking for 7 meet on one
// lease.
SnapshotMountLeases::Request request(uint64_t xid) { return {"u1", "Data", xid, fmt::format("snap-{}", xid)}; }

struct Harness {
    Harness() { testing::ensureApplication(); }
    ScriptedLeaseEndpoint endpoint;
    runtime::FakeClock clock;
    std::vector<std::string> logs;
    // Declared after the endpoint, the clock and the logs because it is built from them and writes
    // to them.
    SnapshotMountLeases leases{endpoint, clock, [this](const std::string& line) { logs.push_back(line); }};
    // A list for each holder and not a single value, so a holder that is answered twice is
    // noticed.
    std::map<std::string, std::vector<std::string>> answers;  // holder -> path or error text

    void acquire(uint64_t xid, const std::string& holder) {
        leases.acquire(request(xid), holder, [this, holder](Result<std::string> r) {
            answers[holder].push_back(r ? *r : "error: " + r.error().description);
        });
    }
    // One renewal period: pins are renewed 30 s apart, and the pump delivers what the timer
    // queued.
    void pass() {
        clock.advance(30s);
        testing::pump();
    }
};

TEST(SnapshotMountLeases, SharingAndReleasing) {
    struct Case {
        const char* name;
        std::function<void(Harness&)> steps;
        // Calls are recorded as text. A pin names the path and the token it renews, with "-" for a
        // first pin that has none; tokens are numbered t1, t2 and so on as pins are granted.
        std::vector<std::string> calls;
        size_t leasesLeft;
    };
    const std::vector<Case> cases = {
        {"two holders share one mount; the last one out unpins, then unmounts",
         [](Harness& h) {
             h.acquire(7, "a");
             // The second holder joins the existing lease without a helper call. Releasing "a" is
             // silent too, and only the release of "b" sends the unpin and the unmount.
             h.acquire(7, "b");
             h.leases.release("a");
             EXPECT_EQ(h.leases.holders({"u1", 7}), std::set<std::string>{"b"});
             h.leases.release("b");
         },
         {"mount 7", "pin " + pathOf(7) + " -", "unpin t1", "unmount " + pathOf(7)},
         0},
        {"a mount made before is unpinned but never unmounted",
         [](Harness& h) {
             // The helper reports this mount as already there. The registry still pins it, but
             // leaves it mounted at the end because it didn't make it.
             h.endpoint.mountedBefore = {7};
             h.acquire(7, "a");
             h.leases.release("a");
         },
         {"mount 7", "pin " + pathOf(7) + " -", "unpin t1"},
         0},
        {"one release ends every lease of its holder",
         [](Harness& h) {
             h.acquire(7, "a");
             h.acquire(8, "a");
             h.leases.release("a");
         },
         {"mount 7", "pin " + pathOf(7) + " -", "mount 8", "pin " + pathOf(8) + " -", "unpin t1",
          "unmount " + pathOf(7), "unpin t2", "unmount " + pathOf(8)},
         0},
        {"releasing a holder of nothing changes nothing",
         [](Harness& h) {
             h.acquire(7, "a");
             h.leases.release("nobody");
         },
         {"mount 7", "pin " + pathOf(7) + " -"},
         1},
        {"after the last lease a new one pins afresh, without a token",
         [](Harness& h) {
             h.acquire(7, "a");
             h.leases.release("a");
             // The old token went with the old lease. Sending t1 again would try to renew a pin
             // that has been given back.
             h.acquire(7, "b");
         },
         {"mount 7", "pin " + pathOf(7) + " -", "unpin t1", "unmount " + pathOf(7), "mount 7",
          "pin " + pathOf(7) + " -"},
         1},
        {"a release with leases left touches only the released mount, unpin before unmount",
         [](Harness& h) {
             h.acquire(7, "a");
             h.acquire(8, "b");
             // Empties the record, so the expected calls start at the release. The pass afterwards
             // must renew lease 8 with t2 and send nothing more for 7.
             h.endpoint.take();
             h.leases.release("a");
             h.pass();
         },
         {"unpin t1", "unmount " + pathOf(7), "pin " + pathOf(8) + " t2"},
         1},
        {"a refused mount reaches the caller and leaves no lease",
         [](Harness& h) {
             h.endpoint.mountErrors.emplace(7, kNoSnapshot);
             h.acquire(7, "a");
             // A lease left behind by the refused mount would try to renew its pin here and add a
             // call.
             h.pass();
             EXPECT_EQ(h.answers["a"], std::vector<std::string>{"error: Snapshot no longer exists"});
         },
         {"mount 7"},
         0},
    };
    for (const auto& c : cases) {
        // A new harness for each case, so tokens start at t1 again and no lease carries over.
        Harness h;
        c.steps(h);
        EXPECT_EQ(h.endpoint.calls, c.calls) << c.name;
        EXPECT_EQ(h.leases.leaseCount(), c.leasesLeft) << c.name;
        EXPECT_TRUE(h.logs.empty()) << c.name << ": " << fmt::format("{}", h.logs);
    }
}

TEST(SnapshotMountLeases, OverlappingAcquisitionsShareOneMount) {
    Harness h;
    // Replies are kept back until answer() is called, so both acquisitions arrive while the mount
    // is still under way.
    h.endpoint.hold = true;
    h.acquire(7, "a");
    h.acquire(7, "b");
    EXPECT_EQ(h.endpoint.calls, std::vector<std::string>{"mount 7"});
    // Answers the mount and also the pin that the mount's answer sends, so both calls are in the
    // record afterwards.
    h.endpoint.answer();
    EXPECT_EQ(h.endpoint.take(), (std::vector<std::string>{"mount 7", "pin " + pathOf(7) + " -"}));
    EXPECT_EQ(h.answers["a"], std::vector<std::string>{pathOf(7)});
    EXPECT_EQ(h.answers["b"], std::vector<std::string>{pathOf(7)});
    // Either holder alone keeps the mount.
    h.leases.release("a");
    // Lets through anything the release might have sent, so the empty record proves that no unpin
    // or unmount went out.
    h.endpoint.answer();
    EXPECT_TRUE(h.endpoint.take().empty());
    EXPECT_EQ(h.leases.leasedPath({"u1", 7}), pathOf(7));
}

TEST(SnapshotMountLeases, OverlappingAcquisitionsShareOneRefusal) {
    Harness h;
    h.endpoint.hold = true;
    h.endpoint.mountErrors.emplace(7, kNoSnapshot);
    h.acquire(7, "a");
    h.acquire(7, "b");
    h.endpoint.answer();
    EXPECT_EQ(h.endpoint.calls, std::vector<std::string>{"mount 7"});
    EXPECT_EQ(h.answers["a"], std::vector<std::string>{"error: Snapshot no longer exists"});
    // The second holder gets the same refusal without a mount attempt of its own.
    EXPECT_EQ(h.answers["b"], h.answers["a"]);
    EXPECT_EQ(h.leases.leaseCount(), 0u);
}

TEST(SnapshotMountLeases, HolderReleasedWhileMountingIsAnsweredWithACancellation) {
    struct Case {
        const char* name;
        std::vector<std::string> released;
        std::vector<std::string> calls;
        std::set<std::string> holdersLeft;
    };
    // With nobody left, the mount that arrives late is undone at once; no pin was made, so there
    // is none to give back. With "b" still waiting, the same release changes nothing for the
    // helper and the pin follows as usual.
    const std::vector<Case> cases = {
        {"the only holder: the new mount is unmounted, never pinned", {"a"}, {"mount 7", "unmount " + pathOf(7)}, {}},
        {"one of two: the other keeps it", {"a"}, {"mount 7", "pin " + pathOf(7) + " -"}, {"b"}},
    };
    for (const auto& c : cases) {
        Harness h;
        h.endpoint.hold = true;
        h.acquire(7, "a");
        if (c.holdersLeft.count("b")) h.acquire(7, "b");
        for (const auto& holder : c.released) h.leases.release(holder);
        h.endpoint.answer();
        EXPECT_EQ(h.endpoint.calls, c.calls) << c.name;
        EXPECT_EQ(h.leases.holders({"u1", 7}), c.holdersLeft) << c.name;
        EXPECT_EQ(h.answers["a"], std::vector<std::string>{"error: The operation was cancelled."}) << c.name;
    }
    // The one answer comes at the release, never again from the mount.
    Harness h;
    h.endpoint.hold = true;
    std::vector<bool> cancelled;
    h.leases.acquire(request(7), "a", [&](Result<std::string> r) {
        // Records whether the answer is a cancellation, judged by its domain. A second answer from
        // the late mount would add another entry.
        cancelled.push_back(!r && r.error().domain == kCancellationErrorDomain);
    });
    h.leases.release("a");
    h.endpoint.answer();
    EXPECT_EQ(cancelled, std::vector<bool>{true});
}

TEST(SnapshotMountLeases, TwentyLeasesEachRenewTheirOwnPinEveryThirtySeconds) {
    Harness h;
    for (uint64_t xid = 1; xid <= 20; ++xid) h.acquire(xid, "window");
    auto first = h.endpoint.take();
    EXPECT_EQ(std::count_if(first.begin(), first.end(), [](const auto& c) { return c.ends_with(" -"); }), 20);
    for (int round = 0; round < 3; ++round) {
        // Just short of the period, so nothing may go out. Round 0 ends at 59 s and round 1 checks
        // again at 88 s, so the next renewal is timed from when the last pass ran and not from
        // fixed 30 s marks.
        h.clock.advance(29s);
        testing::pump();
        EXPECT_TRUE(h.endpoint.take().empty()) << "round " << round;
        h.pass();
        auto renewals = h.endpoint.take();
        std::set<std::string> expected;
        for (uint64_t xid = 1; xid <= 20; ++xid) expected.insert(fmt::format("pin {} t{}", pathOf(xid), xid));
        // Compared as a set because the order of renewals isn't fixed. The count below catches
        // duplicates, which a set would hide.
        EXPECT_EQ(std::set<std::string>(renewals.begin(), renewals.end()), expected) << "round " << round;
        EXPECT_EQ(renewals.size(), 20u);
    }
    EXPECT_TRUE(h.logs.empty());
    h.leases.release("window");
    h.pass();
    auto last = h.endpoint.take();
    EXPECT_EQ(last.size(), 40u);  // an unpin and an unmount each, nothing renewed
    EXPECT_EQ(last.front(), "unpin t1");
    EXPECT_EQ(last[1], "unmount " + pathOf(1));
}

TEST(SnapshotMountLeases, PinAnswerAfterReleaseIsUnpinnedBeforeTheUnmount) {
    struct Case {
        const char* name;
        // Chooses which pin is unanswered at the release: the first one, whose token isn't known
        // yet, or a renewal of t1.
        bool renewalInFlight;  // else the first pin
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"first pin", false, {"mount 7", "pin " + pathOf(7) + " -", "unpin t1", "unmount " + pathOf(7)}},
        {"renewal",
         true,
         {"mount 7", "pin " + pathOf(7) + " -", "pin " + pathOf(7) + " t1", "unpin t1", "unmount " + pathOf(7)}},
    };
    for (const auto& c : cases) {
        Harness h;
        h.endpoint.hold = true;
        h.acquire(7, "a");
        if (c.renewalInFlight) {
            h.endpoint.answer();  // the mount and the first pin
            h.pass();
        } else {
            // Answers just the mount. The pin sent in response is held, which leaves exactly one
            // open call as in the other case.
            h.endpoint.answerOne();  // the mount; its pin waits
        }
        ASSERT_EQ(h.endpoint.heldCount(), 1u) << c.name;
        const auto sent = h.endpoint.calls.size();
        // The release has to wait: for a first pin, the token to unpin comes with the answer.
        // Unmounting earlier would leave that pin behind on a mount that is gone.
        h.leases.release("a");
        EXPECT_EQ(h.endpoint.calls.size(), sent) << c.name << ": nothing goes out before the pin answers";
        h.endpoint.answer();
        EXPECT_EQ(h.endpoint.calls, c.calls) << c.name;
        EXPECT_EQ(h.leases.leaseCount(), 0u) << c.name;
    }
}

TEST(SnapshotMountLeases, RevokedPinDropsTheLeaseAndTheNextAcquireMountsAgain) {
    Harness h;
    h.acquire(7, "a");
    h.acquire(8, "a");
    h.endpoint.take();
    // Applies to each pin until it is reset, so both leases are refused in the same pass and each
    // writes a log line.
    h.endpoint.pinError = kRevoked;
    h.pass();
    h.endpoint.pinError.reset();
    EXPECT_EQ(h.leases.leaseCount(), 0u);
    EXPECT_EQ(h.logs.size(), 2u);
    // Starts from nothing: a mount, then a pin without a token, which is granted t3 as the third
    // pin of this harness. The pass renews t3, and neither t1 nor t2 is sent again.
    h.acquire(7, "a");
    h.pass();
    h.leases.release("a");
    EXPECT_EQ(h.endpoint.calls,
              (std::vector<std::string>{"pin " + pathOf(7) + " t1", "pin " + pathOf(8) + " t2", "mount 7",
                                        "pin " + pathOf(7) + " -", "pin " + pathOf(7) + " t3", "unpin t3",
                                        "unmount " + pathOf(7)}));
}

TEST(SnapshotMountLeases, UnreachableHelperLogsEachPassAndKeepsTheLeases) {
    Harness h;
    h.acquire(7, "a");
    h.endpoint.take();
    h.endpoint.pinError = kUnreachable;
    // One try for each pass and no quicker retry in between: three passes give three pins and
    // three log lines, with the lease and its token kept.
    for (int i = 0; i < 3; ++i) h.pass();
    EXPECT_EQ(h.logs, std::vector<std::string>(
                          3, std::string(SnapshotMountLeases::kPinFailedPrefix) + "The helper is not reachable."));
    EXPECT_EQ(h.endpoint.calls, std::vector<std::string>(3, "pin " + pathOf(7) + " t1"));
    EXPECT_EQ(h.leases.leasedPath({"u1", 7}), pathOf(7));
    h.endpoint.pinError.reset();
    // Once the helper answers again, the same token is renewed without a new mount, and the log
    // stays at three lines.
    h.pass();
    EXPECT_EQ(h.endpoint.calls.back(), "pin " + pathOf(7) + " t1");
    EXPECT_EQ(h.logs.size(), 3u);
}

}  // namespace
}  // namespace tr::app
