// One smartctl run per disk and one started per user at a time, every outcome
// reused for 25 seconds, a sleeping drive answered from the same disk's last
// good report for an hour; on a FakeClock with a scripted runner.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <sys/sysmacros.h>

#include "helper/disks/SmartReports.hpp"
#include "shared/protocol/HelperProtocol.hpp"
#include "shared/runtime/FakeClock.hpp"

namespace tr::disks {
namespace {

using runtime::BoundedProcessRunner::Output;
using namespace std::chrono_literals;

// Holds the canned outputs and switches that stand in for the real tool. The callbacks made in
// make() capture this object, so it must outlive the SmartReports it built and stay where it is.
// Changes to identity, trusted, hold, during and script are seen by the next callback, while
// anyName is read once, in make(). The script needs at least one entry before a run is made.
struct Scripted {
    runtime::FakeClock clock;
    std::vector<Output> script;  // one per run, the last one repeated
    // Atomic because tests spin on it from the main thread while another thread is inside the run.
    // The other fields have no such protection and are changed only when no run can be reading
    // them.
    std::atomic<int> runs{0};
    std::vector<std::string> lastArguments;
    std::chrono::milliseconds hold{0};
    bool trusted = true;
    bool anyName = false;  // every well-formed name a whole disk
    std::function<void()> during;  // in the run, after its hold
    // The sequence is optional and can be reset. Tests change the number or the sequence alone to
    // make the same name stand for another disk.
    DiskIdentity identity{makedev(7, 0), 41};

