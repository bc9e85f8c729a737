/*
 * Drives the installed helper from tests by running a client program as a child process and
 * turning its printed lines into JSON. One-off calls, listening and awaiting all end in runCalls,
 * which builds the client's argument list and sorts its output into replies, pushes and closed
 * connections. BackgroundClient forks and execs by itself, so the client keeps running while the
 * test goes on. The remaining helpers decode reply slots, read the helper's memory from /proc, pin
 * the CPUs, and build and run a comparison whose answers are large enough to make that memory
 * grow.
 */
#include "helper/service/tests/ServiceTestSupport.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "platform/xpc/Message.hpp"
#include "shared/protocol/Selectors.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::testing {

using nlohmann::json;

namespace {

std::string installedClient(const std::string& clientClass) {
    // Tests run clients from several threads at once: one copies, the rest
    // wait, or they would run a half-written file.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    // Static like the mutex, so an executable installed for one harness serves later harnesses in
    // the same process too. The stored string is the path that gets executed as argv[0].
    static std::map<std::string, std::string> installed;
    auto it = installed.find(clientClass);
    if (it != installed.end()) return it->second;
    // One copy per class: the installation names each executable once.
    TempDir staging("service-client");
    const std::string copy = staging.path() + "/service-client-" + clientClass;
    runChecked({"cp", TESSARUNE_SERVICE_TEST_CLIENT, copy});
    // The right side of the assignment is evaluated first, so if the installation throws, no empty
    // path is left in the map and the next call tries again.
    return installed[clientClass] = InstalledBuild::shared().addTestClient(clientClass, copy);
}

// Options go ahead of the method and argument pairs. The frames come back in the order the client
// printed them, so replies and pushes may be mixed.
std::vector<json> runCalls(InstalledHelper& helper, const std::vector<std::pair<std::string, json>>& calls,
                           std::optional<uid_t> asUser, const std::string& clientClass, int lingerMs,
                           const std::string& awaitedEvent = "") {
    std::vector<std::string> argv{installedClient(clientClass)};
    if (lingerMs > 0) argv.insert(argv.end(), {"--linger", std::to_string(lingerMs)});
    if (!awaitedEvent.empty()) argv.insert(argv.end(), {"--await", awaitedEvent});
    for (const auto& [method, args] : calls) argv.insert(argv.end(), {method, args.dump()});
    auto r = helper.runClient(argv, asUser);
    // Only a client that failed as a program throws here. A call the helper refused is part of the
    // output and comes back as a frame.
    if (r.status != 0) throw std::runtime_error("client failed: " + r.err);
    std::vector<json> out;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        // Kept as a JSON string instead of an object, which is how answered() tells a lost
        // connection from a frame error.
        if (line == "closed") out.push_back("closed");
        else if (line.rfind("event ", 0) == 0) out.push_back(json::parse(line.substr(6)));
        else out.push_back(json::parse(line));
    }
    return out;
}

}  // namespace

std::vector<json> ServiceHarness::calls(const std::vector<std::pair<std::string, json>>& list,
                                        std::optional<uid_t> asUser, const std::string& clientClass) {
    std::vector<json> out;
    for (auto& frame : runCalls(helper, list, asUser, clientClass, 0)) {
        // Pushes can arrive between replies. Dropping them keeps the index of a reply in step with
        // the index of its call.
        if (frame.contains("event")) continue;
        if (frame.contains("error")) out.push_back(json{{"error", frame["error"]}});
        else if (frame.contains("reply")) out.push_back(frame["reply"]);
        else out.push_back(frame);
    }
    return out;
}

json ServiceHarness::call(const std::string& method, json args, std::optional<uid_t> asUser,
                          const std::string& clientClass) {
    auto out = calls({{method, std::move(args)}}, asUser, clientClass);
    if (out.size() != 1) throw std::runtime_error("expected one reply");
    return out[0];
}

