/*
 * Checks the helper log from outside, by reading the files it leaves behind: the exact shape of a
 * line, when the log file is moved to ".previous", and that no line is lost while several threads
 * write. The fixture points the paths at a temporary root and hands the logger a descriptor, which
 * may be a side file or the log file itself. The output, the root and the line count outlive a
 * single test, so SetUp and TearDown put them back. The last tests need no files and check how
 * escaped treats and cuts client text.
 */
#include "helper/log/HelperLog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shared/core/Paths.hpp"
#include "shared/core/UniqueFd.hpp"
#include "tests/support/TempDir.hpp"

namespace tr {
namespace {

namespace fs = std::filesystem;
using tr::testing::readFile;
using tr::testing::TempDir;
using tr::testing::writeFile;

// A temporary root with the log folder; lines go to `output` (the log file
// itself when `intoLogFile`), the journal stays out of the tests.
class HelperLogTest : public ::testing::Test {
protected:
    // The root comes first, so that the paths asked for later lie in the temporary folder. The
    // line count is shared by the process; without the reset, lines from an earlier test would
    // shift the 512-line marks.
    void SetUp() override {
        paths::setRootForTesting(dir.path());
        fs::create_directories(dir.path() + "/var/log");
        HelperLog::testing::resetLineCount();
    }
    // The logger must let go of the descriptor before the fixture is destroyed and out closes it,
    // or later lines could go to a closed or reused number.
    void TearDown() override {
        HelperLog::testing::setOutput(-1, true);
        paths::setRootForTesting("");
    }
    void sendTo(const std::string& path) {
        // O_APPEND matters when the log file itself is the output: after rotation empties it, the
        // next write lands at offset 0. With an ordinary offset it would land at the old position
        // and leave a gap of zero bytes.
        out = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        ASSERT_TRUE(out.valid());
        // Only the number is lent; out keeps ownership and has to stay open while lines are
        // written.
        HelperLog::testing::setOutput(out.get(), false);
    }
    void writeLines(int n) {
        for (int i = 0; i < n; ++i) HelperLog::info("filler");
    }
    std::string logFile() const { return paths::helperLogFile(); }
    std::string previousFile() const { return paths::helperLogFile() + ".previous"; }
    static void setSize(const std::string& path, uint64_t size) {
        // resize_file fails on a missing path, so an empty file is made first. Growing it fills
        // the new part with zero bytes, which NoLineLostAroundRotation has to strip.
        if (!fs::exists(path)) writeFile(path, "");
        fs::resize_file(path, size);
    }

