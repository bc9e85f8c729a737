// The order of file names: numbers by value, letters without case.
#include <QStringList>

#include <algorithm>

#include <gtest/gtest.h>

#include "app/core/common/FileNameCollator.hpp"

namespace tr::app {
namespace {

// The collator compared directly and the cached sort keys must give the same list. "Archive 2"
// comes before "archive 10" because 2 is less than 10, where a plain text order would put the "1"
// first.
TEST(FileNameCollator, NumbersSortByValueAndCaseIsIgnored) {
    const std::string texts[] = {"file 10", "File 9", "file 1", "b", "A", "Archive 2", "archive 10"};
    std::vector<std::string> byCollator(std::begin(texts), std::end(texts));
    std::sort(byCollator.begin(), byCollator.end(), [](const std::string& a, const std::string& b) {
        return fileNameCollator().compare(QString::fromStdString(a), QString::fromStdString(b)) < 0;
    });
    const std::vector<std::string> expected = {"A", "Archive 2", "archive 10", "b", "file 1", "File 9", "file 10"};
    EXPECT_EQ(byCollator, expected);

    FileNameSortKeys keys;
    std::vector<std::string> byKeys(std::begin(texts), std::end(texts));
    // One comparison holds two references from key() at once; inserting the second text into an
    // unordered_map does not move the first entry.
    std::sort(byKeys.begin(), byKeys.end(),
              [&](const std::string& a, const std::string& b) { return keys.key(a).compare(keys.key(b)) < 0; });
    EXPECT_EQ(byKeys, expected);
    EXPECT_EQ(keys.key(QStringLiteral("README")).compare(keys.key(std::string("readme"))), 0);
}

}  // namespace
}  // namespace tr::app
