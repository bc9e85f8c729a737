// A mail server that plays a fixed table of replies on 127.0.0.1 and records
// what the client sent: for replies no real server gives (broken, slow,
// hostile). It serves one connection, and stops by itself after 60 s.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/core/UniqueFd.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace tr::testing {

class ScriptedSmtpServer {
public:
    enum class Then {
        next,     // go on with the next step
        close,    // close the connection
        silence,  // say nothing more; wait for the client to leave
        trickle,  // send one byte of a line that never ends every `trickleEvery`
    };
    struct Step {
        bool awaitLine = true;  // read one client line first (after DATA: the message up to its end mark)
        std::string reply;      // sent as is
        Then then = Then::next;
    };

    // The greeting, then one reply per client line.
    static Step greeting(std::string reply, Then then = Then::next) { return {false, std::move(reply), then}; }
    static Step on(std::string reply, Then then = Then::next) { return {true, std::move(reply), then}; }
    // Reply lines joined and ended with CR LF.
    static std::string lines(std::initializer_list<std::string> lines);

    struct Options {
        std::chrono::milliseconds trickleEvery{100};
        // TLS from the first byte, with SmtpTestServer's localhost certificate.
        bool implicitTLS = false;
    };
    explicit ScriptedSmtpServer(std::vector<Step> steps) : ScriptedSmtpServer(std::move(steps), Options{}) {}
    ScriptedSmtpServer(std::vector<Step> steps, Options options);
    ~ScriptedSmtpServer();
    ScriptedSmtpServer(const ScriptedSmtpServer&) = delete;
    ScriptedSmtpServer& operator=(const ScriptedSmtpServer&) = delete;

    uint16_t port() const { return port_; }
    // Waits until the client has gone (or the server stopped) and returns
    // every line it sent, in order; the message after DATA is one entry.
    std::vector<std::string> received();

private:
    void serve();
    bool startTLS(int fd);
    // >0 bytes read, 0 the client has gone, -1 nothing yet.
    ssize_t receive(int fd, char* buffer, size_t size);
    bool sendAll(int fd, const std::string& bytes);
    bool readLine(int fd, std::string& line, bool wholeMessage);
    bool waitReadable(int fd, std::chrono::milliseconds slice);

    std::vector<Step> steps_;
    Options options_;
    std::shared_ptr<ssl_ctx_st> context_;
    std::shared_ptr<ssl_st> ssl_;
    UniqueFd listener_;
    uint16_t port_ = 0;
    std::string pending_;
    std::mutex mutex_;
    std::vector<std::string> received_;
    std::atomic<bool> stop_{false};
    std::chrono::steady_clock::time_point giveUp_;
    std::thread thread_;
};

}  // namespace tr::testing
