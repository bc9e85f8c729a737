// Readings of a mount's space within a deadline, on a FUSE mount whose
// statistics the test answers, fails or never answers: whoever asks while
// a reading runs gets that reading's answer, or "late" at its own deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "shared/volumes/VolumeService.hpp"
#include "tests/support/FuseStatisticsServer.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/UnansweredFuseMount.hpp"

using namespace tr;
using namespace tr::volumes;
using namespace tr::testing;
using namespace std::chrono_literals;

namespace {

struct Answer {
    std::optional<SpaceFigures> figures;
    bool late = false;
    double waited = 0;  // seconds
};

std::future<Answer> ask(const std::string& path, double deadline) {
    return std::async(std::launch::async, [path, deadline] {
        Answer a;
        const auto start = std::chrono::steady_clock::now();
        a.figures = VolumeService::spaceFiguresWithin(path, deadline, a.late);
        a.waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return a;
    });
}

enum class ReadingEnds { answered, connectionLost, never };

struct Case {
    const char* name;
    ReadingEnds end;
    double firstDeadline, secondDeadline;
};

}  // namespace

// Two callers of one mount: the first starts the reading, the second asks
// while it runs. Both get what the reading gave (figures, or none when it
// failed) as soon as it ends; a reading that never ends answers each late
// at its own deadline, and stays the mount's only reading.
TEST(SpaceReading, ACallerWhoAsksWhileAReadingRunsGetsThatReadingsAnswer) {
    const Case cases[] = {
        {"answered", ReadingEnds::answered, 60, 60},
        {"connection lost", ReadingEnds::connectionLost, 60, 60},
        {"never answered", ReadingEnds::never, 1.5, 3},
    };
    const FuseStatisticsServer::Figures served{.blocks = 1000, .freeBlocks = 600, .availableBlocks = 500,
                                               .blockSize = 4096};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("space-reading");
        UnansweredFuseMount mount(dir.file("slow"));
        ASSERT_TRUE(mount.mounted);
        FuseStatisticsServer server(mount, served, /*held=*/true);

        auto first = ask(mount.path, c.firstDeadline);
        ASSERT_TRUE(server.statisticsAsked(1, 30s)) << "the first caller's reading runs";
        auto second = ask(mount.path, c.secondDeadline);
        // The second caller's time to reach its wait; one that arrives later
        // still gets an answer, it just shows nothing here.
        std::this_thread::sleep_for(500ms);
        if (c.end == ReadingEnds::answered) server.release();
        if (c.end == ReadingEnds::connectionLost) server.endConnection();

        std::vector<Answer> answers;
        for (auto* caller : {&first, &second}) {
            // Well before the callers' deadlines of 60 s, after the hung ones' of 3 s.
            if (caller->wait_for(30s) != std::future_status::ready) {
                server.endConnection();
                caller->wait();
                ADD_FAILURE() << "a caller was not answered";
            }
            answers.push_back(caller->get());
        }
        for (size_t i = 0; i < answers.size(); ++i) {
            SCOPED_TRACE(i == 0 ? "first caller" : "second caller");
            const auto& a = answers[i];
            switch (c.end) {
                case ReadingEnds::answered:
                    EXPECT_FALSE(a.late);
                    EXPECT_TRUE(a.figures);
                    if (!a.figures) break;
                    EXPECT_EQ(a.figures->totalBytes, 1000 * 4096);
                    EXPECT_EQ(a.figures->availableBytes, 500 * 4096);
                    EXPECT_EQ(a.figures->usedBytes, 400 * 4096);
                    break;
                case ReadingEnds::connectionLost:
                    EXPECT_FALSE(a.late) << "the reading ended, unread";
                    EXPECT_FALSE(a.figures);
                    break;
                case ReadingEnds::never:
                    EXPECT_TRUE(a.late);
                    EXPECT_FALSE(a.figures);
                    EXPECT_GE(a.waited, i == 0 ? c.firstDeadline : c.secondDeadline) << "waited its own deadline";
                    break;
            }
        }
        if (c.end == ReadingEnds::never) {
            EXPECT_EQ(server.statisticsRequests(), 1) << "one reading of the hung mount, not one per caller";
        }
        if (c.end == ReadingEnds::answered) {
            // The answer goes with its reading: a caller who comes after it reads anew.
            const int before = server.statisticsRequests();
            bool late = true;
            EXPECT_TRUE(VolumeService::spaceFiguresWithin(mount.path, 30, late));
            EXPECT_FALSE(late);
            EXPECT_EQ(server.statisticsRequests(), before + 1);
        }
    }
}
