// E-mail settings, the test message, forwarded notices and the health
// reports. They run on the connection's thread (the test message on a
// global queue) and write no audit record.
#include <fmt/format.h>

#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "helper/log/HelperLog.hpp"
#include "helper/log/ServiceMessages.hpp"
#include "helper/service/HelperService.hpp"
#include "helper/service/ServiceFrame.hpp"
#include "helper/service/ServiceMethods.hpp"
#include "platform/xpc/Message.hpp"
#include "shared/core/Json.hpp"
#include "shared/email/EmailNotificationSettings.hpp"
#include "shared/logs/ActivityLog.hpp"
#include "shared/protocol/Selectors.hpp"

namespace tr::service {

namespace msg = HelperLog::service;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Gives the decoded length, so the trace shows the real payload size and not its longer base64
// form: "aGVsbG8=" counts as 5. Text that isn't valid base64 counts as 0. The argument must be a
// JSON string, since get_ref throws on another type.
size_t dataBytes(const json& args, size_t i) {
    return xpc::base64Decode(args[i].get_ref<const std::string&>()).value_or("").size();
}

// Answers both the plain read and a successful change, so a client gets the same shape from
// either. Only whether a password is stored goes in, not the password.
ordered_json snapshotJSON(daemon::HelperEnvironment& environment) {
    EmailNotificationSettingsSnapshot snapshot;
    snapshot.configuration = environment.emailSettings.configuration();
    snapshot.hasPassword = environment.emailSettings.hasPassword();
    snapshot.delivery = environment.email.deliveryStatus();
    // The type is turned into plain json first, which sorts its keys by name; parsing the dumped
    // text then gives the ordered type that replyJSON is handed here, with that sorted order kept.
    return ordered_json::parse(json(snapshot).dump());
}

// The update carries the password: a decoding error never quotes the input.
Result<EmailNotificationSettingsUpdate> decodeUpdate(std::string_view text) {
    // Text that can't be parsed shows up as a discarded value and not as an exception, so it has
    // to be tested before get is called on it.
    auto parsed = tr::json::parseBounded(text);
    const char* unreadable = "The data couldn't be read because it isn't in the correct format.";
    if (parsed.is_discarded()) return TessaruneError::make(TessaruneErrorCode::internalError, unreadable);
    try {
        return parsed.get<EmailNotificationSettingsUpdate>();
    } catch (const json::exception&) {
        // Reached when the text is good JSON but a field is absent or has the wrong type. The
        // library's own message may repeat parts of the value, so the fixed sentence is returned
        // in its place.
        return TessaruneError::make(TessaruneErrorCode::internalError, unreadable);
    }
}

// Refuses other clients before the data is decoded, then stores, tells the notifier and answers
// with the new state. Each step runs only if the one before it succeeded.
void setEmailSettings(daemon::HelperEnvironment& environment, const std::shared_ptr<HelperService>& service,
                      MethodCall& c) {
    if (!isAppOrTool(service))
        return c.responder.fail(clientRefused("This client is not authorized to change email notification settings."));
    // Logs and answers in one step, so each caller must return right after it; the responder is to
    // be answered once.
    auto fail = [&](const Error& error) {
        HelperLog::error(msg::failed("setEmailNotificationSettings", error.description));
        c.responder.fail(error);
    };
    auto update = decodeUpdate(c.data(0));
    if (!update.ok()) return fail(update.error());
    auto stored = environment.emailSettings.apply(*update);
    if (!stored.ok()) return fail(stored.error());
    // Comes after the store, so the notifier isn't told of settings that were not kept, and before
    // the snapshot, so the delivery status in the reply is read after the change.
    environment.email.settingsDidChange();
    replyJSON(c.responder, snapshotJSON(environment));
}

void sendTestEmail(daemon::HelperEnvironment& environment, const std::shared_ptr<HelperService>& service,
                   MethodCall& c) {
    if (!isAppOrTool(service)) return c.responder.fail(clientRefused("This client is not authorized to send email."));
    // The block runs after this method has returned, so it takes its own copy of the responder and
    // must not touch the call. The environment is held by reference and has to outlive the queued
    // block.
    runtime::DispatchQueue::global(runtime::QoS::userInitiated).async([&environment, responder = c.responder] {
        // An empty result means the message was sent; a value holds the reason it was not.
        if (auto failure = environment.email.sendTestEmail()) {
            HelperLog::warn(msg::failed("sendTestEmail", failure->message));
            // The client's sentence as it is; the code is the server's reply code when one refused.
            responder.fail(Error{"Tessarune.SMTPError", failure->replyCode.value_or(0), failure->message});
            return;
        }
        HelperLog::info("sendTestEmail: sent");
        replyDone(responder);
    });
}

void forwardNotification(daemon::HelperEnvironment& environment, const std::shared_ptr<HelperService>& service,
                         MethodCall& c) {
    // Advisory on this system: every local user may run the application.
    if (!service || service->client != HelperEvent::Client::gui)
        return c.responder.fail(clientRefused("Only the Tessarune app may forward notifications."));
    // Decoding comes before the size check because the limits apply to the separate fields, not to
    // the raw data.
    auto decoded = HelperNotification::fromJSON(c.data(0));
    if (!decoded.ok()) return c.responder.fail(decoded.error());
    if (!fitsForwardingLimits(*decoded))
        return c.responder.fail(
            TessaruneError::make(TessaruneErrorCode::internalError, "The notification is too large to forward."));
    // Any local user can run the application: only an administrator's notice
    // is mailed as it asks; anyone else's waits for the digest, named.
    if (service->peerIsAdministrator) {
        // Nothing is returned from this path, so an administrator's notice is answered as done
        // once it is queued, whether or not it is mailed later.
        environment.email.enqueue(*decoded);
        return replyDone(c.responder);
    }
    // A caller with no known uid is entered under UINT32_MAX and one with no name under an empty
    // string, so the forwarder is always filled in.
    const notify::EmailNotifier::Forwarder by{service->peerUID.value_or(UINT32_MAX), service->user.value_or("")};
    // A returned text is the reason the notice was not taken, and it goes to the client word for
    // word.
    if (auto refusal = environment.email.enqueueForwarded(*decoded, by))
        return c.responder.fail(TessaruneError::make(TessaruneErrorCode::internalError, *refusal));
    replyDone(c.responder);
}

}  // namespace

