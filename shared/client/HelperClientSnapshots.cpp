// Health, version, volumes and single snapshots.
#include <fmt/format.h>

#include "shared/client/HelperClientCall.hpp"

namespace tr::client {

using P = ConnectionPurpose;
using protocol::Data;

// Fetches the health record within a limit the caller picks. The reply block captures g by value
// because it can run later, on the thread that reads the connection; resuming g delivers the
// outcome that perform returns. Data and error go to reply::record together.
Result<HelperHealthStatus> HelperClient::helperHealth(double timeout) {
    return perform<HelperHealthStatus>(
        "helperHealth(timeout:)", P::query, timeout, standardTimeoutText(timeout), [](Proxy& p, auto g) {
            p.helperHealth([g](std::optional<Data> d, std::optional<Error> e) {
                g->resume(reply::record<HelperHealthStatus>(d, e, "Failed to decode helper health"));
            });
        });
}

namespace {
// Turns the helper's JSON object of volume to policy into a map, all or nothing: with one good and
// one unreadable policy the answer is nullopt, so a caller cannot mistake a partial list for the
// whole. The object {} is valid and gives an empty map.
std::optional<std::map<std::string, SchedulePolicy>> decodeScheduleList(const std::string& bytes) {
    // With exceptions turned off, bad JSON comes back as a discarded value. That is not an object,
    // so the next check covers syntax errors as well as arrays, numbers and null.
    auto j = nlohmann::json::parse(bytes, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    std::map<std::string, SchedulePolicy> policies;
    for (const auto& [volume, value] : j.items()) {
        auto policy = schedulePolicyFromJSON(value);
        if (!policy.ok()) return std::nullopt;
        policies.emplace(volume, std::move(policy).value());
    }
    return policies;
}
}  // namespace

Result<std::map<std::string, SchedulePolicy>> HelperClient::listSchedules() {
    using T = std::map<std::string, SchedulePolicy>;
    // The limit of 15 seconds appears twice, for the wait and for the message; change both
    // together, or the timeout text will name another time than the one waited.
    return perform<T>("listSchedules()", P::query, 15, standardTimeoutText(15), [](Proxy& p, auto g) {
        p.listSchedules([g](std::optional<Data> d, std::optional<Error> e) {
            g->resume(reply::data<T>(d, e, "Failed to decode schedule list", decodeScheduleList));
        });
    });
}

// Sent as a mutation, unlike the version queries. False is an ordinary result: the reply block has
// no error slot, so an error comes from the call itself, such as a broken connection or a reply
// that is not a boolean.
Result<bool> HelperClient::requestQuit() {
    return perform<bool>("requestQuit()", P::mutation, 15, standardTimeoutText(15),
                         [](Proxy& p, auto g) { p.requestQuit([g](bool b) { g->resume(b); }); });
}

// Asks for helperVersion with its own timeout text in place of the standard one. The same timeout
// feeds the wait and, through wholeSeconds, the message.
Result<std::string> HelperClient::pingVersion(double timeout) {
    return perform<std::string>("pingVersion(timeout:)", P::query, timeout,
                                fmt::format("Ping timed out after {}s", wholeSeconds(timeout)),
                                [](Proxy& p, auto g) { p.helperVersion([g](std::string v) { g->resume(std::move(v)); }); });
}

Result<std::string> HelperClient::helperGitCommit(double timeout) {
    return perform<std::string>(
        "helperGitCommit(timeout:)", P::query, timeout, standardTimeoutText(timeout),
        [](Proxy& p, auto g) { p.helperGitCommit([g](std::string v) { g->resume(std::move(v)); }); });
}

namespace {
// The two snapshot creations share this rule and differ in the missing-name text.
protocol::TextErrorReply snapshotNameReply(std::shared_ptr<ContinuationGuard<std::string>> g, const char* missing) {
    // missing is kept as a bare pointer until the reply arrives, so its text must outlive the
    // call; both callers pass string literals. acceptsAuditWarning is set here and not by the
    // other text replies below.
    return [g, missing](std::optional<std::string> name, std::optional<Error> e) {
        g->resume(reply::text(std::move(name), e, {.acceptsAuditWarning = true, .missingText = missing}));
    };
}
}  // namespace

// The lambda may capture volumeUUID and label by reference because it is used before perform
// returns its Result. The proxy takes its parameters by value, so the call that is sent has its
// own copies.
Result<std::string> HelperClient::createSafetySnapshot(const std::string& volumeUUID, const std::string& label) {
    return perform<std::string>("createSafetySnapshot(volumeUUID:label:)", P::mutation, 15, standardTimeoutText(15),
                                [&](Proxy& p, auto g) {
                                    p.createSafetySnapshot(volumeUUID, label,
                                                           snapshotNameReply(g, "No snapshot name returned"));
                                });
}

Result<std::string> HelperClient::createSnapshot(const std::string& volumeUUID, const std::string& label) {
    return perform<std::string>(
        "createSnapshot(volumeUUID:label:)", P::mutation, 15, standardTimeoutText(15), [&](Proxy& p, auto g) {
            p.createSnapshot(volumeUUID, label, snapshotNameReply(g, "createSnapshot returned no name and no error"));
        });
}

// Allows 900 seconds, 15 minutes, against 15 seconds for a snapshot creation. The reply text is a
// message and may be absent, hence a defaultText, where the snapshot calls need a name and supply
// missingText.
Result<std::string> HelperClient::createAPFSVolume(const std::string& container, const std::string& name,
                                                   bool caseSensitive, const std::optional<std::string>& passphrase,
                                                   const std::optional<std::string>& passphraseHint,
                                                   const std::optional<std::string>& quota,
                                                   const std::optional<std::string>& reserve,
                                                   const std::optional<std::string>& mountpoint) {
    return perform<std::string>(
        "createAPFSVolume(container:name:caseSensitive:passphrase:passphraseHint:quota:reserve:mountpoint:)",
        P::mutation, 900, standardTimeoutText(900), [&](Proxy& p, auto g) {
            p.createAPFSVolume(container, name, caseSensitive, passphrase, passphraseHint, quota, reserve, mountpoint,
                               [g](std::optional<std::string> message, std::optional<Error> e) {
                                   g->resume(reply::text(std::move(message), e, {.defaultText = "Volume created."}));
                               });
        });
}

Result<std::string> HelperClient::setVolumeMountpoint(const std::string& bsdName, const std::string& volumeUUID,
                                                      const std::optional<std::string>& role,
                                                      const std::optional<std::string>& mountpoint) {
    return perform<std::string>(
        "setVolumeMountpoint(bsdName:volumeUUID:role:mountpoint:)", P::mutation, 900, standardTimeoutText(900),
        [&](Proxy& p, auto g) {
            p.setVolumeMountpoint(bsdName, volumeUUID, role, mountpoint,
                                  [g](std::optional<std::string> message, std::optional<Error> e) {
                                      g->resume(reply::text(std::move(message), e,
                                                            {.defaultText = "Mount point updated."}));
                                  });
        });
}

// The reply has one slot, an optional error, which reply::error turns into the Status; nothing
// else comes back on success.
Status HelperClient::setProtected(const std::string& name, const std::string& volumeUUID, bool isProtected) {
    return perform<void>("setProtected(name:volumeUUID:isProtected:)", P::mutation, 120, standardTimeoutText(120),
                         [&](Proxy& p, auto g) {
                             p.setProtected(name, volumeUUID, isProtected,
                                            [g](std::optional<Error> e) { g->resume(reply::error(e, true)); });
                         });
}

Status HelperClient::setSnapshotTag(const std::string& name, const std::string& volumeUUID, const std::string& tag) {
    return perform<void>("setSnapshotTag(name:volumeUUID:tag:)", P::mutation, 60, standardTimeoutText(60),
                         [&](Proxy& p, auto g) {
                             p.setSnapshotTag(name, volumeUUID, tag,
                                              [g](std::optional<Error> e) { g->resume(reply::error(e, true)); });
                         });
}

Result<std::string> HelperClient::mountSnapshot(const std::string& name, const std::string& volumeUUID, uint64_t xid) {
    return perform<std::string>(
        "mountSnapshot(name:volumeUUID:xid:)", P::mount, 120, standardTimeoutText(120), [&](Proxy& p, auto g) {
            p.mountSnapshot(name, volumeUUID, xid, [g](std::optional<std::string> path, std::optional<Error> e) {
                g->resume(reply::text(std::move(path), e,
                                      {.missingText = "mountSnapshot returned no path and no error"}));
            });
        });
}

// Has three outcomes: true, false, or an error. A false without an error is a value in the Result,
// so callers must look at the value and not just at whether the call succeeded.
Result<bool> HelperClient::consumeFinderActionTicket(const std::string& ticket, const std::string& action,
                                                     const std::string& payload) {
    return perform<bool>("consumeFinderActionTicket(ticket:action:payload:)", P::query, 15, standardTimeoutText(15),
                         [&](Proxy& p, auto g) {
                             p.consumeFinderActionTicket(ticket, action, payload,
                                                         [g](bool ok, std::optional<Error> e) {
                                                             // The error is looked at first because the boolean
                                                             // is there even in a failing reply: (false, error)
                                                             // becomes the error, (false, none) becomes false.
                                                             if (e) g->resumeThrowing(*e);
                                                             else g->resume(ok);
                                                         });
                         });
}

// token may be absent on the way in and then goes out as null. The text that comes back is the
// result itself, so a reply with neither text nor error is covered by missingText.
Result<std::string> HelperClient::pinSnapshotMounts(const std::vector<std::string>& paths, const std::string& reason,
                                                    const std::optional<std::string>& token) {
    return perform<std::string>(
        "pinSnapshotMounts(paths:reason:token:)", P::mount, 15, standardTimeoutText(15), [&](Proxy& p, auto g) {
            p.pinSnapshotMounts(paths, reason, token, [g](std::optional<std::string> t, std::optional<Error> e) {
                g->resume(reply::text(std::move(t), e,
                                      {.missingText = "pinSnapshotMounts returned no token and no error"}));
            });
        });
}

}  // namespace tr::client
