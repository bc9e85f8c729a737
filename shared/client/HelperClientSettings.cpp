// Restore jobs, schedules, helper settings, e-mail and the protocol version.
#include "shared/client/HelperClientCall.hpp"

namespace tr::client {

using P = ConnectionPurpose;

// Handles restore jobs, schedules, helper settings and e-mail, and asks for the protocol version.
// Starting a restore gives back the job as text, and later calls refer to a job by its identifier.
// The setters for schedules, settings and e-mail encode a record as JSON before the call and
// decode the reply with the same decoder as the matching getter. Those decoders are wrapped by
// decodedReply, which resumes the guard that perform waits on. Operations that answer with nothing
// but an optional error go through reply::error instead.
Result<std::string> HelperClient::startFileRestore(const std::string& volumeUUID, const std::string& path,
                                                   uint64_t snapshotXID, bool replaceOriginal, bool takeSafetySnapshot,
                                                   const std::optional<std::string>& destinationPath,
                                                   const std::optional<std::string>& snapshotSourcePath) {
    return perform<std::string>(
        "startFileRestore(volumeUUID:path:snapshotXID:replaceOriginal:takeSafetySnapshot:destinationPath:"
        "snapshotSourcePath:)",
        P::mutation, 120, standardTimeoutText(120), [&](Proxy& p, auto g) {
            p.startFileRestore(volumeUUID, path, snapshotXID, replaceOriginal, takeSafetySnapshot, destinationPath,
                               snapshotSourcePath, [g](std::optional<std::string> job, std::optional<Error> e) {
                                   // No job and no error is a failure, because the rule sets no
                                   // defaultText. An error wins even when a job came with it,
                                   // since audit warnings are not accepted here.
                                   g->resume(reply::text(std::move(job), e, {.missingText = "Restore returned no job"}));
                               });
        });
}

namespace {
// The counterpart of recordReply for types that need their own decoder. g and decode are captured
// by value because the handler outlives this function.
template <class T, class Decode>
protocol::DataErrorReply decodedReply(std::shared_ptr<ContinuationGuard<T>> g, const char* failText, Decode decode) {
    return [g, failText, decode](std::optional<protocol::Data> d, std::optional<Error> e) {
        g->resume(reply::data<T>(d, e, failText, decode));
    };
}

// Turns a Result into the optional that reply::data expects. The error is dropped, so the caller
// sees the failure text of the operation instead.
template <class T>
std::optional<T> valueOf(Result<T> r) {
    if (!r.ok()) return std::nullopt;
    return std::move(r).value();
}

std::optional<SchedulePolicy> decodePolicy(const std::string& bytes) { return valueOf(schedulePolicyFromJSON(std::string_view(bytes))); }
std::optional<HelperSettings> decodeSettings(const std::string& bytes) { return valueOf(helperSettingsFromJSON(std::string_view(bytes))); }
// E-mail records carry ISO 8601 dates.
std::optional<EmailNotificationSettingsSnapshot> decodeEmailSnapshot(const std::string& bytes) {
    return valueOf(decodeEmailRecord<EmailNotificationSettingsSnapshot>(bytes));
}
}  // namespace

Result<RestoreJobStatus> HelperClient::restoreJobStatus(const std::string& jobID) {
    return perform<RestoreJobStatus>(
        "restoreJobStatus(jobID:)", P::query, 15, standardTimeoutText(15), [&](Proxy& p, auto g) {
            p.restoreJobStatus(jobID, [g](std::optional<protocol::Data> d, std::optional<Error> e) {
                auto status = reply::record<RestoreJobStatus>(d, e, "Failed to decode restore status");
                // ok() is checked first, as a failed result has no status to read. The warning is
                // reported before the guard is resumed and leaves the result a success.
                if (status.ok() && status.value().auditWarning) reportAuditWarning(*status.value().auditWarning);
                g->resume(std::move(status));
            });
        });
}

Result<std::vector<RestoreJobStatus>> HelperClient::activeRestoreJobs() {
    using T = std::vector<RestoreJobStatus>;
    return perform<T>("activeRestoreJobs()", P::query, 15, standardTimeoutText(15), [&](Proxy& p, auto g) {
        p.activeRestoreJobs(recordReply<T>(g, "Failed to decode restore jobs"));
    });
}

Result<SchedulePolicy> HelperClient::getSchedule(const std::string& volumeUUID) {
    return perform<SchedulePolicy>("getSchedule(volumeUUID:)", P::query, 15, standardTimeoutText(15),
                                   [&](Proxy& p, auto g) {
                                       p.getSchedule(volumeUUID,
                                                     decodedReply(g, "Failed to decode schedule policy", decodePolicy));
                                   });
}

Result<SchedulePolicy> HelperClient::setSchedule(const std::string& volumeUUID, const SchedulePolicy& policy) {
    // Encoded before perform, whose send step borrows it by reference; data stays alive until
    // perform returns.
    protocol::Data data{toJSON(policy).dump()};
    return perform<SchedulePolicy>(
        "setSchedule(volumeUUID:policy:)", P::mutation, 15, standardTimeoutText(15), [&](Proxy& p, auto g) {
            // The result is the policy the helper sent back, not the argument, so the two can
            // differ.
            p.setSchedule(volumeUUID, data, decodedReply(g, "Failed to decode saved schedule policy", decodePolicy));
        });
}

Result<HelperSettings> HelperClient::getHelperSettings() {
    return perform<HelperSettings>("getHelperSettings()", P::query, 15, standardTimeoutText(15), [&](Proxy& p, auto g) {
        p.getHelperSettings(decodedReply(g, "Failed to decode helper settings", decodeSettings));
    });
}

Result<HelperSettings> HelperClient::setHelperSettings(const HelperSettings& settings) {
    protocol::Data data{toJSON(settings).dump()};
    // As with schedules, the returned settings are decoded from the reply, so a reply that cannot
    // be decoded is an error even when the helper reported none.
    return perform<HelperSettings>("setHelperSettings(_:)", P::mutation, 15, standardTimeoutText(15),
                                   [&](Proxy& p, auto g) {
                                       p.setHelperSettings(
                                           data, decodedReply(g, "Failed to decode saved helper settings", decodeSettings));
                                   });
}

Result<EmailNotificationSettingsSnapshot> HelperClient::getEmailNotificationSettings() {
    using T = EmailNotificationSettingsSnapshot;
    return perform<T>("getEmailNotificationSettings()", P::query, 15, standardTimeoutText(15), [&](Proxy& p, auto g) {
        p.getEmailNotificationSettings(
            decodedReply(g, "Failed to decode email notification settings", decodeEmailSnapshot));
    });
}

Result<EmailNotificationSettingsSnapshot> HelperClient::setEmailNotificationSettings(
    const EmailNotificationSettingsUpdate& update) {
    using T = EmailNotificationSettingsSnapshot;
    // What goes out is an update and what comes back is a snapshot. They are separate types, so
    // the argument cannot stand in for the result.
    protocol::Data data{nlohmann::json(update).dump()};
    return perform<T>("setEmailNotificationSettings(_:)", P::mutation, 15, standardTimeoutText(15),
                      [&](Proxy& p, auto g) {
                          p.setEmailNotificationSettings(
                              data, decodedReply(g, "Failed to decode saved email notification settings",
                                                 decodeEmailSnapshot));
                      });
}

Status HelperClient::forwardNotification(const HelperNotification& notification) {
    auto text = notification.json();  // ISO 8601 dates, as the helper reads them
    // Encoding can fail, and then the call ends here and the helper is not contacted.
    if (!text.ok()) return text.error();
    protocol::Data data{std::move(text).value()};
    return perform<void>("forwardNotification(_:)", P::query, 15, standardTimeoutText(15), [&](Proxy& p, auto g) {
        p.forwardNotification(data, [g](std::optional<Error> e) { g->resume(reply::error(e)); });
    });
}

Status HelperClient::cancelRestoreJob(const std::string& jobID) {
    // Success means that the helper replied without an error; the state of the job is read with
    // restoreJobStatus.
    return perform<void>("cancelRestoreJob(jobID:)", P::mutation, 15, standardTimeoutText(15), [&](Proxy& p, auto g) {
        p.cancelRestoreJob(jobID, [g](std::optional<Error> e) { g->resume(reply::error(e)); });
    });
}

Status HelperClient::sendTestEmail() {
    // Allows 300 seconds, against 15 for reading or saving the e-mail settings.
    return perform<void>("sendTestEmail()", P::mutation, 300, standardTimeoutText(300), [&](Proxy& p, auto g) {
        p.sendTestEmail([g](std::optional<Error> e) { g->resume(reply::error(e)); });
    });
}

Result<int64_t> HelperClient::getProtocolVersion() {
    // This reply has no error slot, so a failure can come only from perform, such as a connection
    // error or the timeout. The number is passed on without a check against an expected version.
    return perform<int64_t>("getProtocolVersion()", P::query, 15, standardTimeoutText(15),
                            [](Proxy& p, auto g) { p.protocolVersion([g](int64_t v) { g->resume(v); }); });
}

}  // namespace tr::client
