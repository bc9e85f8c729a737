/*
 * Tests which requests checkPerformRequest accepts: a known action with absolute paths free of
 * NUL, at most kMaxPerformPaths of them. One bad path refuses the whole request, while bytes that
 * are not UTF-8 are no reason to refuse.
 */
#include <gtest/gtest.h>

#include "findersync/host/FinderSyncBus.hpp"

namespace tr::findersync {
namespace {

TEST(PerformRequest, BadInputFromTheShimIsRefusedWhole) {
    // One path over the limit, and below it exactly the limit, so both sides of the boundary are
    // tested.
    QList<QByteArray> tooMany(qsizetype(kMaxPerformPaths + 1), QByteArray("/a"));
    QList<QByteArray> most(qsizetype(kMaxPerformPaths), QByteArray("/a"));
    struct Case {
        const char* name;
        std::string action;
        QList<QByteArray> paths;
        bool accepted;
    } cases[] = {
        {"absolute paths, one not UTF-8", "create-snapshots", {"/a", QByteArray("/b\xff")}, true},
        {"a relative path", "create-snapshots", {"/a", "b"}, false},
        {"a path holding NUL", "restore-version", {QByteArray("/a\0b", 4)}, false},
        {"an unknown action", "snapshot", {"/a"}, false},
        {"more than 65,536 paths", "create-snapshots", tooMany, false},
        {"65,536 paths", "create-snapshots", most, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = checkPerformRequest(c.action, c.paths);
        EXPECT_EQ(std::holds_alternative<PerformRequest>(checked), c.accepted);
    }
}

}  // namespace
}  // namespace tr::findersync
