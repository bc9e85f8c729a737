// An installed gui-class client for the end-to-end tests of the storage
// advisor and the e-mail pane (offscreen); prints what they saw.
//   advisor <socket> <helper> <prefix> <mountinfo> <dataDir>
//                                 one advisor pass over the fixture's volume
//   email <socket> <helper> <dataDir> <user>
//                                 the pane loads; the user name and the
//                                 password (standard input) are typed, a test
//                                 is sent, then the password cleared
//   email-refused <socket> <helper> <dataDir>
//                                 an edit and a test by a user who is no
//                                 administrator
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>

#include "app/core/settings/Preferences.hpp"
#include "app/core/inbox/EmailSettingsModel.hpp"
#include "app/core/inbox/NotificationStore.hpp"
#include "app/core/inbox/StorageAdvisor.hpp"
#include "app/ui/inbox/EmailSettingsPane.hpp"
#include "app/tests/ProbeSupport.hpp"
#include "shared/client/HelperClient.hpp"
#include "shared/runtime/BoundedProcessRunner.hpp"
#include "shared/volumes/VolumeService.hpp"

using namespace tr;
using namespace tr::app;

namespace {

int advisor(client::HelperClient& client, char** argv) {
    const std::string prefix = argv[4], mountInfo = argv[5], dataDir = argv[6];
    auto volumes = probe::fixtureVolumes(prefix, mountInfo);
    NotificationStore::Options options;
    options.dataDirectory = dataDir;
    // Reports success at once without passing the notice on, so the advice stays in this inbox,
    // where it is read below.
    options.forward = [](const HelperNotification&, std::function<void(Status)> done) { done(Status()); };
    NotificationStore inbox(std::move(options));
    ClientStorageAdvisorEndpoint endpoint(QCoreApplication::instance(), client);
    StorageAdvisor advisor(endpoint, inbox, runtime::Clock::system());
    probe::EndQueuedWork end{client};
    auto list = volumes.listVolumes(true, true);
    std::printf("volumes=%zu\n", list.size());
    // Set by the completion of the pass. It decides the exit status, so a pass that ended without
    // advice (0) differs from one that did not end within the wait (1).
    bool done = false;
    advisor.runPass(list, [&] { done = true; });
    probe::runUntil([&] { return done; }, 60000);
    for (const auto& row : inbox.items())
        std::printf("advice=%s|%s|%s\n", row.title.c_str(), row.message.c_str(), row.deepLink.value_or("").c_str());
    return done ? 0 : 1;
}

// The member order matters: the model holds on to the endpoint and the pane to the model, so they
// are built in this order and destroyed in reverse.
struct Pane {
    ClientEmailSettingsEndpoint endpoint;
    EmailSettingsModel model;
    EmailSettingsPane pane;
    explicit Pane(client::HelperClient& client)
        : endpoint(QCoreApplication::instance(), client), model(endpoint, runtime::Clock::system()), pane(model) {}
    // True when no edit, typed password or clear request is waiting and no save is running. It
    // says nothing about success, so callers also look at hasPassword() or saveError().
    bool settled() const {
        return !model.dirty() && !model.passwordDirty() && !model.passwordClearRequested() && !model.isSaving();
    }
};

std::string text(const std::optional<std::string>& s) { return s.value_or("<none>"); }

int email(client::HelperClient& client, const std::string& user) {
    // Read from standard input, because arguments can be seen in the process list.
    std::string password;
    std::getline(std::cin, password);
    // The application's own files, so the test can look for the password in them.
    Preferences preferences;
    // Makes sure a preferences file exists, so a search of the application's files has one to look
    // through.
    preferences.setBool("probe.opened", true);
    Pane p(client);
    probe::EndQueuedWork end{client};
    p.pane.show();
    // Ends on either outcome, so a failed load is printed at once and not waited out.
    probe::runUntil([&] { return p.model.loaded() || p.model.loadError(); });
    std::printf("loaded=%s\n", p.model.loaded() ? "yes" : text(p.model.loadError()).c_str());
    std::printf("has-password=%s\n", p.model.hasPassword() ? "yes" : "no");
    p.pane.usernameEdit()->setText(QString::fromStdString(user));
    p.pane.passwordEdit()->setText(QString::fromStdString(password));
    // settled() alone would also hold if the typed text had never reached the model; the stored
    // password shows that the save went through.
    probe::runUntil([&] { return p.settled() && p.model.hasPassword(); });
    std::printf("saved=%s\n", p.model.saveError() ? p.model.saveError()->c_str() : "yes");
    std::printf("has-password=%s\n", p.model.hasPassword() ? "yes" : "no");
    std::printf("placeholder=%s\n", p.pane.passwordEdit()->placeholderText().toStdString().c_str());
    p.pane.testButton()->click();
    // Both parts are needed: before the test starts nothing is being tested either, but there is
    // no result yet.
    probe::runUntil([&] { return !p.model.isTesting() && p.model.testResult(); }, 60000);
    std::printf("test=%s\n", text(p.model.testResult()).c_str());
    p.pane.clearButton()->click();
    // As with saving, the change in hasPassword() is what shows the clear was carried out.
    probe::runUntil([&] { return p.settled() && !p.model.hasPassword(); });
    std::printf("cleared=%s\n", p.model.hasPassword() ? "no" : "yes");
    p.pane.hide();
    return 0;
}

int emailRefused(client::HelperClient& client) {
    Pane p(client);
    probe::EndQueuedWork end{client};
    p.pane.show();
    probe::runUntil([&] { return p.model.loaded() || p.model.loadError(); });
    std::printf("loaded=%s\n", p.model.loaded() ? "yes" : text(p.model.loadError()).c_str());
    p.pane.hostEdit()->setText("refused.example.test");
    // Waits for the error itself, since a refused save is the expected outcome here.
    probe::runUntil([&] { return p.model.saveError().has_value(); });
    std::printf("save-error=%s\n", text(p.model.saveError()).c_str());
    // Taken from the field and not from the model, to show whether the typed text survived the
    // refusal.
    std::printf("host=%s\n", p.pane.hostEdit()->text().toStdString().c_str());
    p.pane.testButton()->click();
    probe::runUntil([&] { return !p.model.isTesting() && p.model.testResult(); });
    std::printf("test=%s\n", text(p.model.testResult()).c_str());
    p.pane.hide();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Qt picks its platform plugin while constructing QApplication, so this has to be set earlier.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s advisor|email|email-refused <socket> <helper> ...\n", argv[0]);
        return 64;
    }
    const std::string mode = argv[1];
    // The application's per-user folders under the test's data folder.
    const std::string dataDir = mode == "advisor" ? argv[6] : argv[4];
    // Set before the application and its stores exist, so paths derived from these variables fall
    // inside the test's folder and not the user's home.
    setenv("XDG_CONFIG_HOME", (dataDir + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dataDir + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dataDir.c_str(), 1);
    QApplication app(argc, argv);
    client::HelperClient client({argv[2], client::HelperRequirement{0, argv[3]}, nullptr});
    // Stays 64, the usage status, when the mode is unknown or its argument count is wrong: 7 for
    // advisor, 6 for email and 5 for email-refused, program name included.
    int rc = 64;
    if (mode == "advisor" && argc == 7) rc = advisor(client, argv);
    if (mode == "email" && argc == 6) rc = email(client, argv[5]);
    if (mode == "email-refused" && argc == 5) rc = emailRefused(client);
    std::fflush(stdout);
    return rc;
}