    SmartReports make() {
        SmartReports::Options o;
        o.clock = &clock;
        // The choice falls here, so a test must set anyName before it calls make(). Without it the
        // real checkWholeDisk looks at this machine, which is why those tests need a disk that
        // exists.
        if (anyName) o.checkDisk = [](const std::string&) { return Status(); };
        else o.checkDisk = checkWholeDisk;
        // Reads the field at each call, so a change made between two reports, or by during in the
        // middle of a run, is noticed.
        o.identify = [this](const std::string&) { return std::optional<DiskIdentity>(identity); };
        o.smartctlPath = "/bin/sh";  // exists; never run
        o.trusted = [this](const std::string&, std::string* why) {
            if (!trusted) *why = "writable by its group";
            return trusted;
        };
        o.run = [this](const std::string&, const std::vector<std::string>& arguments) {
            // Counted before the hold, so a test that sees runs leave 0 knows the run is under way
            // and has the hold's time left to act. With two script entries, runs 0 and 1 take
            // entries 0 and 1, and run 5 takes min(5, 1) = 1, the last.
            const int n = runs++;
            lastArguments = arguments;
            // This sleeps in real time. The FakeClock does not move with it, so a held run does
            // not age any outcome.
            std::this_thread::sleep_for(hold);
            // Comes before the output is handed back, so a throw here leaves the run without a
            // result, and a changed identity is in place before the run ends.
            if (during) during();
            return script[std::min<size_t>(static_cast<size_t>(n), script.size() - 1)];
        };
        return SmartReports(o);
    }
};

Output good(std::string body = R"({"smart_status":{"passed":true}})") { return {0, std::move(body), "", false}; }

// smartctl's status 2 with the messages it printed.
Output status2(std::vector<std::string> messages) {
    // Begins as an array, not null, so that status2({}) prints "messages":[] and tests an empty
    // list rather than a missing one.
    nlohmann::json list = nlohmann::json::array();
    for (auto& m : messages) list.push_back({{"string", m}, {"severity", "error"}});
    return {2, nlohmann::json{{"smartctl", {{"exit_status", 2}, {"messages", list}}}}.dump(), "", false};
}
// Both texts are sent with status 2 and the same severity, so only the wording tells a sleeping
// drive from one that could not be opened.
const char* kAsleep = "Device is in STANDBY mode, exit(2)";
const char* kBridge = "/dev/sdb: Unknown USB bridge [0x1234:0x5678 (0x100)]";

// A whole disk every machine has: the first one sysfs lists.
std::string someWholeDisk() {
    for (const char* name : {"loop0", "sda", "vda", "nvme0n1", "xvda"})
        if (checkWholeDisk(name).ok()) return name;
    // Empty tells the calling test to skip itself, since the real disk check would refuse any name
    // it could pass.
    return {};
}

TEST(SmartReports, RefusesNamesThatAreNoCurrentWholeDisk) {
    Scripted s;
    s.script = {good()};
    auto reports = s.make();
    // The first six names fail on their form, the last three are well formed but name no whole
    // disk, and each group has its own sentence. The name with a NUL byte is given its length, 4,
    // because it would otherwise end at "sd".
    struct Case {
        std::string name, sentence;
    } cases[] = {
        {"", "Malformed disk name"},
        {"../sda", "Malformed disk name"},
        {"/dev/sda", "Malformed disk name"},
        {"SDA", "Malformed disk name"},
        {std::string(300, 'a'), "Malformed disk name"},
        {std::string("sd\0a", 4), "Malformed disk name"},
        {"loop0s256", "loop0s256 is not a whole disk"},
        {"sda1", "sda1 is not a whole disk"},
        {"zzz9", "zzz9 is not a whole disk"},
    };
    for (const auto& c : cases) {
        auto r = reports.report(c.name);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().code, 1099);
        EXPECT_EQ(r.error().description, c.sentence);
    }
    // The script would have answered with a good report, so this shows that the names were turned
    // away before the runner was reached.
    EXPECT_EQ(s.runs, 0);
}

TEST(SmartReports, AcceptsRunsByStatusAndShapeAndReusesEveryOutcome) {
    const std::string disk = someWholeDisk();
    if (disk.empty()) GTEST_SKIP() << "no whole disk on this machine";
    // Status 64 with a JSON object is accepted while status 4 with the same body is not, so a
    // nonzero status alone does not decide. A zero status is not enough either: the output must be
    // a JSON object, and an array is refused.
    struct Case {
        Output out;
        std::string reason;  // empty: accepted
    } cases[] = {
        {good(), ""},
        {{64, R"({"a":1})", "", false}, ""},
        {{4, R"({"a":1})", "", false}, "smartctl exited with status 4"},
        {{0, "not json", "", false}, "smartctl's output is not a JSON object"},
        {{0, "[1,2]", "", false}, "smartctl's output is not a JSON object"},
        {{-3, "", "Process output exceeded the 8388608-byte limit", false},
         "Process output exceeded the 8388608-byte limit"},
        {{-2, "", "Process exceeded its 20-second deadline", true}, "Process exceeded its 20-second deadline"},
        {{2, "", "", false}, "smartctl could not open the drive"},
        {status2({kBridge}), "smartctl could not open the drive"},
        {status2({kAsleep}), "the drive is asleep and has not been read yet"},
    };
    for (const auto& c : cases) {
        // A new Scripted and new reports for each case, as an outcome kept from the case before
        // would answer this one without a run.
        Scripted s;
        // The second entry differs from every first one, so its text proves that a second run took
        // place.
        s.script = {c.out, good(R"({"second":true})")};
        auto reports = s.make();
        auto r = reports.report(disk);
        if (c.reason.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().description;
            EXPECT_EQ(*r, c.out.stdoutData);
            EXPECT_EQ(s.lastArguments, (std::vector<std::string>{"-j", "-a", "-n", "standby", "/dev/" + disk}));
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.reason;
        EXPECT_EQ(r.error().code, 1099);
        EXPECT_EQ(r.error().description, "SMART data is unavailable for " + disk + ": " + c.reason);
        // A failure answers for 25 s as a good report does; then it runs again.
        s.clock.advance(24s);
        EXPECT_EQ(reports.report(disk).error().description, r.error().description);
        EXPECT_EQ(s.runs, 1);
        // 24 s and 1 s make exactly 25 s, at which the outcome no longer answers. The pair of
        // checks pins the limit from both sides.
        s.clock.advance(1s);
        auto again = reports.report(disk);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(*again, R"({"second":true})");
        EXPECT_EQ(s.runs, 2);
    }
}

TEST(SmartReports, ASleepingDriveIsAnsweredFromItsOwnRecentReportOnly) {
    const std::string disk = someWholeDisk();
    if (disk.empty()) GTEST_SKIP() << "no whole disk on this machine";
    Scripted s;
    s.script = {good(R"({"n":1})"), status2({kAsleep})};
    auto reports = s.make();
    EXPECT_EQ(*reports.report(disk), R"({"n":1})");
    s.clock.advance(24s);
    EXPECT_EQ(*reports.report(disk), R"({"n":1})");
    EXPECT_EQ(s.runs, 1);
    // At 25 s the first outcome has expired, so a second run is made and finds the drive asleep.
    // The answer is still {"n":1}, and only the run count shows that it was not simply reused.
    s.clock.advance(1s);
    EXPECT_EQ(*reports.report(disk), R"({"n":1})") << "asleep: the last good report";
    EXPECT_EQ(s.runs, 2);

    const std::string asleep = "SMART data is unavailable for " + disk + ": the drive is asleep and has not been read yet";
    const auto nothing = [](Scripted&) {};
    // before changes the setup ahead of the first report, after changes it once that report has
    // expired. Without a change the second call would get {"n":1}, as above, so each refusal is
    // due to its one change.
    struct Case {
        const char* what;
        std::function<void(Scripted&)> before, after;
    } cases[] = {
        {"another disk under the same name", nothing, [](Scripted& x) { x.identity.sequence = 42; }},
        {"another device number", nothing, [](Scripted& x) { x.identity.number = makedev(7, 1); }},
        {"a kernel without disk sequence numbers", [](Scripted& x) { x.identity.sequence.reset(); }, nothing},
        {"a report an hour old", nothing, [](Scripted& x) { x.clock.advance(std::chrono::hours(1)); }},
    };
    for (const auto& c : cases) {
        Scripted x;
        x.script = {good(R"({"n":1})"), status2({kAsleep})};
        c.before(x);
        auto fresh = x.make();
        ASSERT_TRUE(fresh.report(disk).ok());
        // Past the 25 s of reuse, so that the second report reaches the sleeping answer. The last
        // case adds an hour to this, which makes its report 3625 s old.
        x.clock.advance(25s);
        c.after(x);
        auto r = fresh.report(disk);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().description, asleep) << c.what;
    }
}

TEST(SmartReports, AnOpenFailureCarriesSmartctlsOwnMessages) {
    const std::string disk = someWholeDisk();
    if (disk.empty()) GTEST_SKIP() << "no whole disk on this machine";
    // Messages are joined by newlines. One that is a byte too long is left out whole while the
    // next is kept, and a long list is cut at kMaxMessages, which must not exceed 20 for that case
    // to hold. The last case shows that messages also come along with a status other than 2.
    struct Case {
        Output out;
        std::optional<std::string> messages;
    } cases[] = {
        {status2({kBridge, "Please specify device type with the -d option."}),
         std::string(kBridge) + "\nPlease specify device type with the -d option."},
        {status2({std::string(SmartReports::kMaxMessageBytes + 1, 'x'), kBridge}), std::string(kBridge)},
        {status2(std::vector<std::string>(20, kBridge)),
         fmt::format("{}", fmt::join(std::vector<std::string>(SmartReports::kMaxMessages, kBridge), "\n"))},
        {status2({}), std::nullopt},
        {{2, "not json", "", false}, std::nullopt},
        {{4, nlohmann::json{{"smartctl", {{"messages", {{{"string", kBridge}}}}}}}.dump(), "", false},
         std::string(kBridge)},
    };
    for (const auto& c : cases) {
        Scripted s;
        s.script = {c.out};
        auto r = s.make().report(disk);
        ASSERT_FALSE(r.ok());
        // With no usable message the error has no underlying one at all, rather than one with an
        // empty description.
        if (!c.messages) {
            EXPECT_FALSE(r.error().underlying) << c.out.stdoutData;
            continue;
        }
        ASSERT_TRUE(r.error().underlying) << c.out.stdoutData;
        EXPECT_EQ(r.error().underlying->domain, protocol::kSmartctlMessagesDomain);
        EXPECT_EQ(r.error().underlying->description, *c.messages);
    }
}

// The application asks for one disk twice at once (its monitor and its
// table): both take the one run. Only a call that would start another run
// counts against its user.
TEST(SmartReports, OneRunStartedPerUserAtATime) {
    Scripted s;
    // Lets "diska" and "diskb" pass as disks, so the test needs none on the machine.
    s.anyName = true;
    s.script = {good()};
    // The time in which the refused call must arrive: after the first run has ended, "diskb" would
    // be run instead of refused.
    s.hold = 300ms;
    auto reports = s.make();
    std::thread first([&] { EXPECT_TRUE(reports.report("diska", 1000).ok()); });
    while (s.runs == 0) std::this_thread::sleep_for(1ms);
    // Meanwhile: another disk for the same user is refused; the same disk,
    // for that user, root or another user, waits for the run.
    auto other = reports.report("diskb", 1000);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().description, "A SMART report you asked for is still being read; try again in a moment.");
    std::vector<std::thread> waiters;
    // No uid stands for root here. A waiter that comes after the run has ended is answered by the
    // kept outcome, as the FakeClock stands still, so the count stays 1 either way.
    for (std::optional<uid_t> as : {std::optional<uid_t>(1000), std::optional<uid_t>(), std::optional<uid_t>(1001)})
        waiters.emplace_back([&, as] { EXPECT_TRUE(reports.report("diska", as).ok()); });
    first.join();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(s.runs, 1);
    // Once answered, the user starts the other disk's run.
    EXPECT_TRUE(reports.report("diskb", 1000).ok());
    EXPECT_EQ(s.runs, 2);
}