    // Members are destroyed in reverse order, so out closes before dir goes.
    TempDir dir;
    UniqueFd out;
};

TEST_F(HelperLogTest, LineFormatPerLevel) {
    sendTo(dir.file("out"));
    // This is the line number of the info call below. The four log calls must stay on consecutive
    // lines right after it, since the cases expect line to line + 3.
    const uint32_t line = __LINE__ + 1;
    HelperLog::info("hello world");
    HelperLog::warn("careful");
    HelperLog::error("broken\nsecond");
    HelperLog::warn(TessaruneError::make(TessaruneErrorCode::volumeBusy, "The volume is busy."));

    struct Case { std::string tag; std::string message; uint32_t line; };
    // Tags are padded to five characters, and the message of the third case keeps its real line
    // break: the log calls do not escape, that is left to the caller.
    const std::vector<Case> cases = {
        {"INFO ", "hello world", line},
        {"WARN ", "careful", line + 1},
        {"ERROR", "broken\nsecond", line + 2},
        {"WARN ", "The volume is busy.", line + 3},
    };
    std::string expected;
    for (const auto& c : cases)
        expected += "\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}\\] \\[" + c.tag + "\\] \\[pid=" +
                    std::to_string(::getpid()) + "\\] " + c.message + "  \\(helper/log/tests/HelperLogTests\\.cpp:" +
                    std::to_string(c.line) + "\\)\n";
    // regex_match has to cover the whole file, so a missing, extra or reordered line fails as
    // well.
    EXPECT_TRUE(std::regex_match(readFile(dir.file("out")), std::regex(expected))) << readFile(dir.file("out"));
}

TEST_F(HelperLogTest, TimestampIsLocal24HourWithMilliseconds) {
    sendTo(dir.file("out"));
    time_t before = ::time(nullptr);
    HelperLog::info("x");
    std::tm local {};
    ::localtime_r(&before, &local);
    char hour[16];
    std::strftime(hour, sizeof hour, "%Y-%m-%d %H:", &local);
    std::string text = readFile(dir.file("out"));
    // Index 0 is the opening bracket; date, space, hour and colon take 10 + 1 + 2 + 1 = 14
    // characters.
    EXPECT_EQ(text.substr(1, 14), std::string(hour)) << text;
    // The stamp is 23 characters long, at indexes 1 to 23, so the closing bracket at 24 shows that
    // there are exactly three digits of milliseconds.
    EXPECT_EQ(text[24], ']');
}

TEST_F(HelperLogTest, SizeCheckOnEvery512thLine) {
    // Lines go elsewhere so the log file's size is only what the test sets.
    sendTo(dir.file("out"));
    struct Case { uint64_t size; bool rotates; };
    // One byte below the threshold stays and the threshold itself rotates, so the comparison
    // includes the limit.
    for (const Case c : {Case{HelperLog::kRotationThresholdBytes - 1, false}, Case{HelperLog::kRotationThresholdBytes, true}}) {
        SCOPED_TRACE(c.size);
        fs::remove(previousFile());
        HelperLog::testing::resetLineCount();
        setSize(logFile(), c.size);
        // 511 lines must not trigger a look at the size, even in the case that is due to rotate;
        // the single line after them is the 512th and does.
        writeLines(511);
        EXPECT_FALSE(fs::exists(previousFile()));
        EXPECT_EQ(fs::file_size(logFile()), c.size);
        writeLines(1);
        EXPECT_EQ(fs::exists(previousFile()), c.rotates);
        EXPECT_EQ(fs::file_size(logFile()), c.rotates ? 0 : c.size);
        if (c.rotates) {
            EXPECT_EQ(fs::file_size(previousFile()), c.size);
        }
    }
}

// Long lines reach the size check by the bytes they write, not only every
// 512th line, so the threshold holds whatever the lines carry.
TEST_F(HelperLogTest, SizeCheckOnceEnoughBytesWereWritten) {
    sendTo(dir.file("out"));
    setSize(logFile(), HelperLog::kRotationThresholdBytes);
    const std::string longLine(16 << 10, 'x');
    const uint64_t linesToMark = HelperLog::kBytesBetweenSizeChecks / longLine.size();
    // Stops one line short of the mark. The prefix and suffix add a little to each line, so
    // linesToMark lines are certain to reach it.
    for (uint64_t i = 0; i + 1 < linesToMark; ++i) HelperLog::info(longLine);
    EXPECT_FALSE(fs::exists(previousFile()));
    // Two lines, so that the test holds whether the check falls on the line that reaches the mark
    // or on the one after it.
    HelperLog::info(longLine);
    HelperLog::info(longLine);
    EXPECT_TRUE(fs::exists(previousFile()));
    EXPECT_EQ(fs::file_size(logFile()), 0u);
}

TEST_F(HelperLogTest, MissingFileSkipsUntilNextCheck) {
    sendTo(dir.file("out"));
    // The 512th line checks a log file that does not exist: nothing is created, and the next check
    // comes only after another 512 lines, even though the file is over the limit by then.
    writeLines(512);
    EXPECT_FALSE(fs::exists(logFile()));
    EXPECT_FALSE(fs::exists(previousFile()));
    setSize(logFile(), HelperLog::kRotationThresholdBytes);
    writeLines(511);
    EXPECT_FALSE(fs::exists(previousFile()));
    writeLines(1);
    EXPECT_TRUE(fs::exists(previousFile()));
}

TEST_F(HelperLogTest, RotationReplacesPreviousAndEmptiesBeforeTheLine) {
    writeFile(previousFile(), "old generation\n");
    setSize(logFile(), HelperLog::kRotationThresholdBytes);
    sendTo(logFile());
    writeLines(511);
    // Includes the 511 filler lines, so the comparison below shows both that they moved along and
    // that the old generation was replaced.
    uint64_t before = fs::file_size(logFile());
    HelperLog::warn("the line that checks");
    EXPECT_EQ(fs::file_size(previousFile()), before);
    std::string now = readFile(logFile());
    // Bracketed stamp (25) plus a space puts the tag at 26, so the new line starts at the very
    // first byte of the emptied file.
    EXPECT_EQ(now.find("[WARN ]"), 26u) << now;
    EXPECT_EQ(now.find("the line that checks"), now.rfind("the line that checks"));
    EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), 1);
}

