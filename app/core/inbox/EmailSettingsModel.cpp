/*
 * Keeps an editable copy of the helper's e-mail settings and exchanges it over an asynchronous
 * endpoint. A setter changes its field, emits and calls markEdited(), which bumps editSequence_
 * and restarts one delayed save; the reply clears the dirty flags only when no later edit came in.
 * Loading runs the same setters with applying_ raised, so values that were read do not count as
 * edits. Clearing the password or sending a test loads first when nothing is loaded yet. Callbacks
 * hold a QPointer, since the model can be gone when an answer arrives.
 */
#include "app/core/inbox/EmailSettingsModel.hpp"

#include "shared/client/HelperClient.hpp"
#include "shared/email/EmailAddress.hpp"

namespace tr::app {

using Snapshot = EmailNotificationSettingsSnapshot;

ClientEmailSettingsEndpoint::ClientEmailSettingsEndpoint(QObject* context, client::HelperClient& client,
                                                         Offloader& offloader)
    : context_(context), client_(client), offloader_(offloader) {}

void ClientEmailSettingsEndpoint::getSettings(std::function<void(Result<Snapshot>)> done) {
    // The work captures the client through a local reference, not `this`, so it does not touch the
    // endpoint object while it runs; the client has to outlive the call.
    auto& client = client_;
    offloader_.call<Result<Snapshot>>(
        context_, [&client] { return client.getEmailNotificationSettings(); }, std::move(done));
}

void ClientEmailSettingsEndpoint::setSettings(const EmailNotificationSettingsUpdate& update,
                                              std::function<void(Result<Snapshot>)> done) {
    // `update` is copied into the work because the caller's reference may be gone before the
    // offloader runs it.
    auto& client = client_;
    offloader_.call<Result<Snapshot>>(
        context_, [&client, update] { return client.setEmailNotificationSettings(update); }, std::move(done));
}

void ClientEmailSettingsEndpoint::sendTest(std::function<void(Status)> done) {
    auto& client = client_;
    offloader_.call<Status>(context_, [&client] { return client.sendTestEmail(); }, std::move(done));
}

EmailSettingsModel::EmailSettingsModel(EmailSettingsEndpoint& endpoint, runtime::Clock& clock, QObject* parent)
    : QObject(parent), endpoint_(endpoint), clock_(clock) {}

// ---- Fields and their change handlers ----

void EmailSettingsModel::setEnabled(bool v) {
    config_.enabled = v;
    emit configurationChanged();
    markEdited();
}
void EmailSettingsModel::setScope(EmailScope v) {
    config_.scope = v;
    emit configurationChanged();
    markEdited();
}
void EmailSettingsModel::setRecipients(std::string v) {
    recipients_ = std::move(v);
    emit configurationChanged();
    markEdited();
}
void EmailSettingsModel::setFromAddress(std::string v) {
    config_.fromAddress = std::move(v);
    emit configurationChanged();
    markEdited();
}
void EmailSettingsModel::setHost(std::string v) {
    config_.host = std::move(v);
    emit configurationChanged();
    markEdited();
}
void EmailSettingsModel::setPort(int64_t v) {
    config_.port = v;
    emit configurationChanged();
    markEdited();
}
void EmailSettingsModel::setUsername(std::string v) {
    config_.username = std::move(v);
    emit configurationChanged();
    markEdited();
}

void EmailSettingsModel::setSecurity(SMTPSecurity v) {
    // The old mode has to be read before it is overwritten: its default port tells whether the
    // current port was chosen by hand. During apply() that check is skipped, so a stored port
    // stays even when it equals the default of the mode being replaced.
    const SMTPSecurity previous = config_.security;
    config_.security = v;
    emit configurationChanged();
    // A port left at the old default follows the new one; a chosen port stays.
    if (!applying_ && config_.port == defaultPort(previous)) {
        config_.port = defaultPort(v);
        emit configurationChanged();
        markEdited();
    }
    markEdited();
}

void EmailSettingsModel::setPassword(std::string v) {
    password_ = std::move(v);
    emit passwordChanged();
    if (applying_) return;
    // Emptying the field is no request to remove the stored password; it only leaves nothing to
    // send. Removal goes through clearPasswordNow(), and typing a new password withdraws a removal
    // that is still waiting.
    passwordDirty_ = !password_.empty();
    if (passwordDirty_) passwordClearRequested_ = false;
    markEdited();
}

void EmailSettingsModel::setStatus(std::function<void()> change) {
    change();
    emit statusChanged();
}

// recipients_ holds the text as typed and is parsed here on each call, so a half-typed list is not
// rewritten under the user.
EmailNotificationConfiguration EmailSettingsModel::draftConfiguration() const {
    auto c = config_;
    c.recipients = EmailAddress::parseList(recipients_);
    return c;
}

// ---- Saving ----

void EmailSettingsModel::markEdited() {
    // Edits before the first load are never saved: the fields hold defaults.
    if (applying_ || !loaded_) return;
    dirty_ = true;
    ++editSequence_;
    scheduleSave(kSaveDelay);
}

void EmailSettingsModel::scheduleSave(std::chrono::milliseconds delay) {
    // Each edit replaces the waiting save, so a burst of typing ends in one request, 0.7 s after
    // the last change.
    if (saveTask_) saveTask_->cancel();
    auto task = Task::make();
    saveTask_ = task;
    QPointer<EmailSettingsModel> self(this);
    auto run = [self, task] {
        // A queued call cannot be taken back, so cancellation is checked when it runs. The lambda
        // holds its own `task` because saveTask_ may point to a newer one by then.
        task->finish();
        if (!task->isCancelled() && self) self->save();
    };
    if (delay.count() > 0)
        task->pause(clock_, delay, this, run);
    else
        QMetaObject::invokeMethod(this, run, Qt::QueuedConnection);
}

void EmailSettingsModel::save(std::function<void()> done) {
    if (!dirty_ && !passwordDirty_ && !passwordClearRequested_) {
        if (done) done();
        return;
    }
    setStatus([this] { isSaving_ = true; });
    // A save leaves with sequence 4 and an edit during the wait makes it 5: the reply finds the
    // two unequal, keeps the dirty flags, and the save scheduled by that edit sends the newer
    // values.
    const int sequence = editSequence_;
    EmailNotificationSettingsUpdate update;
    update.configuration = draftConfiguration();
    if (passwordClearRequested_)
        update.password = std::string();  // the helper replaces the stored one with nothing
    else if (passwordDirty_)
        update.password = password_;
    QPointer<EmailSettingsModel> self(this);
    endpoint_.setSettings(update, [self, sequence, done = std::move(done)](Result<Snapshot> saved) {
        if (!self) return;
        if (saved) {
            self->saveError_.reset();
            self->hasPassword_ = saved->hasPassword;
            self->delivery_ = saved->delivery;
            if (self->editSequence_ == sequence)
                self->dirty_ = self->passwordDirty_ = self->passwordClearRequested_ = false;
        } else {
            // The dirty flags stay set after a failure, so the next save sends the whole draft
            // again.
            self->saveError_ = saved.error().description;
        }
        self->setStatus([&] { self->isSaving_ = false; });
        if (done) done();
    });
}

// ---- Loading and status ----

void EmailSettingsModel::apply(const Snapshot& snapshot) {
    // While this is up the setters still emit, but markEdited() returns at once, so filling in the
    // fields schedules no save.
    applying_ = true;
    const auto& c = snapshot.configuration;
    setEnabled(c.enabled);
    setScope(c.scope);
    std::string list;
    for (const auto& r : c.recipients) list += (list.empty() ? "" : ", ") + r;
    setRecipients(std::move(list));
    setFromAddress(c.fromAddress);
    setHost(c.host);
    setPort(c.port);
    setSecurity(c.security);
    setUsername(c.username);
    setPassword(std::string());
    hasPassword_ = snapshot.hasPassword;
    delivery_ = snapshot.delivery;
    dirty_ = passwordDirty_ = passwordClearRequested_ = false;
    applying_ = false;
    emit statusChanged();
}

void EmailSettingsModel::load(std::function<void()> done) {
    // A full read would overwrite unsaved edits, so only the password flag and the delivery status
    // are refreshed then.
    if (loaded_ && (dirty_ || passwordDirty_ || passwordClearRequested_ || isSaving_)) return fetchStatus(std::move(done));
    QPointer<EmailSettingsModel> self(this);
    endpoint_.getSettings([self, done = std::move(done)](Result<Snapshot> got) {
        if (!self) return;
        if (got) {
            // Edits or a save that came in meanwhile win over what was read.
            if (!self->dirty_ && !self->passwordDirty_ && !self->passwordClearRequested_ && !self->isSaving_) {
                self->apply(*got);
                self->setStatus([&] {
                    self->loaded_ = true;
                    self->loadError_.reset();
                });
            }
        } else {
            self->setStatus([&] { self->loadError_ = got.error().description; });
        }
        if (done) done();
    });
}

// Once loaded, this leaves the editable fields alone. Before that it applies the whole snapshot,
// so the status loop also makes up for a first load that failed.
void EmailSettingsModel::fetchStatus(std::function<void()> done) {
    QPointer<EmailSettingsModel> self(this);
    endpoint_.getSettings([self, done = std::move(done)](Result<Snapshot> got) {
        if (!self) return;
        if (got) {
            if (self->loaded_) {
                self->setStatus([&] {
                    self->hasPassword_ = got->hasPassword;
                    self->delivery_ = got->delivery;
                });
            } else {
                self->apply(*got);
                self->setStatus([&] {
                    self->loaded_ = true;
                    self->loadError_.reset();
                });
            }
        }
        if (done) done();
    });
}

void EmailSettingsModel::refreshStatus() {
    // At most one loop runs. Its first read comes after a full interval, not at once.
    if (statusTask_) return;
    statusTask_ = Task::make();
    statusPause(statusTask_);
}

void EmailSettingsModel::statusPause(std::shared_ptr<Task> task) {
    QPointer<EmailSettingsModel> self(this);
    task->pause(clock_, kStatusInterval, this, [self, task] {
        if (task->isCancelled() || !self) return task->finish();
        // A failed read changes nothing; the next comes a pause later.
        self->fetchStatus();
        // Re-arms the same task without waiting for the reply, so cancelling that one task ends
        // the loop.
        self->statusPause(task);
    });
}

void EmailSettingsModel::stopStatus() {
    if (statusTask_) statusTask_->cancel();
    statusTask_.reset();
}

// ---- Clear and test ----

void EmailSettingsModel::clearPassword() {
    if (loaded_) return clearPasswordNow();
    QPointer<EmailSettingsModel> self(this);
    load([self] {
        if (self && self->loaded_) self->clearPasswordNow();
    });
}

void EmailSettingsModel::clearPasswordNow() {
    // applying_ keeps setPassword() away from the flags; they are then set by hand so that save()
    // sends a removal, and without the usual delay.
    applying_ = true;
    setPassword(std::string());
    applying_ = false;
    passwordDirty_ = false;
    passwordClearRequested_ = true;
    dirty_ = true;
    ++editSequence_;
    scheduleSave(std::chrono::milliseconds(0));
}

void EmailSettingsModel::sendTest(std::function<void()> done) {
    if (isTesting_) {
        if (done) done();
        return;
    }
    if (loaded_) return testLoaded(std::move(done));
    QPointer<EmailSettingsModel> self(this);
    load([self, done = std::move(done)]() mutable {
        if (self && self->loaded_) return self->testLoaded(std::move(done));
        if (done) done();
    });
}

void EmailSettingsModel::testLoaded(std::function<void()> done) {
    // Checked again because another test may have begun while the settings were loading.
    if (isTesting_) {
        if (done) done();
        return;
    }
    if (auto problem = draftConfiguration().configurationProblem()) {
        setStatus([&] {
            testSucceeded_ = false;
            testResult_ = *problem;
        });
        if (done) done();
        return;
    }
    setStatus([this] {
        isTesting_ = true;
        testResult_.reset();
    });
    // The save below runs now, so the delayed one has nothing left to do.
    if (saveTask_) saveTask_->cancel();
    QPointer<EmailSettingsModel> self(this);
    auto finish = [self, done](bool ok, std::string text) {
        self->setStatus([&] {
            self->testSucceeded_ = ok;
            self->testResult_ = std::move(text);
            self->isTesting_ = false;
        });
        self->fetchStatus(done);
    };
    // The test request carries no settings, so the draft has to reach the helper first. A failed
    // save ends the test before anything is sent.
    save([self, done, finish] {
        if (!self) return;
        if (self->saveError_) {
            self->setStatus([&] {
                self->testSucceeded_ = false;
                self->testResult_ = "The settings could not be saved: " + *self->saveError_;
                self->isTesting_ = false;
            });
            if (done) done();
            return;
        }
        self->endpoint_.sendTest([self, finish](Status sent) {
            if (!self) return;
            if (!sent) return finish(false, sent.error().description);
            std::string list;
            for (const auto& r : self->draftConfiguration().recipients) list += (list.empty() ? "" : ", ") + r;
            finish(true, "Sent to " + list + ". Check the inbox, and the junk folder the first time.");
        });
    });
}

}  // namespace tr::app
