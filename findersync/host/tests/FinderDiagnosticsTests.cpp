/*
 * Tests the diagnostics writer through the file it leaves: the shape of a record, the modes of the
 * folder and file, rotation, several threads writing at once, and the cases where nothing may be
 * written. Each test calls record and then flush before it looks at the disk. The fixture gathers
 * log lines, which tells a silent drop from a reported one.
 */
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "findersync/host/FinderDiagnostics.hpp"
#include "findersync/host/tests/HostTestSupport.hpp"
#include "shared/runtime/FakeClock.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::findersync {
namespace {

using testing::readRecords;

struct DiagnosticsFixture : ::testing::Test {
    tr::testing::TempDir dir{"finder-diag"};
    runtime::FakeClock clock;
    std::vector<std::string> logged;
    // Neither data nor Tessarune exists at first, so the first record has both levels to create,
    // and a plain file named data is enough to make that fail.
    std::string folder = dir.path() + "/data/Tessarune";
    // Built from folder and the clock's address, so it must stay declared after them.
    FinderDiagnostics diagnostics{{folder, &clock, "1.2.3", [this](const std::string& l) { logged.push_back(l); }}};
    std::string file() const { return folder + "/" + FinderDiagnostics::kFileName; }
};

TEST_F(DiagnosticsFixture, FirstRecordCreatesPrivateFolderAndFile) {
    // The caller's own event field loses to the event name x, and the keys come out sorted
    // whatever order they were given in.
    diagnostics.record("x", {{"b", "2"}, {"a", "1/2"}, {"event", "overwritten"}});
    diagnostics.flush();
    struct ::stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(file());
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(all, R"({"a":"1/2","b":"2","event":"x","timestamp":"2026-01-01T00:00:00Z","version":"1.2.3"})"
                   "\n");
    EXPECT_TRUE(logged.empty());
}

// A host still running after its installation was removed by hand records
// nothing, so the user's removed data folder stays removed.
TEST_F(DiagnosticsFixture, NothingIsWrittenOnceTheInstallationIsGone) {
    const std::string program = dir.path() + "/prefix/bin/Tessarune";
    std::filesystem::create_directories(dir.path() + "/prefix/bin");
    std::ofstream(program) << "installed";
    const InstallationState installation(program);
    FinderDiagnostics host({folder, &clock, "1.2.3", [this](const std::string& l) { logged.push_back(l); },
                            &installation});
    host.record("while-installed");
    host.flush();
    ASSERT_TRUE(std::filesystem::exists(file()));
    std::filesystem::remove(program);
    // The folder goes too, so if it exists afterwards the second record made it.
    std::filesystem::remove_all(folder);
    host.record("root-refresh-failed", {{"error", "helper gone"}});
    host.flush();
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(logged.empty());
}

TEST_F(DiagnosticsFixture, RotatesAtTheSizeLimit) {
    struct Case {
        uint64_t size;
        bool rotates;
    } cases[] = {{FinderDiagnostics::kRotationSize - 1, false}, {FinderDiagnostics::kRotationSize, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        diagnostics.record("seed");
        diagnostics.flush();
        const std::string previous = folder + "/" + FinderDiagnostics::kPreviousFileName;
        { std::ofstream(previous) << "old\n"; }
        // Grows the file with zero bytes to the exact size under test. The padding is not JSON, so
        // the case without rotation compares sizes instead of reading records back.
        ASSERT_EQ(::truncate(file().c_str(), off_t(c.size)), 0);
        diagnostics.record("next");
        diagnostics.flush();
        struct ::stat st {};
        ASSERT_EQ(::stat(file().c_str(), &st), 0);
        if (c.rotates) {
            // Only "next" is in the new file, while the previous one has c.size bytes instead of
            // the four written above, so rotation replaced it.
            EXPECT_EQ(readRecords(file()).size(), 1u);
            ASSERT_EQ(::stat(previous.c_str(), &st), 0);
            EXPECT_EQ(uint64_t(st.st_size), c.size);
        } else {
            EXPECT_GT(uint64_t(st.st_size), c.size);
        }
        ::unlink(file().c_str());
    }
}

TEST_F(DiagnosticsFixture, RecordsFromSeveralThreadsStayWholeAndInOrderPerThread) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 50; ++i)
                diagnostics.record("e", {{"t", std::to_string(t)}, {"i", std::to_string(i)}});
        });
    for (auto& t : threads) t.join();
    diagnostics.flush();
    auto records = readRecords(file());
    ASSERT_EQ(records.size(), 200u);
    std::map<std::string, int> next;
    // Threads may interleave, but each one's numbers must run from 0 to 49 in file order; a
    // thread's first lookup in next gives 0.
    for (const auto& r : records) EXPECT_EQ(std::stoi(r["i"].get<std::string>()), next[r["t"]]++);
}

TEST_F(DiagnosticsFixture, AFolderThatCannotBeMadeLogsAndDropsTheRecord) {
    { std::ofstream(dir.path() + "/data") << "a file, not a folder"; }
    diagnostics.record("x");
    diagnostics.flush();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with("could not retain file-manager diagnostic: "));
}

TEST(DiagnosticErrorName, NamesDomainAndCodeNotTheSentence) {
    EXPECT_EQ(diagnosticErrorName(TessaruneError::make(TessaruneErrorCode::internalError, "secret sentence")),
              "com.brambleoak.Tessarune.Error:1099");
}

}  // namespace
}  // namespace tr::findersync
