// The tool run in this process against a scripted helper on a real socket,
// with volumes, streams, standard input and the mount table made up here.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/CLI.hpp"
#include "shared/client/tests/FakeHelper.hpp"
#include "shared/protocol/RecordJson.hpp"
#include "shared/protocol/Selectors.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::cli::testing {

using nlohmann::json;
using client::testing::FakeHelper;
namespace sel = protocol::sel;

// Builds a volume of kind btrfs, the kind that can hold snapshots; a test that needs another kind
// overwrites fileSystemKind afterwards. A null mount makes an unmounted volume. Sizes and
// container stay at their defaults.
inline APFSVolume makeVolume(std::string id, std::string name, std::string bsd, std::optional<std::string> mount) {
    APFSVolume v;
    v.id = std::move(id);
    v.name = std::move(name);
    v.bsdName = std::move(bsd);
    v.mountPath = std::move(mount);
    v.fileSystemKind = "btrfs";
    return v;
}

// Only name, xid and creation time are set, so size, protection, tag and display name keep their
// defaults until a test fills them in.
inline SnapshotRecord snap(std::string name, uint64_t xid, double created) {
    SnapshotRecord r;
    r.name = std::move(name);
    r.xid = xid;
    r.createdAt = Date{created};
    return r;
}

// A reply is the pair [value, error]: here the payload with a null error, while errorReply puts
// null first and the error second.
inline json dataReply(const std::string& text) { return json::array({client::testing::dataArgText(text), nullptr}); }
template <class T>
json recordReply(const T& value) {
    return dataReply(protocol::encodeJSON(value));
}
inline json errorReply(const Error& e) { return json::array({nullptr, json(e)}); }

// Member order matters: the socket file lies in `dir` and `client` takes its path from `helper`,
// so each must be built after the one it uses and destroyed before it.
struct CLIHarness {
    tr::testing::TempDir dir{"tessarune-cli"};
    FakeHelper helper{dir.file("helper.sock")};
    client::HelperClient client{
        client::HelperClient::Configuration{helper.socketPath(), FakeHelper::selfRequirement(), nullptr}};
    std::vector<APFSVolume> volumes;
    // With `quickListing`, the process's two listings, each counted (the
    // quick one may run on a thread of its own).
    bool quickListing = false;
    std::atomic<int> quickListings{0}, detailedListings{0};
    std::map<std::string, std::vector<SnapshotRecord>> snapshots;  // by volume UUID; absent: the listing fails
    std::set<std::string> mountPoints;
    std::vector<std::string> input;  // lines of standard input
    bool terminal = false;
    // No program is at this path, so a test of the container table has to point it at a script of
    // its own.
    std::string diskutil = "/nonexistent/diskutil";
    std::string buildCommit;
    double listingDeadline = client::kListSnapshotsTimeout;
    std::string out, err;
    std::mutex errLock;  // the spinner writes from its own thread

    static constexpr const char* kDataID = "11111111-1111-1111-1111-111111111111";
    static constexpr const char* kBackupID = "22222222-2222-2222-2222-222222222222";

    CLIHarness() {
        volumes = {makeVolume(kDataID, "Data", "loop0", "/mnt/data"),
                   makeVolume(kBackupID, "Backup", "loop1", "/mnt/backup")};
        helper.answer(std::string(sel::protocolVersion), json::array({TessaruneXPC::protocolVersion}));
        // The handler looks in `snapshots` at the time of the call, so a test may change the map
        // between runs. An empty list is a successful answer; a missing key is the error.
        helper.on(std::string(sel::listSnapshots), [this](const json& args) -> std::optional<json> {
            auto it = snapshots.find(args[0].get<std::string>());
            if (it == snapshots.end())
                return errorReply(TessaruneError::make(TessaruneErrorCode::volumeNotFound, "Volume is gone"));
            return client::testing::jsonTextReply(protocol::encodeJSON(it->second));
        });
    }

    // The lambdas read the harness live through `this`, but terminal, diskutil, buildCommit,
    // listingDeadline and quickListing are taken when this is called: set them before run(). The
    // result must not outlive the harness.
    Environment environment() {
        Environment env;
        env.client = &client;
        env.listVolumes = [this] {
            ++detailedListings;
            return volumes;
        };
        if (quickListing)
            env.listVolumesQuickly = [this] {
                ++quickListings;
                return volumes;
            };
        env.writeOut = [this](std::string_view t) { out += t; };
        env.writeErr = [this](std::string_view t) {
            std::lock_guard lock(errLock);
            err += t;
        };
        env.stderrIsTerminal = terminal;
        // Takes the lines from the front, one per call; once none is left it reports the end of
        // input.
        env.readLine = [this](bool) -> std::optional<std::string> {
            if (input.empty()) return std::nullopt;
            auto line = input.front();
            input.erase(input.begin());
            return line;
        };
        env.diskutilPath = diskutil;
        env.buildCommit = buildCommit;
        env.listingDeadline = listingDeadline;
        env.mountRoot = dir.path() + "/media";
        // One set, `mountPoints`, answers this and the two path checks below, so a path added
        // there is at once a mount point and a snapshot mount.
        env.snapshotMountsMade = [this] {
            return Result<SnapshotMountRecord::LivePaths>(
                SnapshotMountRecord::LivePaths{std::vector<std::string>(mountPoints.begin(), mountPoints.end()), {}});
        };
        env.isMountPoint = [this](const std::string& p) { return mountPoints.count(p) > 0; };
        env.isSnapshotMount = [this](const std::string& p) { return mountPoints.count(p) > 0; };
        return env;
    }

    // Clears the text of the run before, but not the helper's record of calls: callsOf and
    // workCalls count over all runs of one harness.
    int run(std::vector<std::string> args) {
        out.clear();
        err.clear();
        CLI cli(environment());
        int status = cli.run(args);
        // The handler is static, shared by the whole process, so it is reset before the next run
        // or test.
        client::HelperClient::setAuditWarningHandler(nullptr);
        return status;
    }

    // The calls of one method, in order.
    std::vector<json> callsOf(std::string_view method) {
        // This local hides the member of the same name; the captured standard output is not
        // touched.
        std::vector<json> out;
        for (auto& c : helper.calls())
            if (c.method == method) out.push_back(c.args);
        return out;
    }
    // Every call but the protocol check.
    size_t workCalls() {
        size_t n = 0;
        for (auto& c : helper.calls()) n += c.method != sel::protocolVersion;
        return n;
    }
};

}  // namespace tr::cli::testing