// Writers on several threads while the file rotates: every line ends up in
// exactly one of the two files, whole.
TEST_F(HelperLogTest, NoLineLostAroundRotation) {
    // The file starts at the threshold, so the first check rotates it. There must be only one
    // rotation, since a second would replace the previous file and lose lines: the 12000 lines of
    // roughly 100 bytes have to stay below the threshold.
    setSize(logFile(), HelperLog::kRotationThresholdBytes);
    sendTo(logFile());
    constexpr int kThreads = 4, kPerThread = 3000;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) HelperLog::info("w" + std::to_string(t) + "-" + std::to_string(i));
        });
    for (auto& w : writers) w.join();
    ASSERT_TRUE(fs::exists(previousFile()));

    std::string all = readFile(previousFile()) + readFile(logFile());
    // Removes the zero bytes that setSize used as padding; they would otherwise sit in front of
    // the first line and break the match.
    std::erase(all, '\0');
    std::vector<int> seen(kThreads * kPerThread, 0);
    std::istringstream lines(all);
    std::regex pattern(R"(^\[[^\]]+\] \[INFO \] \[pid=\d+\] w(\d+)-(\d+)  \(helper/log/tests/HelperLogTests\.cpp:\d+\)$)");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        // Two lines mixed together, or one cut in half, fail here.
        ASSERT_TRUE(std::regex_match(line, m, pattern)) << line;
        // Each thread owns a block of 3000 counters: "w2-5" counts at 2 * 3000 + 5 = 6005.
        ++seen[std::stoi(m[1]) * kPerThread + std::stoi(m[2])];
    }
    // 0 means a line was lost, 2 that it was written to both files or twice to one.
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << "line " << i;
}

TEST(HelperLogEscape, ClientTextCannotBreakALine) {
    struct Case { std::string in; std::string out; };
    // Backslashes are doubled so that a typed \n cannot be mistaken for an escaped line break. The
    // string with a zero byte needs its length of 7, or it would end at "nul". The last case
    // shares its first two bytes with U+2028 but must stay as it is.
    const std::vector<Case> cases = {
        {"plain volume-1 ünïcode", "plain volume-1 ünïcode"},
        {"a\nb", "a\\nb"},
        {"x\r\n[2026-01-01 00:00:00.000] [ERROR] forged", "x\\r\\n[2026-01-01 00:00:00.000] [ERROR] forged"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"esc\x1b[31m del\x7f", "esc\\x1b[31m del\\x7f"},
        {"back\\n slash", "back\\\\n slash"},
        {"nel\xc2\x85line", "nel\\u{0085}line"},
        {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u{2028}ps\\u{2029}"},
        {"\xe2\x80\xa6 ellipsis stays", "\xe2\x80\xa6 ellipsis stays"},
    };
    for (const auto& c : cases) EXPECT_EQ(HelperLog::escaped(c.in), c.out) << c.in;
}

TEST(HelperLogEscape, LongClientTextIsCutWithItsLength) {
    const std::string ellipsis = "\xe2\x80\xa6";
    const std::string a256(256, 'a');
    struct Case { std::string name; std::string in; std::string out; };
    const std::vector<Case> cases = {
        {"at the limit", a256, a256},
        {"one over", a256 + "b", a256 + ellipsis + "(257 bytes)"},
        // "é" would straddle the cut: it goes whole.
        {"no half character", std::string(255, 'a') + "\xc3\xa9tail", std::string(255, 'a') + ellipsis + "(261 bytes)"},
        {"escapes after the cut", std::string(300, '\n'), [] {
             std::string e;
             // The cut counts bytes of the input and not of the escaped text: 256 of the 300 line
             // breaks are kept and become 512 characters.
             for (int i = 0; i < 256; ++i) e += "\\n";
             return e;
         }() + ellipsis + "(300 bytes)"},
        {"twenty megabytes", std::string(20u << 20, 'u'), std::string(256, 'u') + ellipsis + "(20971520 bytes)"},
    };
    // Prints the case's name and not its input, which can be 20 MB long.
    for (const auto& c : cases) EXPECT_EQ(HelperLog::escaped(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace tr
