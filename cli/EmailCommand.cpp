// trune email: status, settings key by key, and a test message.
#include <ctime>

#include "cli/CommandSupport.hpp"
#include "cli/Text.hpp"
#include "shared/email/EmailAddress.hpp"
#include "shared/email/EmailScope.hpp"

namespace tr::cli {

namespace {

// Shows and changes the email notification settings held by the helper, and asks it to send a test
// message. CLI::email picks the subcommand from the first word; no word or an unknown one prints
// this usage text and returns kExitUsage. A change reads the current configuration, edits a copy
// word by word and sends it back whole in a single call, so keys that are not named keep their
// values and a bad word saves nothing. The password travels beside the configuration, and only
// whether one is stored is printed.
const char* kEmailUsage =
    "trune email — email notifications, sent by the background service\n"
    "\n"
    "  email status                 show settings and delivery status\n"
    "  email set key=value ...      change settings; keys:\n"
    "                                 enabled=on|off\n"
    "                                 scope=critical|all|everything\n"
    "                                 to=alice@example.com,bob@example.com\n"
    "                                 from=<address>   host=<server>   port=<n>\n"
    "                                 security=tls|starttls|none\n"
    "                                 user=<name>      password=- | password=\n"
    "                               password=- reads the password from stdin;\n"
    "                               password= clears the stored password.\n"
    "  email test                   send one test message with the stored settings\n";

// Formats in local time, with the date in the order the current locale gives for %x. localtime_r
// fills the caller's struct rather than a shared static one. strftime returns 0 when the text does
// not fit and leaves the buffer unspecified, so the string is built from the returned length and
// would then be empty.
std::string dateText(Date date) {
    time_t seconds = static_cast<time_t>(date.unixTime());
    struct tm local{};
    ::localtime_r(&seconds, &local);
    char buf[64];
    size_t n = ::strftime(buf, sizeof buf, "%x, %H:%M", &local);
    return std::string(buf, n);
}

std::string orNone(const std::string& s) { return s.empty() ? "(none)" : s; }

}  // namespace

int CLI::email(const std::vector<std::string>& args) {
    if (args.empty()) {
        out(kEmailUsage);
        return kExitUsage;
    }
    if (args[0] == "status") return emailStatus();
    if (args[0] == "test") return emailTest();
    // The word "set" is dropped, so emailSet sees only key=value words.
    if (args[0] == "set") return emailSet(std::vector<std::string>(args.begin() + 1, args.end()));
    out(kEmailUsage);
    return kExitUsage;
}

int CLI::emailStatus() {
    auto settings = helper().getEmailNotificationSettings();
    if (!settings) return report(settings.error());
    // Both references point into settings, which must stay alive until the last line is printed.
    const auto& c = settings->configuration;
    const auto& d = settings->delivery;
    outLine(std::string("Enabled: ") + (c.enabled ? "yes" : "no"));
    outLine("Send: " + std::string(rawValue(c.scope)) + " (" + std::string(displayName(c.scope)) + ")");
    std::string to;
    // The separator goes before each address but the first, so an empty list leaves an empty
    // string, which orNone turns into "(none)".
    for (size_t i = 0; i < c.recipients.size(); ++i) to += (i ? ", " : "") + c.recipients[i];
    // Addresses, host and user were typed by some administrator and the last
    // problem was worded by a mail server: no control character passes.
    outLine("To: " + escapedControls(orNone(to)));
    // This is the address effectiveFromAddress() works out, not the bare fromAddress field that
    // from= sets.
    outLine("From: " + escapedControls(orNone(c.effectiveFromAddress())));
    outLine("Server: " + escapedControls(orNone(c.host)) + ":" + std::to_string(c.port) + " " +
            std::string(displayName(c.security)));
    outLine("User: " + escapedControls(orNone(c.username)));
    outLine(std::string("Password: ") + (settings->hasPassword ? "stored" : "none"));
    if (auto problem = c.configurationProblem()) outLine("Problem: " + escapedControls(*problem));
    // A missing date means no message has been sent so far and prints "never". The two lines after
    // it appear only if there is an error or a waiting item to tell of.
    outLine("Last sent: " + (d.lastSentAt ? dateText(*d.lastSentAt) : std::string("never")));
    if (d.lastError) outLine("Last problem: " + escapedControls(*d.lastError));
    if (d.pendingCount >= 1) outLine("Waiting: " + std::to_string(d.pendingCount) + " item(s)");
    return kExitSuccess;
}

int CLI::emailSet(const std::vector<std::string>& args) {
    if (args.empty()) {
        out(kEmailUsage);
        return kExitUsage;
    }
    // The current settings are the starting point because the update carries a full configuration,
    // not just the changed keys.
    auto current = helper().getEmailNotificationSettings();
    if (!current) return report(current.error());
    // A password of nullopt says that no password= word was given. It must stay distinct from the
    // empty string, which asks to clear the stored one.
    EmailNotificationSettingsUpdate update{current->configuration, std::nullopt};
    auto& c = update.configuration;
    for (auto& word : args) {
        auto eq = word.find('=');
        // The word is split at its first equals sign, so a value may contain more of them:
        // user=a=b gives the key user and the value a=b.
        if (eq == std::string::npos) {
            outLine("Expected key=value, got '" + word + "'");
            return kExitUsage;
        }
        // Keys match in any case, while the value keeps its case for names, addresses and
        // passwords.
        std::string key = lowercased(word.substr(0, eq));
        std::string value = word.substr(eq + 1);
        if (key == "enabled") {
            auto b = parseBool(value);
            if (!b) {
                outLine("enabled must be on|off");
                return kExitUsage;
            }
            c.enabled = *b;
        } else if (key == "scope") {
            // The word all maps to notifications, not to everything, which is a separate and wider
            // choice in the usage text's list.
            std::string v = lowercased(value);
            if (v == "critical") c.scope = EmailScope::critical;
            else if (v == "notifications" || v == "all") c.scope = EmailScope::notifications;
            else if (v == "everything" || v == "activities") c.scope = EmailScope::everything;
            else {
                outLine("scope must be critical|all|everything");
                return kExitUsage;
            }
        } else if (key == "port") {
            auto n = parseSignedInteger(value);
            // The test for a missing number comes first, as *n may only be read when parsing
            // succeeded. 0 and 65536 are both refused.
            if (!n || *n < 1 || *n > 65535) {
                outLine("port must be 1-65535");
                return kExitUsage;
            }
            c.port = *n;
        } else if (key == "security") {
            std::string v = lowercased(value);
            if (v == "tls" || v == "ssl" || v == "ssl/tls") c.security = SMTPSecurity::tls;
            else if (v == "starttls") c.security = SMTPSecurity::startTLS;
            else if (v == "none" || v == "plain") c.security = SMTPSecurity::none;
            else {
                outLine("security must be tls|starttls|none");
                return kExitUsage;
            }
        } else if (key == "password") {
            if (value == "-") {
                auto line = env_.readLine(true);
                // No line at all stops the command. Taking it for an empty string would turn a
                // failed read into a request to clear the password.
                if (!line) {
                    outLine("No password was read from stdin. Use password= to clear the stored password.");
                    return kExitUsage;
                }
                update.password = *line;
            } else if (value.empty()) {
                update.password = std::string();
            } else {
                // A password on the command line is visible to every user
                // in the process list and lands in shell history.
                outLine("password=<value> would show the password to other users in the process list; use "
                        "password=- and type it or pipe it on standard input.");
                return kExitUsage;
            }
        } else if (key == "to" || key == "recipients") {
            // The parsed list replaces the stored recipients; it is not added to them. Naming one
            // new address therefore means repeating those that should stay.
            c.recipients = EmailAddress::parseList(value);
        } else if (key == "from") {
            c.fromAddress = value;
        } else if (key == "host" || key == "server") {
            c.host = value;
        } else if (key == "user" || key == "username") {
            c.username = value;
        } else {
            outLine("Unknown key '" + key + "'");
            out(kEmailUsage);
            return kExitUsage;
        }
    }
    // The only write, reached after every word was accepted. If a key was given twice, the later
    // value is the one sent.
    auto saved = helper().setEmailNotificationSettings(update);
    if (!saved) return report(saved.error());
    // Printed from the settings the helper returned, not from the update, so the line shows what
    // is now in force.
    outLine(std::string("Saved. Enabled: ") + (saved->configuration.enabled ? "yes" : "no") +
            ", send: " + std::string(rawValue(saved->configuration.scope)) +
            ", password: " + (saved->hasPassword ? "stored" : "none"));
    // A remaining problem is reported but does not fail the command, so the settings can be
    // completed over several calls.
    if (auto problem = saved->configuration.configurationProblem()) outLine("Problem: " + *problem);
    return kExitSuccess;
}

int CLI::emailTest() {
    SpinnerScope spinner(env_.stderrIsTerminal, env_.writeErr, "Sending test email");
    auto sent = helper().sendTestEmail();
    // The spinner must end before either the error or the success line is written.
    spinner.stop();
    if (!sent) return report(sent.error());
    outLine("Sent. Check the inbox, and the junk folder the first time.");
    return kExitSuccess;
}

}  // namespace tr::cli
