// The command line's words (the input split at zero bytes) through the whole
// tool: command, option and operand parsing, against a scripted helper that
// answers the version check and the listing, and refuses everything else.
#include <filesystem>

#include "cli/CLI.hpp"
#include "fuzz/CliFixtures.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "shared/client/tests/FakeHelper.hpp"
#include "shared/core/Error.hpp"
#include "shared/protocol/RecordJson.hpp"
#include "shared/protocol/Selectors.hpp"

namespace {

using tr::client::testing::FakeHelper;
using nlohmann::json;

// More words add no new parsing; they only slow each run down.
constexpr size_t kMaxWords = 12;

struct Tool {
    FakeHelper helper{tr::fuzz::scratchRoot() + "/helper.sock"};
    tr::client::HelperClient client{
        tr::client::HelperClient::Configuration{helper.socketPath(), FakeHelper::selfRequirement(), nullptr}};
    std::vector<tr::volumes::APFSVolume> volumes = tr::fuzz::cliVolumes();

    Tool() {
        namespace sel = tr::protocol::sel;
        helper.answer(std::string(sel::protocolVersion), json::array({tr::TessaruneXPC::protocolVersion}));
        const auto listing = tr::protocol::encodeJSON(tr::fuzz::cliSnapshots());
        helper.answer(std::string(sel::listSnapshots),
                      tr::client::testing::jsonTextReply(listing));
        const tr::Error refused =
            tr::TessaruneError::make(tr::TessaruneErrorCode::internalError, "Refused by the fuzz helper.");
        helper.otherwise([refused](const json&) { return std::optional<json>(json::array({nullptr, json(refused)})); });
    }

    tr::cli::Environment environment() {
        tr::cli::Environment env;
        env.client = &client;
        env.listVolumes = [this] { return volumes; };
        env.writeOut = [](std::string_view) {};
        env.writeErr = [](std::string_view) {};
        env.readLine = [](bool) -> std::optional<std::string> { return std::nullopt; };
        env.diskutilPath = "/nonexistent/diskutil";
        env.mountRoot = tr::fuzz::scratchRoot() + "/media";
        env.isMountPoint = [](const std::string&) { return false; };
        env.isSnapshotMount = [](const std::string&) { return false; };
        env.listingDeadline = 5;
        return env;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto* tool = new Tool;  // its helper's threads outlive every input
    std::vector<std::string> words;
    std::string_view rest = tr::fuzz::asText(data, size);
    while (!rest.empty() && words.size() < kMaxWords) {
        const size_t end = std::min(rest.find('\0'), rest.size());
        words.emplace_back(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    tr::cli::CLI cli(tool->environment());
    (void)cli.run(words);
    return 0;
}
