/*
 * Runs an OpenSSL client session over a socket it does not own, through a custom BIO that calls
 * send and recv. The BIO callbacks note errno and end of stream in the session's Io record and
 * flag a would-block as a retry. The handshake, read and write calls pass failures to one method,
 * which turns them into a direction to wait for or a StreamError. The caller repeats the same call
 * after waiting.
 */
#include "platform/net/TlsSession.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace tr::net {
namespace {

// The BIO's data pointer leads to io_ inside the session, so the session must stay at one address
// while its BIO lives.
TlsSession::Io& ioOf(BIO* bio) { return *static_cast<TlsSession::Io*>(BIO_get_data(bio)); }

int bioWrite(BIO* bio, const char* data, int length) {
    auto& io = ioOf(bio);
    BIO_clear_retry_flags(bio);
    // MSG_NOSIGNAL: a peer that went away is an error, never a SIGPIPE.
    ssize_t n = ::send(io.fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        // The retry flag is what makes SSL_get_error report a want instead of a failure. Other
        // errnos are saved at once, since later calls may overwrite errno.
        BIO_set_retry_write(bio);
    } else {
        io.lastErrno = errno;
    }
    return -1;
}

int bioRead(BIO* bio, char* data, int length) {
    auto& io = ioOf(bio);
    BIO_clear_retry_flags(bio);
    ssize_t n = ::recv(io.fd, data, static_cast<size_t>(length), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
        // Remembered for BIO_CTRL_EOF, through which OpenSSL can tell a closed stream from a
        // failed read.
        io.eof = true;
        return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        BIO_set_retry_read(bio);
    } else {
        io.lastErrno = errno;
    }
    return -1;
}

long bioControl(BIO* bio, int command, long, void*) {
    switch (command) {
        // OpenSSL flushes after handshake messages and takes 0 as failure. Nothing is buffered
        // here, so success is the right answer.
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_EOF: return ioOf(bio).eof ? 1 : 0;
        default: return 0;
    }
}

int bioCreate(BIO* bio) {
    // OpenSSL refuses to read or write through a BIO that is not marked initialised.
    BIO_set_init(bio, 1);
    return 1;
}

// send/recv with MSG_NOSIGNAL instead of OpenSSL's socket BIO, whose write()
// would raise SIGPIPE in the helper.
const BIO_METHOD* socketMethod() {
    // Built once, on first use, and shared by the BIOs of all sessions; it is not freed, because
    // each BIO keeps a pointer to it.
    static const BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tessarune socket");
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_ctrl(m, bioControl);
        BIO_meth_set_create(m, bioCreate);
        return m;
    }();
    return method;
}

