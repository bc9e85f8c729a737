/*
 * Tests JSONLinesLog with a small record type against real files in a temporary directory: modes
 * and escaping, rotation and pruning, refused links and directories, and reading from a cursor.
 * Some tests write through append; others plant file contents directly, to reach sizes and broken
 * lines that append would not produce. Expected bytes and offsets come from rowLine, which
 * therefore has to match the encoder's output exactly. The last test covers the cursor's own JSON
 * form.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "shared/logs/JSONLinesLog.hpp"
#include "shared/protocol/RecordJson.hpp"
#include "tests/support/TempDir.hpp"

using namespace tr;
using namespace tr::testing;
namespace fs = std::filesystem;

namespace {

// The default equality is what lets whole rows be compared; the log itself only needs the two
// conversions below, found by argument-dependent lookup.
struct Row {
    int64_t n = 0;
    std::string text;
    bool operator==(const Row&) const = default;
};
void to_json(nlohmann::ordered_json& j, const Row& r) {
    j = nlohmann::ordered_json::object();
    j["n"] = r.n;
    j["text"] = r.text;
}
// Takes plain json where to_json fills ordered_json, because the log parses into the one and
// encodes from the other.
void from_json(const nlohmann::json& j, Row& r) {
    r = Row{protocol::field::i64(j, "n"), protocol::field::str(j, "text")};
}

// Must equal what append writes for Row{n, "x"}, line feed included. With a one-digit n it is 19
// bytes, which the size and offset checks build on.
std::string rowLine(int64_t n) { return R"({"n":)" + std::to_string(n) + R"(,"text":"x"})" "\n"; }

class JSONLinesLogTest : public ::testing::Test {
protected:
    // Has to stay declared before `dir`, whose initialiser reads tmp.path().
    TempDir tmp{"tessarune-jsonl"};
    std::string dir = tmp.path() + "/support/logs";

    // The default limit of 1 MiB is far above what these tests write, so rotation happens only
    // where a test passes a smaller one.
    JSONLinesLog<Row> makeLog(uint64_t rotationBytes = 1 << 20, int64_t retained = 2) {
        return JSONLinesLog<Row>(dir, "rows.log", "rows-", ".log", rotationBytes, retained, "test-log");
    }
    // Directory iteration has no fixed order, so the names are sorted before tests index into
    // them.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::vector<int64_t> numbers(const std::vector<Row>& rows) {
        std::vector<int64_t> out;
        for (auto& r : rows) out.push_back(r.n);
        return out;
    }
    static mode_t modeOf(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
    // Builds the cursor a reader should return: the file's device and inode, with the offset of
    // the first byte not yet consumed.
    static JSONLinesCursor cursorOf(const std::string& path, uint64_t offset) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0);
        return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), offset};
    }
};

TEST_F(JSONLinesLogTest, FirstAppendCreatesDirectoryAndFileWithFixedModes) {
    // A umask of 077 would turn 0755 into 0700 and 0644 into 0600, so the modes below hold only if
    // the log sets them itself. The old mask is restored before the first ASSERT, which would
    // otherwise leave the function with the strict mask still in force.
    mode_t old = ::umask(077);
    auto log = makeLog();
    auto err = log.append(Row{1, "a/b\nc"});
    ::umask(old);
    ASSERT_FALSE(err) << err->description;
    EXPECT_EQ(modeOf(dir), 0755u);
    EXPECT_EQ(modeOf(tmp.path() + "/support"), 0755u);
    EXPECT_EQ(modeOf(dir + "/rows.log"), 0644u);
    // One line: slashes escaped, the line feed inside the text escaped.
    EXPECT_EQ(readFile(dir + "/rows.log"), R"({"n":1,"text":"a\/b\nc"})" "\n");
    auto batch = log.readSince(std::nullopt);
    ASSERT_EQ(batch.records.size(), 1u);
    EXPECT_EQ(batch.records[0].text, "a/b\nc");
}

TEST_F(JSONLinesLogTest, RotatesAtTheLimitAndPrunesOldestArchives) {
    const uint64_t limit = 64;
    fs::create_directories(dir);
    struct Case {
        uint64_t currentSize;
        bool rotates;
    } cases[] = {{limit - 1, false}, {limit, true}, {limit + 10, true}};
    // The sizes are 63, 64 and 74 against a limit of 64. The size before the append decides: at 63
    // the line still goes into the same file, which grows to 82 bytes.
    for (const auto& c : cases) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        // Spaces ended by one line feed give the exact size.
        writeFile(dir + "/rows.log", std::string(c.currentSize - 1, ' ') + "\n");
        auto log = makeLog(limit);
        ASSERT_FALSE(log.append(Row{7, "x"}));
        auto files = names();
        EXPECT_EQ(files.size(), c.rotates ? 2u : 1u) << c.currentSize;
        if (c.rotates) {
            EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(rows-\d{8}-\d{6}\.\d{3}-0001\.log)"))) << files[0];
            EXPECT_EQ(modeOf(dir + "/" + files[0]), 0644u);
            EXPECT_EQ(readFile(dir + "/rows.log"), rowLine(7));
        } else {
            EXPECT_EQ(fs::file_size(dir + "/rows.log"), c.currentSize + rowLine(7).size());
        }
    }

    // Pruning keeps the newest two archives by name; a foreign file that only
    // looks like an archive counts as one, one that does not is left alone.
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (auto n : {"rows-20000101-000000.000-0001.log", "rows-20000101-000000.000-0002.log", "rows-old.log",
                   "rows.log.bak"})
        writeFile(dir + "/" + n, rowLine(0));
    // 64 line feeds put the file exactly at the limit, so the next append rotates it.
    writeFile(dir + "/rows.log", std::string(limit, '\n'));
    auto log = makeLog(limit, 2);
    ASSERT_FALSE(log.append(Row{1, "x"}));
    ASSERT_FALSE(log.append(Row{2, "x"}));  // below the limit: no second rotation
    auto files = names();
    // Rotation makes four archives by name: two from 2000, the new one and rows-old.log. Digits
    // sort before letters, so rows-old.log counts as the newest, and the two from 2000 are
    // removed. With rows.log and rows.log.bak, four files are left.
    ASSERT_EQ(files.size(), 4u);
    EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(rows-2\d{7}-\d{6}\.\d{3}-0001\.log)"))) << files[0];
    EXPECT_EQ(files[1], "rows-old.log");
    EXPECT_EQ(files[2], "rows.log");
    EXPECT_EQ(files[3], "rows.log.bak");

    // The sequence counts this instance's rotations.
    writeFile(dir + "/rows.log", std::string(limit, '\n'));
    // The seeded archive ending in 0002 is already pruned, so a match below can only come from
    // this second rotation.
    ASSERT_FALSE(log.append(Row{3, "x"}));
    bool second = false;
    for (auto& n : names()) second |= std::regex_match(n, std::regex(R"(rows-\d{8}-\d{6}\.\d{3}-0002\.log)"));
    EXPECT_TRUE(second);
}

// The writer never reaches its files through a link and, as root, refuses a
// directory that root does not own.
TEST_F(JSONLinesLogTest, RefusesLinksAndForeignDirectories) {
    const std::string target = tmp.path() + "/target";
    fs::create_directories(target);
    struct Case {
        const char* label;
        std::function<void()> plant;
        int code;
        bool rootOnly;
    } cases[] = {
        {"directory is a link", [&] { fs::create_directory_symlink(target, dir); }, ELOOP, false},
        {"current file is a link",
         [&] {
             fs::create_directories(dir);
             fs::create_symlink(target + "/victim", dir + "/rows.log");
         },
         ELOOP, false},
        {"directory owned by another user",
         [&] {
             fs::create_directories(dir);
             ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
         },
         EPERM, true},
        {"directory is a file", [&] { writeFile(dir, ""); }, ENOTDIR, false},
    };
    for (const auto& c : cases) {
        // Giving the directory to another user takes root, and only a writer running as root
        // refuses it.
        if (c.rootOnly && ::geteuid() != 0) continue;
        // Each case starts from an empty parent, so nothing planted by the one before is left at
        // `dir`.
        fs::remove_all(tmp.path() + "/support");
        fs::create_directories(tmp.path() + "/support");
        c.plant();
        auto log = makeLog();
        auto err = log.append(Row{1, "x"});
        ASSERT_TRUE(err) << c.label;
        EXPECT_EQ(err->domain, kJSONLinesLogErrorDomain) << c.label;
        EXPECT_EQ(err->code, c.code) << c.label << ": " << err->description;
        EXPECT_TRUE(err->description.starts_with("open(")) << err->description;
        // Opening through the link with creation allowed would have made this file, so its absence
        // shows the link was not followed.
        EXPECT_FALSE(fs::exists(target + "/victim")) << c.label;
        EXPECT_TRUE(fs::is_empty(target)) << c.label;
        // The reader refuses the same directories and skips a linked file.
        auto batch = log.readSince(JSONLinesCursor{1, 2, 3});
        EXPECT_TRUE(batch.records.empty()) << c.label;
        // With the current file skipped there is nothing to read, which is no error. In the other
        // cases the directory itself fails to open, so the caller gets its cursor back unchanged
        // and can try again later.
        if (std::string(c.label) == "current file is a link") {
            EXPECT_FALSE(batch.error) << c.label;
        } else {
            EXPECT_TRUE(batch.error) << c.label;
            EXPECT_EQ(batch.cursor, (JSONLinesCursor{1, 2, 3})) << c.label;
            EXPECT_FALSE(batch.resumedCursor);
        }
    }
}

TEST_F(JSONLinesLogTest, ReadsFromACursor) {
    auto log = makeLog();
    // The directory does not exist yet, and that reads as an empty log rather than an error.
    auto none = log.readSince(std::nullopt);
    EXPECT_TRUE(none.records.empty());
    EXPECT_FALSE(none.cursor);
    EXPECT_FALSE(none.error);

    fs::create_directories(dir);
    writeFile(dir + "/rows-20260101-000000.000-0001.log", rowLine(1) + rowLine(2));
    // Holds an empty line and a broken one between two good rows. Only the broken one counts as
    // corrupt, hence the 1 expected below.
    writeFile(dir + "/rows-20260102-000000.000-0001.log", rowLine(3) + "\n" + "{not json\n" + rowLine(4));
    // Row 6 stops in mid-key without a line feed, as a reader might see it during a write. It is
    // neither returned nor counted as corrupt.
    writeFile(dir + "/rows.log", rowLine(5) + R"({"n":6,"te)");

    auto all = log.readSince(std::nullopt);
    EXPECT_FALSE(all.error);
    EXPECT_EQ(numbers(all.records), (std::vector<int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(all.skippedCorruptLines, 1);
    EXPECT_FALSE(all.resumedCursor);
    EXPECT_EQ(all.cursor, cursorOf(dir + "/rows.log", rowLine(5).size()));  // before the partial line

    auto again = log.readSince(all.cursor);
    EXPECT_TRUE(again.records.empty());
    EXPECT_TRUE(again.resumedCursor);
    EXPECT_EQ(again.cursor, all.cursor);

    // The writer completes the partial line.
    writeFile(dir + "/rows.log", rowLine(5) + rowLine(6));
    auto completed = log.readSince(all.cursor);
    // The cursor stood at byte 19, just after row 5, so only row 6 is new.
    EXPECT_EQ(numbers(completed.records), (std::vector<int64_t>{6}));
    EXPECT_TRUE(completed.resumedCursor);

    // A cursor that fits no file, or points past the end of its file (1048576 against 38 bytes),
    // makes the reader start over with the oldest archive. A false resumedCursor tells the caller
    // that it is getting rows again.
    struct Restart {
        const char* label;
        JSONLinesCursor cursor;
    } restarts[] = {
        {"file gone", {completed.cursor->deviceID, completed.cursor->inode + 999999, 0}},
        {"offset beyond size", {completed.cursor->deviceID, completed.cursor->inode, 1 << 20}},
    };
    for (const auto& r : restarts) {
        auto batch = log.readSince(r.cursor);
        EXPECT_EQ(numbers(batch.records), (std::vector<int64_t>{1, 2, 3, 4, 5, 6})) << r.label;
        EXPECT_FALSE(batch.resumedCursor) << r.label;
    }
}

TEST_F(JSONLinesLogTest, CursorFollowsItsFileAcrossRotation) {
    // The limit is 57 bytes, three rows of 19. The first read ends at byte 38 of a file that is
    // later renamed to an archive.
    auto log = makeLog(3 * rowLine(0).size(), 8);
    for (int n = 1; n <= 2; ++n) ASSERT_FALSE(log.append(Row{n, "x"}));
    auto first = log.readSince(std::nullopt);
    EXPECT_EQ(numbers(first.records), (std::vector<int64_t>{1, 2}));
    // Line 3 fills the file; line 4 rotates it; lines 4 to 6 fill the next
    // one and line 7 rotates again.
    for (int n = 3; n <= 7; ++n) ASSERT_FALSE(log.append(Row{n, "x"}));
    ASSERT_EQ(log.logFiles()->size(), 3u);
    auto next = log.readSince(first.cursor);
    EXPECT_FALSE(next.error);
    EXPECT_TRUE(next.resumedCursor);
    // The cursor finds the renamed file by inode, takes row 3 from it and goes on through the
    // newer files without gaps or repeats.
    EXPECT_EQ(numbers(next.records), (std::vector<int64_t>{3, 4, 5, 6, 7}));
    EXPECT_EQ(next.cursor, cursorOf(dir + "/rows.log", rowLine(7).size()));
}

TEST(JSONLinesCursor, JsonRequiresEveryKey) {
    // The largest 64-bit value would be lost if the number passed through a signed integer or a
    // double.
    JSONLinesCursor c{UINT64_MAX, 2, 3};
    nlohmann::ordered_json j = c;
    EXPECT_EQ(j.dump(), R"({"deviceID":18446744073709551615,"inode":2,"offset":3})");
    EXPECT_EQ(nlohmann::json::parse(j.dump()).get<JSONLinesCursor>(), c);
    EXPECT_THROW(nlohmann::json::parse(R"({"deviceID":1,"inode":2})").get<JSONLinesCursor>(), nlohmann::json::exception);
    // A negative offset must throw rather than wrap round to a huge unsigned one.
    EXPECT_THROW(nlohmann::json::parse(R"({"deviceID":1,"inode":2,"offset":-1})").get<JSONLinesCursor>(),
                 nlohmann::json::exception);
}

}  // namespace