// A run that throws still ends: its waiters are answered, its user may
// start the next one and the disk is run again.
TEST(SmartReports, ARunThatThrowsGivesEverythingBack) {
    Scripted s;
    s.anyName = true;
    s.script = {good()};
    s.hold = 300ms;
    // Thrown after the hold, so there is time for a second caller to join the run before it fails.
    s.during = [] { throw std::runtime_error("out of memory"); };
    auto reports = s.make();
    // The caller that started the run gets the exception itself, while the one that only waited
    // gets an error result.
    std::thread first([&] { EXPECT_THROW((void)reports.report("diska", 1000), std::runtime_error); });
    while (s.runs == 0) std::this_thread::sleep_for(1ms);
    // Has to join within the 300 ms. A later call would start a run of its own, whose exception
    // nothing here catches.
    auto waited = reports.report("diska", 1001);
    first.join();
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error().description, "SMART data is unavailable for diska: the report could not be read");
    // Cleared after the join, when no run can be reading it.
    s.during = nullptr;
    EXPECT_TRUE(reports.report("diska", 1000).ok());
    // The clock was not advanced, so the second run shows that the failed one left no outcome to
    // be reused.
    EXPECT_EQ(s.runs, 2);
}

// The name now stands for another disk than when the run began: its answer
// is no one's, and nothing of it is kept for either disk.
TEST(SmartReports, ADiskThatChangedDuringItsRunIsNotAnswered) {
    const std::string disk = someWholeDisk();
    if (disk.empty()) GTEST_SKIP() << "no whole disk on this machine";
    struct Case {
        const char* what;
        std::function<void(DiskIdentity&)> change;
    } cases[] = {
        {"a new sequence number", [](DiskIdentity& d) { d.sequence = 42; }},
        {"a new device number", [](DiskIdentity& d) { d.number = makedev(7, 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scripted s;
        // One entry for each run: the good report of the first disk, the answer of the run in
        // which the disk changes, and the sleeping new disk.
        s.script = {good(R"({"n":1})"), good(R"({"n":2})"), status2({kAsleep})};
        auto reports = s.make();
        ASSERT_TRUE(reports.report(disk).ok());
        // Lets the first report expire, since the change happens only inside a run.
        s.clock.advance(25s);
        s.during = [&] { c.change(s.identity); };
        auto r = reports.report(disk);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().description, "SMART data is unavailable for " + disk + ": the disk changed while it was being read");
        s.during = nullptr;
        // The new disk is run again, and asleep it has no report of its own.
        auto next = reports.report(disk);
        // Either {"n":1} or {"n":2} kept under the new identity would have been given here for the
        // sleeping drive.
        ASSERT_FALSE(next.ok());
        EXPECT_EQ(next.error().description, "SMART data is unavailable for " + disk + ": the drive is asleep and has not been read yet");
        // The third run came with no time passed, so the refusal before it was not reused either.
        EXPECT_EQ(s.runs, 3);
    }
}

TEST(SmartReports, UntrustedOrMissingSmartctlIsNeverRun) {
    const std::string disk = someWholeDisk();
    if (disk.empty()) GTEST_SKIP() << "no whole disk on this machine";
    Scripted s;
    s.script = {good()};
    s.trusted = false;
    auto reports = s.make();
    auto r = reports.report(disk);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().description, "SMART data is unavailable for " + disk + ": smartctl is not trusted: writable by its group");

    // Options of its own, with the clock and the disk, identity and trust checks left at their
    // defaults. Its runner adds to the same counter, so the one check at the end covers both
    // halves.
    SmartReports::Options o;
    o.smartctlPath = "/nonexistent/smartctl";
    o.run = [&](const std::string&, const std::vector<std::string>&) {
        ++s.runs;
        return good();
    };
    auto missing = SmartReports(o).report(disk);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().description, "SMART data is unavailable for " + disk + ": smartctl is not installed");
    EXPECT_EQ(s.runs, 0);
}

TEST(SmartReports, ConcurrentCallersShareOneRun) {
    const std::string disk = someWholeDisk();
    if (disk.empty()) GTEST_SKIP() << "no whole disk on this machine";
    Scripted s;
    s.script = {good()};
    // Keeps the run open while the ten threads start. One that comes late takes the kept outcome,
    // which leaves the count at 1 as well.
    s.hold = 200ms;
    auto reports = s.make();
    std::vector<std::thread> callers;
    std::atomic<int> answered{0};
    for (int i = 0; i < 10; ++i)
        callers.emplace_back([&] {
            if (reports.report(disk).ok()) ++answered;
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(answered, 10);
    EXPECT_EQ(s.runs, 1);
}

}  // namespace
}  // namespace tr::disks
