/*
 * Reads the e-mail settings and password from one JSON state file on first use and answers later
 * reads from memory. The accessors take the lock and then call loadIfNeeded, which takes no lock
 * itself and tries the file once per object. A failed load or a failed write leaves a description
 * behind, and from then on apply refuses to write, so an unreadable file is not replaced by
 * defaults. A missing file is no failure: reads answer defaults and apply may write.
 */
#include "helper/stores/EmailSettingsPersistence.hpp"

#include <nlohmann/json.hpp>

#include "helper/log/HelperLog.hpp"
#include "helper/stores/StateFiles.hpp"
#include "shared/core/Json.hpp"

namespace tr::stores {
namespace {

// Decoding errors name what was wrong, never a value: the file holds a secret.
Result<EmailSettingsPersistence::Stored> decodeEmailSettings(const std::string& data) {
    auto parsed = json::parse(data);
    if (!parsed) return parsed.takeError();
    const auto& j = *parsed;
    if (!j.is_object())
        return TessaruneError::make(TessaruneErrorCode::internalError,
                                    "The data couldn’t be read because it isn’t in the correct format.");
    EmailSettingsPersistence::Stored stored;
    // Both keys are optional: an absent one leaves its default in place, so {} decodes to a
    // default configuration without a password, not to an error.
    if (auto it = j.find("configuration"); it != j.end()) {
        // get reports a wrong shape by throwing. It becomes a Result here, so loadIfNeeded can
        // record it in the same way as a failed read.
        try {
            stored.configuration = it->get<EmailNotificationConfiguration>();
        } catch (const nlohmann::json::exception& e) {
            return TessaruneError::make(TessaruneErrorCode::internalError,
                                        std::string("The mail settings could not be read: ") + e.what());
        }
    }
    if (auto it = j.find("password"); it != j.end()) {
        if (!it->is_string())
            return TessaruneError::make(TessaruneErrorCode::internalError,
                                        "The stored mail-server password is not text.");
        stored.password = it->get<std::string>();
    }
    return stored;
}

std::string encode(const EmailSettingsPersistence::Stored& stored) {
    nlohmann::json j;
    j["configuration"] = nlohmann::json(stored.configuration);
    // An empty password is written as "" and reads back as none, so hasPassword gives the same
    // answer after a restart.
    j["password"] = stored.password;
    return j.dump();
}

}  // namespace

void EmailSettingsPersistence::loadIfNeeded() {
    if (loaded_) return;
    // Set before the read, so a failure is not retried: the first attempt stands for the life of
    // the object.
    loaded_ = true;
    auto read = readStateFile(kEmailFile);
    if (read.outcome == FileRead::Outcome::missing) return;
    std::optional<Error> failure;
    if (read.outcome == FileRead::Outcome::failed) {
        failure = read.error;
    } else {
        auto decoded = decodeEmailSettings(read.data);
        if (decoded) cached_ = std::move(*decoded);
        else failure = decoded.takeError();
    }
    if (!failure) return;
    loadFailureDescription_ = failure->localizedDescription();
    HelperLog::error(
        "Email settings store is unreadable; email notifications are off until it is repaired or removed: " +
        *loadFailureDescription_);
}

EmailNotificationConfiguration EmailSettingsPersistence::configuration() {
    std::lock_guard guard(lock_);
    loadIfNeeded();
    return cached_ ? cached_->configuration : EmailNotificationConfiguration{};
}

bool EmailSettingsPersistence::hasPassword() {
    std::lock_guard guard(lock_);
    loadIfNeeded();
    return cached_ && !cached_->password.empty();
}

std::string EmailSettingsPersistence::password() {
    std::lock_guard guard(lock_);
    loadIfNeeded();
    return cached_ ? cached_->password : std::string();
}

std::optional<std::string> EmailSettingsPersistence::currentFailureDescription() {
    std::lock_guard guard(lock_);
    loadIfNeeded();
    return loadFailureDescription_;
}

Status EmailSettingsPersistence::write(const Stored& stored) {
    return writeStateFileEnsuringDirectory(kEmailFile, encode(stored));
}

Result<EmailNotificationConfiguration> EmailSettingsPersistence::apply(
    const EmailNotificationSettingsUpdate& update) {
    std::lock_guard guard(lock_);
    loadIfNeeded();
    if (loadFailureDescription_)
        return TessaruneError::make(TessaruneErrorCode::internalError,
                                    "Email settings storage is degraded and cannot be overwritten: " +
                                        *loadFailureDescription_);
    // Nothing is cached when no file existed; an empty Stored then stands in, with an empty
    // password.
    const Stored previous = cached_.value_or(Stored{});
    Stored next;
    next.configuration = update.configuration.normalized();
    // No password in the update keeps the stored one, whatever else changed:
    // only an administrator may change these settings, and the sign-in
    // rules of the mail client decide where a password may go.
    next.password = update.password ? *update.password : previous.password;
    // The cache changes only after a successful write, so after a failure reads still answer the
    // previous settings. The recorded description also makes later apply calls return early.
    if (auto written = write(next); !written) {
        loadFailureDescription_ = "write failed: " + written.error().localizedDescription();
        return written.takeError();
    }
    cached_ = next;
    return next.configuration;
}

}  // namespace tr::stores
