/*
 * Builds the links that carry a menu action to the application and reads them back with Qt's URL
 * classes, so a path or ticket passes only when it returns unchanged. A few exact strings pin the
 * written form as well. The batch test runs a selection through a RootTable over the fake file
 * system, which turns it into the paths to snapshot or names the item that spoils it.
 */
#include <gtest/gtest.h>

#include <QUrl>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

#include "findersync/core/FinderLinks.hpp"
#include "findersync/core/tests/FakeResolver.hpp"

namespace tr::findersync {
namespace {

using testing::FakeFileSystem;
using testing::makeRoot;

// What the application reads back: the value as sent, decoded fully.
std::string received(const std::string& link, const char* item) {
    // Strict parsing refuses a character left unescaped where tolerant parsing would quietly
    // repair it.
    QUrl url(QString::fromStdString(link), QUrl::StrictMode);
    EXPECT_TRUE(url.isValid()) << link;
    // Kept encoded until the items are split: decoding first would turn the %26 of "/x/a&b=c" into
    // a separator and cut the value short.
    QUrlQuery query(url.query(QUrl::FullyEncoded));
    return QByteArray::fromPercentEncoding(query.queryItemValue(item, QUrl::FullyEncoded).toUtf8()).toStdString();
}

TEST(FinderLinks, ValuesSurviveTheApplicationsDecoding) {
    // "%25" in a file name must come back as those three characters; a value decoded twice would
    // read "100% done%".
    const std::string paths[] = {
        "/media/Backup/a b", "/x/a&b=c", "/x/#frag", "/x/100%25 done%", "/x/plus+sign", "/x/Grüße/日本",
        "/x/?q;s,t", "/x/'\"<>",
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(received(versionsLink(path), "path"), path);
        auto link = snapshotLink(path, "T-1&x");
        EXPECT_EQ(received(link, "path"), path);
        EXPECT_EQ(received(link, "ticket"), "T-1&x");
        auto json = encodePaths({path, "/other"});
        ASSERT_TRUE(json);
        EXPECT_EQ(received(snapshotsLink(*json, "T"), "paths"), *json);
    }
}

TEST(FinderLinks, Shapes) {
    EXPECT_EQ(versionsLink("/a b"), "tessarune://versions?path=/a%20b");
    EXPECT_EQ(snapshotLink("/a", std::nullopt), "tessarune://snapshot?path=/a");
    EXPECT_EQ(snapshotLink("/a", "t"), "tessarune://snapshot?path=/a&ticket=t");
    EXPECT_EQ(snapshotsLink("[\"/a\"]", std::nullopt), "tessarune://snapshots?paths=%5B%22/a%22%5D");
}

TEST(FinderLinks, PathsThatAreNotTextHaveNoBatch) {
    // The byte 0xff never occurs in UTF-8, which JSON text must be, and one such path leaves the
    // whole list without a result.
    EXPECT_FALSE(encodePaths({"/ok", std::string("/bad\xff")}));
    EXPECT_EQ(encodePaths({"/a"}), "[\"/a\"]");
}

TEST(FinderLinks, SnapshotBatch) {
    FakeFileSystem fs;
    fs.mounts = {"/", "/media/A", "/media/B", "/media/Other"};
    fs.links = {{"/media/A/link", "/media/A/real"}};
    RootTable table(fs.resolver());
    // The UUIDs run against the mount names, so the expected order, B's path before A's, can't
    // come from sorting by mount or from the order of selection.
    table.replace({{"/media/A", makeRoot("/media/A", "uuid-b")}, {"/media/B", makeRoot("/media/B", "uuid-a")}});

    struct Case {
        const char* name;
        std::vector<std::string> selected;
        std::vector<std::string> paths;
        std::optional<std::string> invalid;
    } cases[] = {
        {"two on one volume, one on another: last per volume, by volume UUID",
         {"/media/A/one", "/media/B/x", "/media/A/two"}, {"/media/B/x", "/media/A/two"}, std::nullopt},
        {"one file: still a batch of one", {"/media/A/one"}, {"/media/A/one"}, std::nullopt},
        {"a link goes as its target", {"/media/A/link"}, {"/media/A/real"}, std::nullopt},
        {"one item off the roots drops everything", {"/media/A/one", "/media/Other/z"}, {}, "/media/Other/z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto batch = snapshotBatch(table, c.selected);
        EXPECT_EQ(batch.paths, c.paths);
        EXPECT_EQ(batch.invalidPath, c.invalid);
    }
}

}  // namespace
}  // namespace tr::findersync
