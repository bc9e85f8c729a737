/*
 * Runs a Python mail server as a child process for the length of a test. The constructor has the
 * certificates made on first use, picks a port, spawns the script and waits for its "ready" line;
 * the destructor stops and reaps the child. Mail comes back through a file of JSON lines in the
 * server's own folder, which deliveries() reads afresh on each call.
 */
#include "tests/support/SmtpTestServer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/SourceTree.hpp"

extern char** environ;

namespace tr::testing {
namespace {

struct Certificates {
    TempDir dir{"tessarune-smtp-certs"};
    std::string localhostCert, localhostKey, otherCert, otherKey, trusting, untrusted;

    Certificates() {
        // Each certificate is self-signed, so a client trusts it only if its CA file holds that
        // very certificate.
        auto make = [&](const std::string& name, const std::string& cn, const std::string& san) {
            runChecked({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout",
                        dir.file(name + ".key"), "-out", dir.file(name + ".pem"), "-subj", "/CN=" + cn, "-addext",
                        "subjectAltName=" + san});
        };
        make("localhost", "localhost", "DNS:localhost,IP:127.0.0.1");
        make("other", "mail.other.test", "DNS:mail.other.test");
        // Same names as the server's certificate but another key, so a check against it fails on
        // trust and not on the host name.
        make("stranger", "localhost", "DNS:localhost,IP:127.0.0.1");
        localhostCert = dir.file("localhost.pem");
        localhostKey = dir.file("localhost.key");
        otherCert = dir.file("other.pem");
        otherKey = dir.file("other.key");
        trusting = dir.file("trusting.pem");
        // With both in one file, a client that meets the other certificate trusts it and is left
        // with only the name mismatch.
        writeFile(trusting, readFile(localhostCert) + readFile(otherCert));
        // Trusts a certificate of the same name, not the one the server shows.
        untrusted = dir.file("stranger.pem");
    }
};

Certificates& certificates() {
    // Made on the first call and shared from then on, so a run that never asks does not pay for
    // the key generation.
    static Certificates c;
    return c;
}

// Reads the child's standard output until "ready", or fails after 30 s.
bool awaitReady(int fd) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Output is gathered because "ready\n" may arrive in pieces, such as "rea" and then "dy\n".
    while (got.find("ready\n") == std::string::npos) {
        // Worked out anew each round, so a child that keeps printing other text cannot stretch the
        // 30 s.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[256];
        ssize_t n = ::read(fd, buf, sizeof buf);
        // End of file here means the child closed its output, usually by exiting, before it was
        // ready.
        if (n <= 0) return false;
        got.append(buf, static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

// The port is held only while the probe socket is open. Once it is closed another process may take
// the number, so callers must be ready for their own bind to fail.
uint16_t SmtpTestServer::freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("no free port on 127.0.0.1");
    ::close(fd);
    return ntohs(a.sin_port);
}

std::string SmtpTestServer::trustingCAFile() { return certificates().trusting; }
std::string SmtpTestServer::untrustedCAFile() { return certificates().untrusted; }
std::string SmtpTestServer::certificateFile() { return certificates().localhostCert; }
std::string SmtpTestServer::keyFile() { return certificates().localhostKey; }

SmtpTestServer::SmtpTestServer(Mode mode, Options options) : dir_("tessarune-smtp-server") {
    auto& certs = certificates();
    bool other = options.certificate == Certificate::otherName;
    std::vector<std::string> args = {"/usr/bin/python3", sourceDirectory() + "/tests/support/smtp_test_server.py",
                                     "--mode", mode == Mode::implicitTLS ? "tls" : mode == Mode::startTLS ? "starttls" : "plain",
                                     "--cert", other ? certs.otherCert : certs.localhostCert,
                                     "--key", other ? certs.otherKey : certs.localhostKey,
                                     "--out", dir_.file("deliveries.jsonl"),
                                     "--user", kUser, "--password", kPassword};
    if (options.loginOnly) args.push_back("--login-only");
    // The empty last argument is a slot that each attempt fills with its port through args.back(),
    // so nothing may be added after it.
    args.insert(args.end(), {"--port", ""});
    // A port another process took between the probe and the bind: try again.
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
        port_ = freePort();
        args.back() = std::to_string(port_);
        int out[2];
        // O_CLOEXEC keeps both pipe ends out of the child; the dup2 onto standard output makes a
        // copy without that flag.
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, dir_.file("server.log").c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::vector<char*> argv;
        // These pointers lead into the strings of args, so they are collected only after the port
        // has been filled in.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The parent's write end is already closed, so a child that dies early gives end of file
        // at once instead of using up the 30 s.
        bool ready = rc == 0 && awaitReady(out[0]);
        ::close(out[0]);
        // pid_ is set only for a server that is ready; a child that is not gets killed and reaped,
        // and the loop goes on.
        if (ready) {
            pid_ = pid;
        } else if (rc == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    if (pid_ < 0)
        throw std::runtime_error("the test mail server did not start: " + readFile(dir_.file("server.log")));
}

SmtpTestServer::~SmtpTestServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // 100 tries 50 ms apart give the server about 5 s to end by itself before it is killed.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

std::vector<SmtpTestServer::Delivery> SmtpTestServer::deliveries() const {
    std::vector<Delivery> out;
    std::ifstream in(dir_.file("deliveries.jsonl"));
    // A file that cannot be opened gives an empty list; a line that is not valid JSON throws.
    for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::json::parse(line);
        Delivery d;
        d.mailFrom = j.at("mail_from").get<std::string>();
        d.recipients = j.at("rcpt_tos").get<std::vector<std::string>>();
        d.content = j.at("content").get<std::string>();
        if (j.at("auth_user").is_string()) d.signedInAs = j.at("auth_user").get<std::string>();
        d.overTLS = j.at("tls").get<bool>();
        out.push_back(std::move(d));
    }
    return out;
}

ScopedCertFile::ScopedCertFile(const std::string& path) {
    // Copied before setenv replaces the value. An unset variable leaves old_ empty, so the
    // destructor removes it rather than setting it to an empty string.
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
}

ScopedCertFile::~ScopedCertFile() {
    if (old_)
        ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
    else
        ::unsetenv("SSL_CERT_FILE");
}

}  // namespace tr::testing
