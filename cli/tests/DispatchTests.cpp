// The frame every command runs in: usage, the protocol check, the error
// reporter, warnings, version, and the usage errors of every command.
#include <gtest/gtest.h>

#include "shared/core/BuildInfo.hpp"
#include "cli/tests/CLIHarness.hpp"

namespace tr::cli {
namespace {

using namespace testing;

// An unknown word is named before the usage, so a typo is plain.
TEST(Dispatch, UnknownCommandIsNamed) {
    // Each test builds its own harness, so canned helper answers and recorded calls do not carry
    // over from one test to the next.
    CLIHarness h;
    // In these tests 64 is the status for a usage error, 69 for a helper with the wrong protocol,
    // and 1 for a command that was tried and failed.
    EXPECT_EQ(h.run({"bogus", "x"}), 64);
    EXPECT_EQ(h.err, "trune: unknown command \"bogus\"\n");
    // rfind with start position 0 can match only at the very beginning, so this is a "starts with"
    // check. The error line goes to standard error while the usage goes to standard output.
    EXPECT_EQ(h.out.rfind("trune — manage btrfs snapshots via Tessarune helper\n", 0), 0u);
}

// The same text must appear whether it was asked for or not; only the status differs, 0 for a help
// word and 64 for an empty command line.
TEST(Dispatch, UsageWithoutAndWithHelp) {
    CLIHarness h;
    EXPECT_EQ(h.run({}), 64);
    EXPECT_TRUE(h.out.rfind("trune — manage btrfs snapshots via Tessarune helper\n\n  list [-t", 0) == 0);
    // By that rule @data@HEAD skips the '@' at index 0 and splits at index 5, giving volume @data
    // and snapshot HEAD. The fragment runs across line ends, so rewrapping the usage text breaks
    // this check.
    EXPECT_TRUE(h.out.find("second-newest, and so on. A compound operand is split on the first '@' that\n"
                           "is not its first character, so a volume named @data is @data@HEAD.\n\n"
                           "The helper must be installed and running") != std::string::npos);
    EXPECT_EQ(h.out.back(), '\n');
    // A copy is needed because the next run replaces h.out; the comparisons below hold only if
    // output does not pile up between runs.
    std::string usage = h.out;
    // The first element spells out its type because a bare braced list has none to deduce from;
    // the others are then converted to it.
    for (std::vector<std::string> words : {std::vector<std::string>{"help"}, {"-h"}, {"--help", "list"}}) {
        EXPECT_EQ(h.run(words), 0);
        EXPECT_EQ(h.out, usage);
        EXPECT_EQ(h.err, "");
    }
    // The recorded calls cover every run so far, so this holds for the empty command line as well
    // as for the three help forms.
    EXPECT_TRUE(h.helper.calls().empty());  // help never asks the helper
    // Unknown words (the match is case-sensitive) are checked, then refused.
    for (auto word : {"HELP", "List"}) {
        EXPECT_EQ(h.run({word}), 64);
        EXPECT_EQ(h.out, usage);
    }
    // The runs above made no calls, so exactly two means one protocol query for each unknown word:
    // the answer to the first is not reused for the second.
    EXPECT_EQ(h.callsOf(sel::protocolVersion).size(), 2u);
}

// The help names what a Linux user has: no other system's volume types or
// snapshot names.
TEST(Dispatch, HelpTextsNameOnlyThisSystemsThings) {
    CLIHarness h;
    h.run({"help"});
    std::string texts = h.out;
    // Without a subcommand, schedule prints its own usage text, which is joined to the main one so
    // that a single search covers both.
    h.run({"schedule"});
    texts += h.out;
    // The loop below only checks that words are absent, which empty text would also satisfy. This
    // stops the test first if the expected help was not collected.
    ASSERT_NE(texts.find("Low-space pruning"), std::string::npos) << texts;
    // The space after Mac keeps longer words such as "Machine" from matching.
    for (const char* word : {"apfs", "APFS", "com.apple", "Finder", "Mac "})
        EXPECT_EQ(texts.find(word), std::string::npos) << word << "\n" << texts;
}

TEST(Dispatch, AnotherProtocolVersionStopsEveryCommandButVersion) {
    CLIHarness h;
    // A helper of the previous form, whose listing came as base64.
    h.helper.answer(std::string(sel::protocolVersion), json::array({TessaruneXPC::protocolVersion - 1}));
    // The helper's commit differs from the tool's commit set below, so the version output shows
    // which of the two was printed.
    h.helper.answer(std::string(sel::helperGitCommit), json::array({"abc123"}));
    h.helper.answer(std::string(sel::helperVersion), json::array({"2.0"}));
    h.buildCommit = "0123456789ab";
    // The word "nonsense" is in the list because the protocol check comes before the word is
    // looked up: it must give 69 and no usage text, not the 64 of an unknown command.
    for (auto word : {"list", "snapshot", "destroy", "mount", "schedule", "nonsense"}) {
        EXPECT_EQ(h.run({word}), 69) << word;
        EXPECT_EQ(h.err, "error: Reinstall/restart the matching helper.\n");
        EXPECT_EQ(h.out, "");
    }
    // Each run above did ask for the protocol version, so this counter leaves that query out and
    // covers only what a command asks for beyond it.
    EXPECT_EQ(h.workCalls(), 0u);
    // Words after version are ignored, and the mismatch that stopped the other commands does not
    // change its status.
    EXPECT_EQ(h.run({"version", "extra", "words"}), 0);
    // The tool's own commit, not the helper's: a stale install shows.
    EXPECT_EQ(h.out, std::string("CLI v") + build::kVersion + " (0123456789ab)\nHelper v2.0\n");
}

TEST(Dispatch, VersionWithoutCommitOrHelper) {
    CLIHarness h;
    // No build commit is set on the tool in this test. The helper still offers one, to show that
    // it is not printed in place of the missing one.
    h.helper.answer(std::string(sel::helperGitCommit), json::array({"abc123"}));
    h.helper.answer(std::string(sel::helperVersion), json::array({"2.0"}));
    EXPECT_EQ(h.run({"--version"}), 0);
    EXPECT_EQ(h.out, std::string("CLI v") + build::kVersion + "\nHelper v2.0\n");

    tr::testing::TempDir dir("tessarune-cli-nohelper");
    // Nothing creates none.sock in the fresh directory, so this client has no helper to connect
    // to.
    client::HelperClient absent(
        client::HelperClient::Configuration{dir.file("none.sock"), FakeHelper::selfRequirement(), nullptr});
    h.client.invalidateAllConnections();
    auto env = h.environment();
    // Only the client is swapped; output still lands in the harness's h.out and h.err. The
    // environment holds a plain pointer, so absent has to outlive the CLI built from it.
    env.client = &absent;
    CLI cli(env);
    // The CLI is called directly from here on, not through h.run, so text left by the previous run
    // is cleared by hand.
    h.out.clear();
    EXPECT_EQ(cli.run({"version"}), 0);
    EXPECT_EQ(h.out, std::string("CLI v") + build::kVersion + "\nhelper unavailable\n");
    // A helper that cannot be reached lets the command report its own failure.
    h.out.clear();
    // The status is 1 and not 69: failing to reach the helper is not treated as a protocol
    // mismatch. Only the start of the message is checked, not its wording.
    EXPECT_EQ(cli.run({"schedule", "list"}), 1);
    EXPECT_EQ(h.err.rfind("error: ", 0), 0u);
}

TEST(Dispatch, ErrorsAndWarnings) {
    CLIHarness h;
    // Here the protocol check passes and the mismatch arrives as the reply to the command's own
    // call. It must end in the same status and fixed line, with the reply's text "Mismatch" not
    // shown.
    h.helper.answer(std::string(sel::listSchedules),
                    errorReply(TessaruneError::make(TessaruneErrorCode::protocolVersionMismatch, "Mismatch")));
    EXPECT_EQ(h.run({"schedule", "list"}), 69);
    EXPECT_EQ(h.err, "error: Reinstall/restart the matching helper.\n");

    // This replaces the answer set above for the same selector. For an ordinary error the message
    // is printed, without its domain or code.
    h.helper.answer(std::string(sel::listSchedules), errorReply(Error{"NSPOSIXErrorDomain", 5, "Input/output error"}));
    EXPECT_EQ(h.run({"schedule", "list"}), 1);
    EXPECT_EQ(h.err, "error: Input/output error\n");

    h.snapshots[CLIHarness::kDataID] = {};
    h.helper.answer(std::string(sel::createSnapshot),
                    json::array({"com.brambleoak.Tessarune.manual.2025-01-01T00-00-00Z",
                                 json(TessaruneError::auditWarning("The audit record could not be written."))}));
    // A reply holding both a name and a warning is still a success: the status stays 0 and the
    // warning goes to standard error, so standard output carries just the <volume>@<name> line.
    // The name printed is the one the helper returned.
    EXPECT_EQ(h.run({"snap", "data"}), 0);
    EXPECT_EQ(h.err, "warning: The audit record could not be written.\n");
    EXPECT_EQ(h.out, "data@com.brambleoak.Tessarune.manual.2025-01-01T00-00-00Z\n");
}

// One command line and the exact text expected on each stream. Since out defaults to empty, rows
// give a third value only when the message goes to standard output, as the index-mode rows do.
struct UsageCase {
    std::vector<std::string> args;
    std::string err;  // on standard error
    std::string out = "";
};

TEST(Dispatch, UsageErrorsNeverReachTheHelper) {
    // Some rows pin parsing rules. In "list -t -p" the -p is taken as the value of -t and refused
    // as a type. "data@a@b" splits at the first '@', leaving the label "a@b", which is refused;
    // "@label" has no split point and is looked up whole as a volume. A bad --format is not
    // rescued by a later good one, and "--format zfs" with a space is not accepted. "release"
    // reports its errors as "unhold".
    const std::vector<UsageCase> cases = {
        {{"list", "-t"}, "list: -t needs a value\n"},
        {{"list", "-t", "-p"}, "list: -t must be volume|vol|snapshot|snap|container\n"},
        {{"list", "-t", "Volume"}, "list: -t must be volume|vol|snapshot|snap|container\n"},
        {{"list", "data", "-x"}, "list: unknown option -x\n"},
        {{"list", "data", "backup"}, "list: unexpected argument backup\n"},
        {{"list", "nosuch"}, "list: unknown volume \"nosuch\" (try a UUID, mount path, or /dev name)\n"},
        {{"list", "-t", "snap", "nosuch"}, "list: unknown volume \"nosuch\" (try a UUID, mount path, or /dev name)\n"},
        {{"snapshot"}, "snapshot: [--safety] <volume>[@<label>] required\n"},
        {{"snapshot", "-s"}, "snapshot: [--safety] <volume>[@<label>] required\n"},
        {{"snapshot", "data", "--safety=yes"}, "snapshot: unknown option --safety=yes\n"},
        {{"snapshot", "-S", "data"}, "snapshot: unknown option -S\n"},
        {{"snapshot", "data@a@b"}, "snapshot: label may not contain '@'\n"},
        {{"snapshot", "@label"}, "snapshot: unknown volume \"@label\" (try a UUID, mount path, or /dev name)\n"},
        {{"destroy"}, "destroy: <volume>@<name|xid|HEAD|label> [...] required\n"},
        {{"destroy", "--all-snapshots", "data"}, "destroy: --all-snapshots requires -f/--force\n"},
        {{"destroy", "--all-snapshots", "-f", "data", "backup"}, "destroy: --all-snapshots takes exactly one <volume>\n"},
        {{"destroy", "--all-snapshots", "-f", "data@HEAD"},
         "destroy: unknown volume \"data@HEAD\" (try a UUID, mount path, or /dev name)\n"},
        {{"destroy", "data"},
         "destroy: \"data\" is missing an @<snapshot>; expected <volume>@<name|xid|HEAD|label>\n"},
        {{"hold"}, "hold: <volume>@<name|xid|HEAD|label> [...] required\n"},
        {{"release", "-x"}, "unhold: <volume>@<name|xid|HEAD|label> [...] required\n"},
        {{"tag", "--clear"}, "tag: <volume>@<name|xid|HEAD|label> [<value>] required\n"},
        {{"tag", "nosuch@HEAD"}, "tag: unknown volume \"nosuch\" (try a UUID, mount path, or /dev name)\n"},
        {{"holds", "nosuch"}, "holds: unknown volume \"nosuch\" (try a UUID, mount path, or /dev name)\n"},
        {{"tags", "nosuch"}, "tags: unknown volume \"nosuch\" (try a UUID, mount path, or /dev name)\n"},
        {{"mount", "data"}, "mount: \"data\" is missing an @<snapshot>; expected <volume>@<name|xid|HEAD|label>\n"},
        {{"unmount", "-f"}, "unmount: <volume>@<name|xid|HEAD|label> | <path> [...] required\n"},
        {{"unmount", "relative/path"},
         "unmount: \"relative/path\" is missing an @<snapshot>; expected <volume>@<name|xid|HEAD|label>\n"},
        {{"diff", "data@1"}, "diff: <volume>@<a> <volume>@<b> [--format=unified|zfs|tree] required\n"},
        {{"diff", "--format", "zfs", "data@1", "data@2"},
         "diff: <volume>@<a> <volume>@<b> [--format=unified|zfs|tree] required\n"},
        {{"diff", "--format=", "data@1", "data@2"}, "diff: --format must be unified|zfs|tree\n"},
        {{"diff", "--format=ZFS", "data@1", "data@2"}, "diff: --format must be unified|zfs|tree\n"},
        {{"diff", "--format=x", "--format=zfs", "data@1", "data@2"}, "diff: --format must be unified|zfs|tree\n"},
        {{"diff", "data@1", "backup@2"}, "diff: both snapshots must be on the same volume\n"},
        {{"diff", "data@1", "data"},
         "diff: \"data\" is missing an @<snapshot>; expected <volume>@<name|xid|HEAD|label>\n"},
        {{"schedule", "show"}, "schedule show: <volume> required\n"},
        {{"schedule", "show", "nosuch"}, "schedule show: <volume> required\n"},
        {{"schedule", "enable"}, "schedule enable: <volume> required\n"},
        {{"schedule", "disable", "nosuch"}, "schedule disable: <volume> required\n"},
        {{"schedule", "set"}, "schedule set: <volume> required\n"},
        {{"create"}, "create: <container>/<volume-name> required (e.g. loop0/Media)\n"},
        {{"create", "disk7"}, "create: <container>/<volume-name> required (e.g. loop0/Media)\n"},
        {{"create", "disk7/"}, "create: <container>/<volume-name> required (e.g. loop0/Media)\n"},
        {{"create", "/Media"}, "create: <container>/<volume-name> required (e.g. loop0/Media)\n"},
        {{"create", "disk7/Media", "-o"}, "create: -o needs a value\n"},
        {{"create", "-x", "disk7/Media"}, "create: unknown option -x\n"},
        {{"create", "-otype=apfs", "disk7/Media"}, "create: unknown option -otype=apfs\n"},
        {{"create", "disk7/Media", "disk8/Other"}, "create: unexpected argument disk8/Other\n"},
        {{"create", "-o", "type=hfs", "disk7/Media"}, "create: type must be btrfs\n"},
        {{"create", "-o", "encrypted=yes", "disk7/Media"},
         "create: encrypted volumes aren't supported: btrfs cannot encrypt a subvolume\n"},
        {{"index-mode", "full-scan-now"}, "", "Unknown mode 'full-scan-now'. Use: full | off\n"},
        {{"index-mode", "On"}, "", "Unknown mode 'On'. Use: full | off\n"},
    };
    // One harness serves every row, so the count after the loop is a total for the whole table.
    CLIHarness h;
    for (auto& c : cases) {
        // The joined words are added to each failure message, since the loop would otherwise not
        // tell which row failed.
        std::string line;
        for (auto& a : c.args) line += a + " ";
        EXPECT_EQ(h.run(c.args), 64) << line;
        EXPECT_EQ(h.err, c.err) << line;
        EXPECT_EQ(h.out, c.out) << line;
    }
    EXPECT_EQ(h.workCalls(), 0u);
}

TEST(Dispatch, SubcommandUsageTexts) {
    CLIHarness h;
    // Unlike the top-level help, "schedule help" ends with 64. "Show" falls back to the usage text
    // because subcommands are matched by case too.
    for (std::vector<std::string> words : {std::vector<std::string>{"schedule"}, {"schedule", "help"}, {"schedule", "Show"}}) {
        EXPECT_EQ(h.run(words), 64);
        EXPECT_EQ(h.out.rfind("trune schedule — per-volume snapshot schedule\n", 0), 0u);
        EXPECT_NE(h.out.find("Soft ceiling per volume: 64 (notification only).\n"), std::string::npos);
    }
    // "email set" with nothing after it prints the whole usage on standard output, whereas
    // "schedule set" in the table above gives a one-line error on standard error.
    for (std::vector<std::string> words :
         {std::vector<std::string>{"email"}, {"email", "help"}, {"email", "Status"}, {"email", "set"}}) {
        EXPECT_EQ(h.run(words), 64);
        EXPECT_EQ(h.out.rfind("trune email — email notifications, sent by the background service\n", 0), 0u);
        EXPECT_EQ(h.err, "");
    }
    EXPECT_EQ(h.workCalls(), 0u);
}

}  // namespace
}  // namespace tr::cli