// Sizes are in bytes, not characters, and a field exactly at its limit passes. An absent optional
// field passes as well. The message has a limit of its own; the other fields share one.
bool fitsForwardingLimits(const HelperNotification& n) {
    auto small = [](const std::optional<std::string>& text) { return !text || text->size() <= kForwardedFieldLimit; };
    return n.message.size() <= kForwardedMessageLimit && n.title.size() <= kForwardedFieldLimit &&
           n.id.size() <= kForwardedFieldLimit && small(n.volumeUUID) && small(n.volumeName) && small(n.deepLink) &&
           small(n.dedupeKey);
}

// The handlers keep a reference to the environment, so it must live as long as the dispatcher can
// call them.
void registerNotificationMethods(daemon::Dispatcher& dispatcher, ServiceContext& context) {
    auto& env = context.environment;
    serveDirect(dispatcher, protocol::sel::getEmailNotificationSettings, noTrace,
                [&env](const auto&, const auto&, MethodCall& c) { replyJSON(c.responder, snapshotJSON(env)); });
    serveDirect(
        dispatcher, protocol::sel::setEmailNotificationSettings,
        [](const json& a) -> std::optional<std::string> {
            // The byte count only: the argument holds the password.
            return fmt::format("setEmailNotificationSettings({} bytes)", dataBytes(a, 0));
        },
        [&env](const std::shared_ptr<HelperService>& s, const auto&, MethodCall& c) { setEmailSettings(env, s, c); });
    serveDirect(dispatcher, protocol::sel::sendTestEmail,
                [](const json&) -> std::optional<std::string> { return std::string("sendTestEmail()"); },
                [&env](const std::shared_ptr<HelperService>& s, const auto&, MethodCall& c) { sendTestEmail(env, s, c); });
    serveDirect(dispatcher, protocol::sel::forwardNotification, noTrace,
                [&env](const std::shared_ptr<HelperService>& s, const auto&, MethodCall& c) {
                    forwardNotification(env, s, c);
                });
    serveDirect(dispatcher, protocol::sel::auditLogHealth, noTrace, [](const auto&, const auto&, MethodCall& c) {
        replyJSON(c.responder, ordered_json(ActivityLog::health()));
    });
    serveDirect(dispatcher, protocol::sel::helperHealth, noTrace,
                [&env](const std::shared_ptr<HelperService>& s, const auto&, MethodCall& c) {
                    // Starts from the general report; its history line is replaced below only when
                    // there is a history and the caller's uid is known.
                    auto status = env.health.persistenceHealth();
                    // The history's line again, for this caller: paths of
                    // other users' restores are counted, not named.
                    if (auto history = env.history; history && s->peerUID)
                        status.history = history->healthSummary(history::SnapshotHistoryManager::HealthReader{
                            *s->peerUID, s->peerIsAdministrator});
                    replyJSON(c.responder, ordered_json(status));
                });
}

}  // namespace tr::service