BackgroundClient::BackgroundClient(ServiceHarness& h, const std::vector<std::string>& arguments, uid_t user) {
    // The strings in argv and env must stay untouched from here to the fork: argvC and envC hold
    // pointers into them.
    std::vector<std::string> argv{installedClient("cli")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const std::vector<std::string> env = {"TESSARUNE_ROOT=" + h.helper.root(), "PATH=/usr/bin:/bin"};
    // Made before the fork: the child only execs.
    std::vector<char*> argvC, envC;
    for (const auto& s : argv) argvC.push_back(const_cast<char*>(s.c_str()));
    argvC.push_back(nullptr);
    for (const auto& s : env) envC.push_back(const_cast<char*>(s.c_str()));
    envC.push_back(nullptr);
    // The close-on-exec flag ends this descriptor in the client, but dup2 makes a copy without the
    // flag, so descriptor 1 stays open across the exec.
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) throw std::runtime_error("open /dev/null");
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(devNull, 1);
        // The user id goes last, because a process that has given up root may no longer change its
        // groups. If a step fails the child exits at once, so the client never runs with the
        // test's own rights.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(user, user, user) != 0)
            ::_exit(126);
        ::execve(argvC[0], argvC.data(), envC.data());
        ::_exit(127);
    }
    ::close(devNull);
    // Checked after the close, so a failed fork does not leak the descriptor.
    if (pid_ < 0) throw std::runtime_error("fork");
}

BackgroundClient::~BackgroundClient() {
    // kill() with 0 or -1 would signal a whole process group or nearly every process, so a missing
    // child must stop here.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Reaps the child so that it does not stay a zombie; a signal that interrupts the wait only
    // repeats it.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

// Runs in the foreground and hands back status and output as they are. Unlike runCalls it does not
// throw on a failing status, so the caller has to check it.
CommandResult ServiceHarness::runClient(const std::vector<std::string>& arguments, std::optional<uid_t> asUser) {
    std::vector<std::string> argv{installedClient("cli")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return helper.runClient(argv, asUser);
}

std::vector<json> ServiceHarness::callAndListen(const std::vector<std::pair<std::string, json>>& list, int lingerMs) {
    return runCalls(helper, list, std::nullopt, "cli", lingerMs);
}

std::vector<json> ServiceHarness::callAndAwait(const std::vector<std::pair<std::string, json>>& list,
                                               const std::string& event, int deadlineMs) {
    // The deadline travels as the linger time: it bounds the wait, and the awaited event can end
    // it sooner.
    return runCalls(helper, list, std::nullopt, "cli", deadlineMs, event);
}

::testing::AssertionResult ServiceHarness::answered(const json& reply) const {
    if (reply.is_array()) return ::testing::AssertionSuccess();
    const std::string why = reply == "closed" ? "the connection closed before the reply" : "not a reply array";
    return ::testing::AssertionFailure() << why << ": " << reply.dump() << "\nhelper log:\n" << helper.log();
}

std::vector<json> ServiceHarness::activity() const {
    std::vector<json> out;
    const std::string path = helper.under("/var/lib/Tessarune/activity.log");
    // A log that does not exist yet counts as no records, so tests can check that nothing was
    // written.
    if (::access(path.c_str(), F_OK) != 0) return out;
    std::istringstream lines(readFile(path));
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty()) out.push_back(json::parse(line));
    return out;
}

std::vector<std::string> ServiceHarness::snapshotNames() {
    auto reply = call("listSnapshotsOnVolume:includeSizes:forceSizeRefresh:reply:", {volumeUUID(), false, false});
    std::vector<std::string> names;
    for (const auto& r : dataJSON(reply[0])) names.push_back(r["name"]);
    return names;
}

// Labels run from manual-1 to manual-count, each created by a client run of its own. A fatal
// assertion returns only from this function; the calling test goes on unless it checks.
void ServiceHarness::createManualSnapshots(int count) {
    for (int i = 0; i < count; ++i) {
        auto made = call(kCreate, {volumeUUID(), "manual-" + std::to_string(i + 1)});
        ASSERT_TRUE(answered(made));
        ASSERT_EQ(code(made[1]), 0) << made.dump();
    }
}

size_t ServiceHarness::manualSnapshotCount() {
    const auto names = snapshotNames();
    return std::count_if(names.begin(), names.end(),
                         [](const std::string& n) { return n.find(".manual.") != std::string::npos; });
}

void ServiceHarness::awaitTick() {
    // The call only opens a connection to listen on; its answer is not looked at. The wait lasts
    // up to 90 seconds.
    auto frames = callAndAwait({{"protocolVersionWithReply:", json::array()}}, "freeSpaceUpdateWithJsonStates:", 90000);
    ASSERT_TRUE(std::any_of(frames.begin(), frames.end(), [](const json& f) {
        return f.value("event", "") == "freeSpaceUpdateWithJsonStates:";
    })) << helper.log();
}

std::string base64(const std::string& bytes) { return xpc::base64Encode(bytes); }
std::string unbase64(const std::string& text) { return xpc::base64Decode(text).value_or(""); }
// A string slot is base64 around JSON text. A null slot, as failed calls have, gives null JSON,
// which iterates as empty.
json dataJSON(const json& slot) {
    if (slot.is_array() || slot.is_object()) return slot;  // a listing or a search: its text is in the frame
    return slot.is_string() ? json::parse(unbase64(slot)) : json();
}

// Success is a null slot, so anything but an object counts as code 0.
int64_t code(const nlohmann::json& slot) { return slot.is_object() ? slot.value("code", int64_t(0)) : 0; }

std::string description(const nlohmann::json& slot) {
    return slot.is_object() ? slot.value("description", "") : "";
}

void writeCreatingFolders(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeFile(path, content);
}

}  // namespace tr::testing

