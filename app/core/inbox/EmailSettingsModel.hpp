// The application's editable mirror of the helper's e-mail settings. The
// helper owns them, password included: the model loads them, saves each
// edit by itself 0.7 s later, tells only whether a password is stored, sends
// a test message on request and refreshes the delivery status every 10 s
// while its pane is on screen. A typed password lives in memory only and is
// never logged. Lives on the GUI thread.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/helper/HelperCalls.hpp"
#include "app/core/common/Task.hpp"
#include "shared/core/Result.hpp"
#include "shared/email/EmailNotificationSettings.hpp"

namespace tr::app {

// The helper's three e-mail methods, answered on the GUI thread. Each error's
// description is a sentence for the user.
class EmailSettingsEndpoint {
public:
    virtual ~EmailSettingsEndpoint() = default;
    virtual void getSettings(std::function<void(Result<EmailNotificationSettingsSnapshot>)> done) = 0;
    virtual void setSettings(const EmailNotificationSettingsUpdate& update,
                             std::function<void(Result<EmailNotificationSettingsSnapshot>)> done) = 0;
    virtual void sendTest(std::function<void(Status)> done) = 0;
};

class ClientEmailSettingsEndpoint final : public EmailSettingsEndpoint {
public:
    ClientEmailSettingsEndpoint(QObject* context, client::HelperClient& client,
                                Offloader& offloader = HelperCalls::shared());
    void getSettings(std::function<void(Result<EmailNotificationSettingsSnapshot>)> done) override;
    void setSettings(const EmailNotificationSettingsUpdate& update,
                     std::function<void(Result<EmailNotificationSettingsSnapshot>)> done) override;
    void sendTest(std::function<void(Status)> done) override;

private:
    QPointer<QObject> context_;
    client::HelperClient& client_;
    Offloader& offloader_;
};

class EmailSettingsModel final : public QObject {
    Q_OBJECT
public:
    static constexpr auto kSaveDelay = std::chrono::milliseconds(700);
    static constexpr auto kStatusInterval = std::chrono::seconds(10);

    EmailSettingsModel(EmailSettingsEndpoint& endpoint, runtime::Clock& clock, QObject* parent = nullptr);

    // ---- Published fields; each setter emits on every assignment ----
    bool enabled() const { return config_.enabled; }
    EmailScope scope() const { return config_.scope; }
    const std::string& recipients() const { return recipients_; }
    const std::string& fromAddress() const { return config_.fromAddress; }
    const std::string& host() const { return config_.host; }
    int64_t port() const { return config_.port; }
    SMTPSecurity security() const { return config_.security; }
    const std::string& username() const { return config_.username; }
    const std::string& password() const { return password_; }
    void setEnabled(bool v);
    void setScope(EmailScope v);
    void setRecipients(std::string v);
    void setFromAddress(std::string v);
    void setHost(std::string v);
    void setPort(int64_t v);
    void setSecurity(SMTPSecurity v);
    void setUsername(std::string v);
    void setPassword(std::string v);

    bool hasPassword() const { return hasPassword_; }
    const EmailDeliveryStatus& delivery() const { return delivery_; }
    bool loaded() const { return loaded_; }
    const std::optional<std::string>& loadError() const { return loadError_; }
    const std::optional<std::string>& saveError() const { return saveError_; }
    bool isSaving() const { return isSaving_; }
    bool isTesting() const { return isTesting_; }
    const std::optional<std::string>& testResult() const { return testResult_; }
    bool testSucceeded() const { return testSucceeded_; }

    // ---- Plain fields, read by tests ----
    bool dirty() const { return dirty_; }
    bool passwordDirty() const { return passwordDirty_; }
    bool passwordClearRequested() const { return passwordClearRequested_; }
    int editSequence() const { return editSequence_; }
    const std::shared_ptr<Task>& statusTask() const { return statusTask_; }

    EmailNotificationConfiguration draftConfiguration() const;

    void load(std::function<void()> done = {});
    void refreshStatus();
    // The pane's close: stops the status loop.
    void stopStatus();
    // Before the first load these load first and do nothing more when that
    // fails: unloaded fields hold defaults, and saving them would wipe the
    // helper's settings.
    void clearPassword();
    void sendTest(std::function<void()> done = {});

signals:
    void configurationChanged();
    void passwordChanged();
    void statusChanged();

private:
    void markEdited();
    void apply(const EmailNotificationSettingsSnapshot& snapshot);
    void save(std::function<void()> done = {});
    void fetchStatus(std::function<void()> done = {});
    void clearPasswordNow();
    void testLoaded(std::function<void()> done);
    void scheduleSave(std::chrono::milliseconds delay);
    void statusPause(std::shared_ptr<Task> task);
    void setStatus(std::function<void()> change);

    EmailSettingsEndpoint& endpoint_;
    runtime::Clock& clock_;

    EmailNotificationConfiguration config_;  // recipients parsed only in the draft
    std::string recipients_;
    std::string password_;
    bool hasPassword_ = false;
    EmailDeliveryStatus delivery_;
    bool loaded_ = false;
    std::optional<std::string> loadError_;
    std::optional<std::string> saveError_;
    bool isSaving_ = false;
    bool isTesting_ = false;
    std::optional<std::string> testResult_;
    bool testSucceeded_ = false;

    bool applying_ = false;
    bool dirty_ = false;
    bool passwordDirty_ = false;
    bool passwordClearRequested_ = false;
    int editSequence_ = 0;
    std::shared_ptr<Task> saveTask_;
    std::shared_ptr<Task> statusTask_;
};

}  // namespace tr::app
