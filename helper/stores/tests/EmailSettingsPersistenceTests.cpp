/*
 * Exercises the email settings store against real files in a state directory: defaults, damage,
 * password updates, normalization and failed writes. Most tests apply a variation of one complete
 * account and then check both the live store and what reached the disk. A second store object on
 * the same directory plays the restarted helper, which proves that a value was saved and not just
 * remembered. The log is examined as well, because a damaged file may contain a password that must
 * not appear there.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helper/log/HelperLog.hpp"
#include "helper/stores/EmailSettingsPersistence.hpp"
#include "helper/stores/StateFiles.hpp"
#include "helper/stores/tests/StoreTestSupport.hpp"
#include "shared/core/Json.hpp"

using namespace tr;
using namespace tr::stores;
using namespace tr::stores::testing;
using tr::testing::readFile;

namespace {

// Its values must already be in normalized form, because tests compare the stored configuration
// with it for equality. It is enabled, unlike the defaults, so falling back to them is noticeable.
EmailNotificationConfiguration account() {
    EmailNotificationConfiguration c;
    c.enabled = true;
    c.recipients = {"ops@example.com"};
    c.fromAddress = "helper@example.com";
    c.host = "smtp.example.com";
    c.port = 587;
    c.security = SMTPSecurity::startTLS;
    c.username = "helper@example.com";
    return c;
}

using EmailStoreTest = LoggedStateRootTest;

TEST_F(EmailStoreTest, NoFileMeansEmailIsOff) {
    EmailSettingsPersistence store;
    EXPECT_EQ(store.configuration(), EmailNotificationConfiguration::defaults());
    EXPECT_FALSE(store.configuration().enabled);
    EXPECT_FALSE(store.hasPassword());
    EXPECT_FALSE(store.currentFailureDescription());
    // Reading must not create the state directory; only the apply below does.
    EXPECT_FALSE(factsOf(stateDir()).exists);

    auto stored = store.apply({account(), std::string("s3cret")});
    ASSERT_TRUE(stored.ok()) << stored.error().description;
    auto dir = factsOf(stateDir());
    auto file = factsOf(statePath("email.json"));
    // The file holds the password, so directory and file are open to their owner alone. The owner
    // is root, so the test has to run as root.
    EXPECT_EQ(dir.mode, 0700u);
    EXPECT_EQ(file.mode, 0600u);
    EXPECT_EQ(file.uid, 0u);
    EXPECT_EQ(file.gid, 0u);

    EmailSettingsPersistence restarted;
    EXPECT_EQ(restarted.configuration(), account());
    EXPECT_TRUE(restarted.hasPassword());
    EXPECT_EQ(restarted.password(), "s3cret");
}

TEST_F(EmailStoreTest, FilesWithMissingKeysTakeDefaults) {
    struct Case { std::string content; EmailNotificationConfiguration configuration; bool hasPassword; };
    // A partial configuration is laid over the defaults, so only the host differs.
    auto withHost = EmailNotificationConfiguration::defaults();
    withHost.host = "mail.example.org";
    const Case cases[] = {
        {R"({"password":"pw"})", EmailNotificationConfiguration::defaults(), true},
        {R"({"configuration":{"host":"mail.example.org"}})", withHost, false},
        {R"({})", EmailNotificationConfiguration::defaults(), false},
        {R"({"password":""})", EmailNotificationConfiguration::defaults(), false},
    };
    for (const auto& c : cases) {
        putStateFile("email.json", c.content);
        EmailSettingsPersistence store;
        EXPECT_EQ(store.configuration(), c.configuration) << c.content;
        EXPECT_EQ(store.hasPassword(), c.hasPassword) << c.content;
        // A missing key is not damage: the store stays writable and reports no failure.
        EXPECT_FALSE(store.currentFailureDescription()) << c.content;
    }
}

TEST_F(EmailStoreTest, ADamagedFileTurnsEmailOffAndIsNeverOverwritten) {
    // One sample for each kind of damage: no JSON at all, a password of the wrong type, a port
    // given as text, an array in place of the configuration, and an array at the top level.
    const std::string cases[] = {
        "not json hunter2",
        R"({"password":42})",
        R"({"password":"hunter2","configuration":{"port":"587"}})",
        R"({"password":"hunter2","configuration":[]})",
        R"(["hunter2"])",
    };
    for (const auto& content : cases) {
        // The log is emptied for each case so the checks below see this case's lines alone.
        // Truncating does not move the file offset, hence the seek.
        putStateFile("email.json", content);
        ::ftruncate(logFd_, 0);
        ::lseek(logFd_, 0, SEEK_SET);
        EmailSettingsPersistence store;
        EXPECT_FALSE(store.configuration().enabled) << content;
        EXPECT_FALSE(store.hasPassword()) << content;
        EXPECT_EQ(store.password(), "");
        auto failure = store.currentFailureDescription();
        ASSERT_TRUE(failure) << content;
        // Tried twice, because a refused apply must not clear the degraded state and let the next
        // one through.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto r = store.apply({account(), std::string("new")});
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().domain, kTessaruneErrorDomain);
            EXPECT_EQ(r.error().code, 1099);
            EXPECT_EQ(r.error().description, "Email settings storage is degraded and cannot be overwritten: " + *failure);
        }
        // The content must survive byte for byte, so that it can still be repaired by hand.
        EXPECT_EQ(readFile(statePath("email.json")), content);
        auto log = logText();
        const std::string line =
            "Email settings store is unreadable; email notifications are off until it is repaired or removed: ";
        ASSERT_NE(log.find(line), std::string::npos) << log;
        // The search resumes one character past the first hit, so any result other than npos would
        // be a second line.
        EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "logged once";
        // Parser messages can quote the input near the error, which would carry the password into
        // the log.
        EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    }
}

TEST_F(EmailStoreTest, OnlyAPasswordInTheUpdateChangesTheStoredOne) {
    struct Case {
        const char* what;
        std::function<void(EmailNotificationConfiguration&)> change;
        // No value keeps the stored password, an empty string clears it, and any other text
        // replaces it.
        std::optional<std::string> password;
        std::string expected;
    };
    // Changing host, port, security mode or user name without sending a password keeps the old
    // one, here \"s3cret\".
    const Case cases[] = {
        {"nothing changed", [](auto&) {}, std::nullopt, "s3cret"},
        {"recipients and scope changed",
         [](auto& c) {
             c.recipients = {"other@example.com"};
             c.scope = EmailScope::everything;
             c.enabled = false;
         },
         std::nullopt, "s3cret"},
        {"host padded with blanks", [](auto& c) { c.host = "  smtp.example.com "; }, std::nullopt, "s3cret"},
        {"another host", [](auto& c) { c.host = "smtp2.example.com"; }, std::nullopt, "s3cret"},
        {"another port", [](auto& c) { c.port = 2526; }, std::nullopt, "s3cret"},
        {"another security mode", [](auto& c) { c.security = SMTPSecurity::tls; }, std::nullopt, "s3cret"},
        {"another user name", [](auto& c) { c.username = "someone@example.com"; }, std::nullopt, "s3cret"},
        {"another host with its own password", [](auto& c) { c.host = "smtp2.example.com"; }, "fresh", "fresh"},
        {"password cleared", [](auto&) {}, "", ""},
        {"password replaced", [](auto&) {}, "other", "other"},
    };
    for (const auto& c : cases) {
        ::unlink(statePath("email.json").c_str());
        {
            // The inner block ends this store before the next one is created, so the later check
            // depends on the file.
            EmailSettingsPersistence store;
            ASSERT_TRUE(store.apply({account(), std::string("s3cret")}).ok());
            auto changed = account();
            c.change(changed);
            ASSERT_TRUE(store.apply({changed, c.password}).ok()) << c.what;
            EXPECT_EQ(store.password(), c.expected) << c.what;
            EXPECT_EQ(store.hasPassword(), !c.expected.empty()) << c.what;
        }
        EmailSettingsPersistence restarted;
        EXPECT_EQ(restarted.password(), c.expected) << c.what;
    }
}

TEST_F(EmailStoreTest, SettingsAreStoredNormalized) {
    EmailSettingsPersistence store;
    auto entered = account();
    // Two entries carry three addresses: the first is split at the semicolon, its second half is
    // dropped as a duplicate, and the last loses its angle brackets.
    entered.recipients = {"Ops@Example.com; ops@example.com", "<second@example.com>"};
    entered.host = " smtp.example.com\n";
    entered.username = " helper@example.com ";
    auto stored = store.apply({entered, std::nullopt});
    ASSERT_TRUE(stored.ok());
    // Once, as first written: the address model de-duplicates without case.
    EXPECT_EQ(stored->recipients, (std::vector<std::string>{"Ops@Example.com", "second@example.com"}));
    EXPECT_EQ(stored->host, "smtp.example.com");
    EXPECT_EQ(stored->username, "helper@example.com");
    auto file = *json::parse(readFile(statePath("email.json")));
    EXPECT_EQ(file["configuration"]["recipients"], nlohmann::json({"Ops@Example.com", "second@example.com"}));
    // With no password given and none stored before, the key is still written, as an empty string.
    EXPECT_EQ(file["password"], "");
    EXPECT_EQ(file.size(), 2u);
}

TEST_F(EmailStoreTest, AFailedWriteDegradesButReadersKeepThePreviousSettings) {
    EmailSettingsPersistence store;
    ASSERT_TRUE(store.apply({account(), std::string("s3cret")}).ok());
    auto changed = account();
    changed.enabled = false;
    {
        // The block confines the read-only directory to this one apply, which must pass on the
        // system's own error code.
        ReadOnlyBind readOnly(stateDir());
        auto r = store.apply({changed, std::nullopt});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, EROFS);
    }
    // Readers still see the account from before the failed write, not the disabled one.
    EXPECT_TRUE(store.configuration().enabled);
    EXPECT_EQ(store.password(), "s3cret");
    auto refused = store.apply({changed, std::nullopt});
    ASSERT_FALSE(refused.ok());
    // rfind with position 0 matches only at the start, so the system's wording after the prefix is
    // left open.
    EXPECT_EQ(refused.error().description.rfind(
                  "Email settings storage is degraded and cannot be overwritten: write failed: ", 0),
              0u)
        << refused.error().description;
}

}  // namespace