namespace tr::testing {

long anonymousResidentKB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
    return -1;
}

OnTwoCPUs::OnTwoCPUs() {
    CPU_ZERO(&saved_);
    // Leaves restore_ false, so the destructor does not apply a mask that was never read.
    if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    // Takes the lowest CPUs allowed: from {3, 5, 7} it picks 3 and 5, and from a single CPU just
    // that one. The mask applies to the calling thread and is inherited by what it starts later,
    // so this object must exist before the helper does.
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
        if (CPU_ISSET(cpu, &saved_)) {
            CPU_SET(cpu, &two);
            ++taken;
        }
    restore_ = ::sched_setaffinity(0, sizeof two, &two) == 0;
}

OnTwoCPUs::~OnTwoCPUs() {
    if (restore_) (void)::sched_setaffinity(0, sizeof saved_, &saved_);
}

json largeLocalComparison(const std::string& root) {
    namespace fs = std::filesystem;
    const std::string left = root + "/left", right = root + "/right";
    fs::create_directories(left);
    fs::create_directories(right);
    std::string deep = right;
    // Each level adds a slash and 250 equal letters, 'a' to 'n', so 14 levels add 14 * 251 = 3514
    // bytes. A single name stays below the usual limit of 255 bytes.
    for (int level = 0; level < 14; ++level) deep += "/" + std::string(250, char('a' + level));
    fs::create_directories(deep);
    const std::string stem(200, 'n');
    for (int i = 0; i < kLargeComparisonFiles; ++i) {
        // Adding 100000000 and cutting the first digit pads the number to eight digits: 42 becomes
        // "00000042". The name has 209 bytes, so with the folders and "/right" a path is 3730
        // bytes longer than root, which must be short enough to stay within Linux's limit of 4096.
        const std::string path = deep + "/" + stem + "-" + std::to_string(100000000 + i).substr(1);
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
        ::close(fd);
    }
    return json{left, right, false, nullptr};
}

UnreadComparisonBurst unreadComparisonBurst(ServiceHarness& h, const std::vector<uid_t>& users, const json& arguments,
                                            std::chrono::seconds wait) {
    constexpr long kBackWithinKB = 64L * 1024;
    const std::string method(protocol::sel::compareLocalPaths);
    UnreadComparisonBurst out;
    // Read before any flood starts, as both the baseline and the first peak.
    out.beforeKB = out.peakKB = anonymousResidentKB(h.helper.pid());
    std::vector<std::future<CommandResult>> floods;
    for (const uid_t uid : users)
        floods.push_back(std::async(std::launch::async, [&h, &arguments, &method, uid] {
            return h.runClient({"--flood", "64", "2", "4000", method, arguments.dump()}, uid);
        }));
    // The floods run at the same time but are waited for in turn, with a memory reading about
    // every 100 ms until the last one ends. The threads use this function's locals by reference,
    // which holds because it does not return before they finish.
    for (auto& flood : floods) {
        while (flood.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
            out.peakKB = std::max(out.peakKB, anonymousResidentKB(h.helper.pid()));
        const auto result = flood.get();
        // Keeps the first failure only and does not throw, so the measurements still reach the
        // caller.
        if (result.status != 0 && out.clientError.empty())
            out.clientError = "client exited " + std::to_string(result.status) + ": " + result.err;
    }
    // Every client has closed its connections.
    const auto closed = std::chrono::steady_clock::now();
    for (;;) {
        out.afterKB = anonymousResidentKB(h.helper.pid());
        out.afterClose =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed);
        // With 50,000 kB before and 110,000 after, the difference of 60,000 is below 65,536 and
        // counts as back.
        out.back = out.afterKB - out.beforeKB < kBackWithinKB;
        // Tested after the reading, so even a wait of zero seconds yields one.
        if (out.back || out.afterClose >= wait) return out;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

}  // namespace tr::testing
