/*
 * Exercises the start-up location check on real files in a temporary directory, with scripted
 * answers in place of dialogs and a counter in place of quitting. The first test classifies four
 * paths and checks that the installed program passes without a dialog; the second follows both
 * answers to the first dialog to their end. The files' owners matter, so the tests count on
 * running as root.
 */
#include "app/core/controller/AppLocationGuard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/core/tests/ControllerHarness.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::app::testing {
namespace {

// Plays back its answers in order and records each dialog, so a test can check both what was asked
// and how often.
class ScriptedPrompter final : public Prompter {
public:
    std::vector<int> answers;
    struct Shown {
        Style style;
        std::string message, informative;
        std::vector<std::string> buttons;
    };
    std::vector<Shown> shown;
    int runModal(Style style, const std::string& m, const std::string& i, const std::vector<std::string>& b) override {
        shown.push_back({style, m, i, b});
        // With no answers left it returns -1, which matches no button, so checkLocation() takes an
        // unplanned first dialog as a wish to quit.
        int a = answers.empty() ? -1 : answers.front();
        if (!answers.empty()) answers.erase(answers.begin());
        return a;
    }
};

// Builds prefix/bin/Tessarune and returns its path. The modes are set explicitly, so they do not
// depend on the umask.
std::string placeProgram(const std::string& prefix, uid_t owner) {
    std::filesystem::create_directories(prefix + "/bin");
    std::string exe = prefix + "/bin/Tessarune";
    // The temporary stream closes at the end of this statement, so the file exists before its mode
    // is changed.
    std::ofstream(exe) << "#!/bin/sh\n";
    ::chmod(prefix.c_str(), 0755);
    ::chmod((prefix + "/bin").c_str(), 0755);
    ::chmod(exe.c_str(), 0755);
    // For owner 0 nothing is changed: the files already belong to root if root runs the test.
    // Giving them to another user needs root as well.
    if (owner != 0) {
        EXPECT_EQ(::chown(prefix.c_str(), owner, owner), 0);
        EXPECT_EQ(::chown((prefix + "/bin").c_str(), owner, owner), 0);
        EXPECT_EQ(::chown(exe.c_str(), owner, owner), 0);
    }
    return exe;
}

TEST(AppLocationGuard, OnlyTheProgramOfARootOwnedInstallationRunsAsItIs) {
    tr::testing::TempDir dir("location-guard");
    ::chmod(dir.path().c_str(), 0755);
    struct Case {
        const char* name;
        std::string executable;
        bool inPlace;
    };
    // The last case names a file that is not created; its name alone puts it outside.
    const std::vector<Case> cases = {
        {"installed prefix", placeProgram(dir.path() + "/opt/Tessarune", 0), true},
        {"copy in a home folder", placeProgram(dir.path() + "/home/ann/Tessarune", 1000), false},
        {"build tree", std::filesystem::read_symlink("/proc/self/exe").string(), false},
        {"other name in bin", dir.path() + "/opt/Tessarune/bin/trune", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPrompter prompter;
        FakeFileManager files;
        int quits = 0;
        // With both paths given, neither /proc/self/exe nor $HOME affects the result.
        AppLocationGuard guard({prompter, files, [&] { ++quits; }, c.executable, dir.path() + "/home/ann"});
        EXPECT_EQ(guard.current().kind == AppLocationGuard::Location::Kind::inApplications, c.inPlace);
        if (c.inPlace) {
            EXPECT_TRUE(guard.checkLocation());
            EXPECT_TRUE(prompter.shown.empty());
            EXPECT_EQ(quits, 0);
        }
    }
}

TEST(AppLocationGuard, OutsideOffersTheMoveThenExplainsAndShowsTheProgram) {
    tr::testing::TempDir dir("location-guard");
    std::string home = dir.path() + "/home/ann";
    std::string exe = placeProgram(home + "/Tessarune", 1000);
    // The values are button indexes: 1 is Quit, 0 is the move.
    for (int first : {1, 0}) {
        SCOPED_TRACE(first == 0 ? "move" : "quit");
        ScriptedPrompter prompter;
        // The second answer is used only after the move is chosen, and checkLocation() ignores its
        // value.
        prompter.answers = {first, 0};
        FakeFileManager files;
        int quits = 0;
        AppLocationGuard guard({prompter, files, [&] { ++quits; }, exe, home});
        EXPECT_FALSE(guard.checkLocation());
        EXPECT_EQ(quits, 1);
        ASSERT_FALSE(prompter.shown.empty());
        EXPECT_EQ(prompter.shown[0].message, "Run Tessarune from its installation");
        // rfind() from position 0 can match only at the start, so this checks a prefix, including
        // the home folder shortened to "~".
        EXPECT_EQ(prompter.shown[0].informative.rfind("Tessarune is running from ~/Tessarune/bin/Tessarune.\n\n", 0), 0u);
        EXPECT_EQ(prompter.shown[0].buttons, (std::vector<std::string>{"Move to the Installation", "Quit"}));
        if (first == 1) {
            EXPECT_EQ(prompter.shown.size(), 1u);
            // Quitting at the first dialog must not open the file manager.
            EXPECT_TRUE(files.items.empty());
        } else {
            ASSERT_EQ(prompter.shown.size(), 2u);
            EXPECT_EQ(prompter.shown[1].message, "Tessarune could not move itself");
            EXPECT_EQ(prompter.shown[1].buttons, std::vector<std::string>{"Show Me and Quit"});
            EXPECT_EQ(files.items, std::vector<std::string>{exe});
        }
    }
}

}  // namespace
}  // namespace tr::app::testing
