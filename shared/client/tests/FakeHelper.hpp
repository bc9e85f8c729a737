// A scripted helper on a real socket, speaking the shared codec. Tests say
// what each method answers (or hold the reply to send it later), read the
// calls it received, push events and cut connections.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/xpc/Connection.hpp"
#include "shared/client/HelperConnection.hpp"
#include "shared/protocol/TessaruneXPC.hpp"

namespace tr::client::testing {

using nlohmann::json;

struct ReceivedCall {
    size_t connection = 0;  // index in accept order
    uint64_t id = 0;
    std::string method;
    json args;
};

class FakeHelper {
public:
    // Answers `args` with a reply array, or nothing to hold the call.
    using Script = std::function<std::optional<json>(const json& args)>;

    explicit FakeHelper(std::string socketPath);
    ~FakeHelper();

    const std::string& socketPath() const { return socketPath_; }
    // The requirement this process meets as the helper.
    static HelperRequirement selfRequirement();

    void on(const std::string& method, Script script);
    // The script of every method without one of its own (none: held).
    void otherwise(Script script);
    // The same reply array every time.
    void answer(const std::string& method, json reply);

    // Waits (bounded) until at least `n` calls arrived; returns them all.
    std::vector<ReceivedCall> waitForCalls(size_t n);
    std::vector<ReceivedCall> calls();
    size_t connectionsAccepted();

    void reply(const ReceivedCall& call, json replyArray);
    void replyError(const ReceivedCall& call, const Error& error);  // the frame's "error" form
    void push(size_t connection, const std::string& event, json args);
    void sendRaw(size_t connection, std::string_view bytes);
    // Cuts every connection, as a helper that exits.
    void dropConnections();

private:
    void acceptLoop();
    void serve(size_t index, std::shared_ptr<xpc::Connection> c);

    std::string socketPath_;
    UniqueFd listener_;
    std::thread acceptor_;

    std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::string, Script> scripts_;
    Script otherwise_;
    std::vector<ReceivedCall> calls_;
    std::vector<std::shared_ptr<xpc::Connection>> connections_;
    std::vector<std::thread> servers_;
    bool stopping_ = false;
};

// Base64 of a JSON value's text, as data arguments travel.
std::string dataArg(const json& value);
std::string dataArgText(const std::string& bytes);
// The JSON inside a data argument.
json fromDataArg(const json& arg);
// A listing's reply as the helper sends it: the JSON array of `text` in the
// frame itself, and no error.
inline json jsonTextReply(const std::string& text) { return json::array({json::parse(text), nullptr}); }

}  // namespace tr::client::testing
