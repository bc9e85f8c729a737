/*
 * Plays the helper's side of the socket inside the test process. One thread accepts connections
 * and starts a serving thread for each, which records every call it decodes and then answers it
 * from a script or leaves it open for the test to answer by hand. Connections are kept in the
 * order of acceptance and never removed, so the index in a recorded call stays good for later
 * replies, pushes and drops. One lock guards the lists and scripts, and is released before a
 * script runs or a message is sent.
 */
#include "shared/client/tests/FakeHelper.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "platform/xpc/Socket.hpp"

namespace tr::client::testing {

// Throws when the socket cannot be opened. The thread starts last because it uses the listener at
// once.
FakeHelper::FakeHelper(std::string socketPath) : socketPath_(std::move(socketPath)) {
    auto fd = xpc::listenUnix(socketPath_, 0666);
    if (!fd) throw std::runtime_error(fd.error().description);
    listener_ = std::move(*fd);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// The shutdowns wake the threads blocked in receive and accept. The acceptor is joined before the
// serving threads because it is the one that adds to their list.
FakeHelper::~FakeHelper() {
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
        for (auto& c : connections_) c->shutdown();
    }
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    for (auto& t : servers_) t.join();
}

HelperRequirement FakeHelper::selfRequirement() {
    char buf[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length. A
    // failure gives an empty path.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return HelperRequirement{::getuid(), std::string(buf, n > 0 ? static_cast<size_t>(n) : 0)};
}

void FakeHelper::acceptLoop() {
    for (;;) {
        UniqueFd fd = xpc::acceptConnection(listener_.get());
        std::lock_guard lock(lock_);
        // Checked under the destructor's lock: a connection is either listed in time to be shut
        // down or dropped here.
        if (!fd || stopping_) return;
        auto c = std::make_shared<xpc::Connection>(std::move(fd));
        size_t index = connections_.size();
        connections_.push_back(c);
        servers_.emplace_back([this, index, c] { serve(index, c); });
        changed_.notify_all();
    }
}

void FakeHelper::serve(size_t index, std::shared_ptr<xpc::Connection> c) {
    for (;;) {
        auto received = c->receive();
        // Ends the thread on a closed or broken connection.
        if (received.status != xpc::ReceiveStatus::message) return;
        auto message = xpc::decodeMessage(received.message);
        if (!message) return;
        auto* call = std::get_if<xpc::Call>(&*message);
        if (!call) continue;
        ReceivedCall record{index, call->id, call->method, call->args};
        Script script;
        {
            std::lock_guard lock(lock_);
            calls_.push_back(record);
            // The script is looked up when the call arrives, so setting one later does not answer
            // calls already waiting.
            if (auto it = scripts_.find(call->method); it != scripts_.end()) script = it->second;
            else script = otherwise_;
            changed_.notify_all();
        }
        if (!script) continue;
        // A script may return nothing, which also leaves the call open.
        if (auto answer = script(call->args)) (void)c->send(xpc::Reply{call->id, *answer, std::nullopt});
    }
}

void FakeHelper::on(const std::string& method, Script script) {
    std::lock_guard lock(lock_);
    scripts_[method] = std::move(script);
}

void FakeHelper::otherwise(Script script) {
    std::lock_guard lock(lock_);
    otherwise_ = std::move(script);
}

void FakeHelper::answer(const std::string& method, json reply) {
    on(method, [reply](const json&) { return std::optional<json>(reply); });
}

// Gives up after ten seconds and returns what there is, so callers check the size before indexing.
std::vector<ReceivedCall> FakeHelper::waitForCalls(size_t n) {
    std::unique_lock lock(lock_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
    return calls_;
}

std::vector<ReceivedCall> FakeHelper::calls() {
    std::lock_guard lock(lock_);
    return calls_;
}

size_t FakeHelper::connectionsAccepted() {
    std::lock_guard lock(lock_);
    return connections_.size();
}

void FakeHelper::reply(const ReceivedCall& call, json replyArray) {
    std::shared_ptr<xpc::Connection> c;
    {
        std::lock_guard lock(lock_);
        // An index that was never accepted throws.
        c = connections_.at(call.connection);
    }
    (void)c->send(xpc::Reply{call.id, std::move(replyArray), std::nullopt});
}

void FakeHelper::replyError(const ReceivedCall& call, const Error& error) {
    std::shared_ptr<xpc::Connection> c;
    {
        std::lock_guard lock(lock_);
        c = connections_.at(call.connection);
    }
    (void)c->send(xpc::Reply{call.id, json::array(), error});
}

void FakeHelper::push(size_t connection, const std::string& event, json args) {
    std::shared_ptr<xpc::Connection> c;
    {
        std::lock_guard lock(lock_);
        c = connections_.at(connection);
    }
    (void)c->send(xpc::Event{event, std::move(args)});
}

void FakeHelper::sendRaw(size_t connection, std::string_view bytes) {
    std::shared_ptr<xpc::Connection> c;
    {
        std::lock_guard lock(lock_);
        c = connections_.at(connection);
    }
    (void)c->sendRaw(bytes);
}

void FakeHelper::dropConnections() {
    std::lock_guard lock(lock_);
    // Shut down but still listed, so connectionsAccepted keeps counting them.
    for (auto& c : connections_) c->shutdown();
}

std::string dataArgText(const std::string& bytes) { return xpc::base64Encode(bytes); }
std::string dataArg(const json& value) { return dataArgText(value.dump()); }

json fromDataArg(const json& arg) {
    auto bytes = xpc::base64Decode(arg.get<std::string>());
    // Parsing without exceptions: bad base64 or bad JSON gives a discarded value.
    return json::parse(bytes.value_or(""), nullptr, false);
}

}  // namespace tr::client::testing