// The buffer has the size of an IPv6 address, so it fits both families. Only the yes or no is
// used; "::1" is a literal, "localhost" is not.
bool isAddressLiteral(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Record-layer errors that mean the peer answered with something that is not
// TLS (a plain-text greeting), or hung up before answering at all.
bool notTLS(int reason) {
    return reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_UNKNOWN_PROTOCOL ||
           reason == SSL_R_PACKET_LENGTH_TOO_LONG || reason == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// Looks at the oldest queued error without removing it, so the caller has to clear the queue
// afterwards. An empty queue gives 0.
int firstReason() {
    unsigned long e = ERR_peek_error();
    return e ? ERR_GET_REASON(e) : 0;
}

}  // namespace

// On failure it returns null and fills `error`; the destructor frees whatever had been built by
// then. The descriptor stays the caller's and must outlive the session.
std::unique_ptr<TlsSession> TlsSession::create(int fd, const std::string& host, StreamError& error) {
    std::unique_ptr<TlsSession> s(new TlsSession());
    s->io_.fd = fd;
    ERR_clear_error();
    s->context_ = SSL_CTX_new(TLS_client_method());
    bool ok = s->context_ && SSL_CTX_set_min_proto_version(s->context_, TLS1_2_VERSION) == 1 &&
              SSL_CTX_set_default_verify_paths(s->context_) == 1;
    if (ok) {
        // A client does not verify by default; with this mode a bad chain or a wrong host ends the
        // handshake.
        SSL_CTX_set_verify(s->context_, SSL_VERIFY_PEER, nullptr);
        s->ssl_ = SSL_new(s->context_);
        ok = s->ssl_ != nullptr;
    }
    if (ok) {
        auto* param = SSL_get0_param(s->ssl_);
        // A wildcard must be a whole label: "*.example.test" can match, "mail*.example.test"
        // cannot.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (isAddressLiteral(host)) {
            ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
        } else {
            ok = SSL_set_tlsext_host_name(s->ssl_, host.c_str()) == 1 && SSL_set1_host(s->ssl_, host.c_str()) == 1;
        }
    }
    BIO* bio = ok ? BIO_new(socketMethod()) : nullptr;
    if (!bio) {
        error = {StreamFailure::tlsOther, firstReason()};
        ERR_clear_error();
        return nullptr;
    }
    BIO_set_data(bio, &s->io_);
    // The SSL now owns the BIO, and passing it for both directions hands over a single reference.
    SSL_set_bio(s->ssl_, bio, bio);
    // Partial writes let a call finish after one record: of 40,000 bytes it may report 16,384, and
    // the caller sends the rest.
    SSL_set_mode(s->ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return s;
}

TlsSession::~TlsSession() {
    if (ssl_) SSL_free(ssl_);
    if (context_) SSL_CTX_free(context_);
}

TlsSession::Outcome TlsSession::fail(int result, bool handshaking) {
    // This must directly follow the failed call, because it looks at the thread's error queue as
    // well as at the result.
    int code = SSL_get_error(ssl_, result);
    Outcome out;
    if (code == SSL_ERROR_WANT_READ) {
        out.want = Want::readable;
        return out;
    }
    if (code == SSL_ERROR_WANT_WRITE) {
        out.want = Want::writable;
        return out;
    }
    int reason = firstReason();
    ERR_clear_error();
    if (handshaking) {
        // The verify result comes first, since a rejected certificate would otherwise show up as a
        // general TLS error.
        long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK) {
            out.error = StreamError{StreamFailure::tlsCertificate, static_cast<int>(verify)};
        } else if (code == SSL_ERROR_SYSCALL && io_.lastErrno) {
            out.error = StreamError{StreamFailure::posix, io_.lastErrno};
        } else if (code == SSL_ERROR_SYSCALL || code == SSL_ERROR_ZERO_RETURN) {
            out.error = StreamError{StreamFailure::tlsRefused, SSL_R_UNEXPECTED_EOF_WHILE_READING};
        } else if (notTLS(reason)) {
            out.error = StreamError{StreamFailure::tlsRefused, reason};
        } else {
            out.error = StreamError{StreamFailure::tlsOther, reason};
        }
        return out;
    }
    // After the handshake, an ended stream is reported as `closed`, as on a plain socket. EPIPE
    // joins it, while ECONNRESET remains a posix error.
    if (code == SSL_ERROR_SYSCALL && io_.lastErrno) {
        out.error = StreamError{io_.lastErrno == EPIPE ? StreamFailure::closed : StreamFailure::posix, io_.lastErrno};
    } else if (code == SSL_ERROR_ZERO_RETURN || code == SSL_ERROR_SYSCALL || reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        out.error = StreamError{StreamFailure::closed, 0};
    } else {
        out.error = StreamError{StreamFailure::tlsOther, reason};
    }
    return out;
}

TlsSession::Outcome TlsSession::handshake() {
    // An old error left in the thread's queue could make SSL_get_error report a failure where the
    // session only wants to wait.
    ERR_clear_error();
    int r = SSL_connect(ssl_);
    if (r == 1) return {};
    return fail(r, true);
}

TlsSession::Outcome TlsSession::read(char* buffer, size_t capacity) {
    ERR_clear_error();
    size_t got = 0;
    int r = SSL_read_ex(ssl_, buffer, capacity, &got);
    if (r == 1) return {Want::nothing, got, std::nullopt};
    return fail(r, false);
}

TlsSession::Outcome TlsSession::write(const char* bytes, size_t length) {
    ERR_clear_error();
    size_t written = 0;
    int r = SSL_write_ex(ssl_, bytes, length, &written);
    if (r == 1) return {Want::nothing, written, std::nullopt};
    return fail(r, false);
}

void TlsSession::shutdown() {
    ERR_clear_error();
    // The result is ignored because the connection is ending anyway; clearing the queue afterwards
    // keeps leftovers away from other sessions on this thread.
    SSL_shutdown(ssl_);
    ERR_clear_error();
}

}  // namespace tr::net
