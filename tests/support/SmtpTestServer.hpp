// A real mail server for tests (aiosmtpd under Debian's /usr/bin/python3) on
// 127.0.0.1: implicit TLS, STARTTLS with sign-in only after the upgrade, or
// plain. One test account; every accepted message is recorded.
// Certificates are made once per test process with the openssl command:
// one for localhost and 127.0.0.1, and one for another name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TempDir.hpp"

namespace tr::testing {

class SmtpTestServer {
public:
    enum class Mode { implicitTLS, startTLS, plain };
    enum class Certificate { localhost, otherName };

    static constexpr const char* kUser = "mailer@example.test";
    static constexpr const char* kPassword = "Sesame-4711-tessarune";

    struct Options {
        Certificate certificate = Certificate::localhost;
        bool loginOnly = false;  // offer AUTH LOGIN, not PLAIN
    };
    explicit SmtpTestServer(Mode mode) : SmtpTestServer(mode, Options{}) {}
    SmtpTestServer(Mode mode, Options options);
    ~SmtpTestServer();
    SmtpTestServer(const SmtpTestServer&) = delete;
    SmtpTestServer& operator=(const SmtpTestServer&) = delete;

    uint16_t port() const { return port_; }

    struct Delivery {
        std::string mailFrom;
        std::vector<std::string> recipients;
        std::string content;
        std::optional<std::string> signedInAs;
        bool overTLS = false;
    };
    std::vector<Delivery> deliveries() const;

    // PEM files for SSL_CERT_FILE: one that trusts both test certificates,
    // one that trusts neither.
    static std::string trustingCAFile();
    static std::string untrustedCAFile();
    // The localhost certificate and its key.
    static std::string certificateFile();
    static std::string keyFile();

    // A free port on 127.0.0.1, for servers that cannot bind port 0.
    static uint16_t freePort();

private:
    TempDir dir_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// Points SSL_CERT_FILE at a file for its lifetime and restores the old value.
class ScopedCertFile {
public:
    explicit ScopedCertFile(const std::string& path);
    ~ScopedCertFile();

private:
    std::optional<std::string> old_;
};

}  // namespace tr::testing
