// Internal to the client: the life of one call and the reply rules that the
// operations share.
#pragma once

#include <optional>
#include <string>

#include "shared/client/HelperClient.hpp"
#include "shared/protocol/RecordJson.hpp"

namespace tr::client {

template <class T>
Result<T> HelperClient::perform(std::string_view operation, ConnectionPurpose purpose, double timeout,
                                std::string timeoutText,
                                const std::function<void(Proxy&, std::shared_ptr<ContinuationGuard<T>>)>& send,
                                CancellationContinuationRelay<T>* relay, const std::function<void()>& meanwhile) {
    auto guard = std::make_shared<ContinuationGuard<T>>(std::string(operation));
    if (relay && !relay->attach(guard)) return guard->take();
    if (callerReads_) {
        if (!callReadingOnCaller(guard, timeout, [&](Proxy& p) { send(p, guard); }, meanwhile))
            guard->resumeThrowing(clientError(timeoutText));
        return guard->take();
    }
    // The write of the call is bounded by the same watchdog as its reply.
    auto proxy = remoteProxy(
        purpose, [guard](const Error& error) { guard->resumeThrowing(error); }, [guard] { return guard->isDone(); });
    if (!proxy.ok()) {
        guard->resumeThrowing(proxy.error());
        return guard->take();
    }
    armCallWatchdog(clock_, guard, timeout, std::move(timeoutText));
    send(**proxy, guard);
    if (meanwhile && !guard->isDone()) meanwhile();
    return guard->take();
}

namespace reply {

using protocol::Data;

// A record decoded from JSON data, or nothing; the decoding error is dropped.
template <class T>
std::optional<T> decodeRecord(const std::string& bytes) {
    auto r = protocol::decodeJSON<T>(bytes);
    if (!r.ok()) return std::nullopt;
    return std::move(r).value();
}

// (optional data, optional error): an error is thrown; missing or undecodable
// data is the client's error with `failText`.
template <class T, class Decode>
Result<T> data(const std::optional<Data>& d, const std::optional<Error>& e, const char* failText, Decode decode) {
    if (e) return *e;
    if (!d) return clientError(failText);
    std::optional<T> value = decode(d->bytes);
    if (!value) return clientError(failText);
    return std::move(*value);
}

template <class T>
Result<T> record(const std::optional<Data>& d, const std::optional<Error>& e, const char* failText) {
    return data<T>(d, e, failText, [](const std::string& b) { return decodeRecord<T>(b); });
}

struct TextRule {
    bool acceptsAuditWarning = false;
    const char* missingText = nullptr;  // the client's error when nothing came back
    const char* defaultText = nullptr;  // or success with this text
};

// (optional text, optional error).
inline Result<std::string> text(std::optional<std::string> t, const std::optional<Error>& e, TextRule rule) {
    if (e) {
        if (rule.acceptsAuditWarning && t && TessaruneError::isAuditWarning(*e)) {
            HelperClient::reportAuditWarning(e->localizedDescription());
            return std::move(*t);
        }
        return *e;
    }
    if (t) return std::move(*t);
    if (rule.defaultText) return std::string(rule.defaultText);
    return clientError(rule.missingText);
}

// (optional error).
inline Status error(const std::optional<Error>& e, bool acceptsAuditWarning = false) {
    if (!e) return Status::success();
    if (acceptsAuditWarning && TessaruneError::isAuditWarning(*e)) {
        HelperClient::reportAuditWarning(e->localizedDescription());
        return Status::success();
    }
    return *e;
}

}  // namespace reply

// The plain reading operations: JSON data decoded into a record.
template <class T>
protocol::DataErrorReply recordReply(std::shared_ptr<ContinuationGuard<T>> g, const char* failText) {
    return [g, failText](std::optional<protocol::Data> d, std::optional<Error> e) {
        g->resume(reply::record<T>(d, e, failText));
    };
}

}  // namespace tr::client
