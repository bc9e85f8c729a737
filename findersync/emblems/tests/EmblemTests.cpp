// The drawn emblems: every size present, a disc of the right colour with a
// white symbol on it. Each image is also copied to the build's
// test-artifacts folder, to be looked at.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

namespace {

bool near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 &&
           std::abs(a.blue() - b.blue()) < 40 && a.alpha() > 200;
}

TEST(Emblems, EachSizeIsADiscWithAWhiteSymbol) {
    const char* build = std::getenv("TESSARUNE_BUILD_DIR");
    const auto artifacts = std::filesystem::path(build ? build : ".") / "test-artifacts" / "emblems";
    std::filesystem::create_directories(artifacts);
    struct Case {
        const char* name;
        QColor disc;
        QPointF onSymbol;  // in 16ths of the side
    } cases[] = {
        {"history", QColor(52, 199, 89), {9.6, 8.0}},   // the shield's filled half
        {"modified", QColor(255, 149, 0), {8.0, 11.0}},  // the drop's filled half
    };
    for (int size : {16, 24, 32, 48}) {
        for (const auto& c : cases) {
            const std::string file = std::to_string(size) + "x" + std::to_string(size) + "/emblems/emblem-tessarune-" +
                                     c.name + ".png";
            SCOPED_TRACE(file);
            const auto path = std::filesystem::path(TESSARUNE_EMBLEM_DIR) / file;
            QImage image(QString::fromStdString(path.string()));
            ASSERT_FALSE(image.isNull());
            EXPECT_EQ(image.size(), QSize(size, size));
            const double u = size / 16.0;
            EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << "outside the disc";
            EXPECT_TRUE(near(image.pixelColor(int(1.8 * u), int(8 * u)), c.disc)) << "the disc's colour";
            EXPECT_TRUE(near(image.pixelColor(int(c.onSymbol.x() * u), int(c.onSymbol.y() * u)), Qt::white))
                << "the symbol";
            std::filesystem::copy_file(path, artifacts / (std::to_string(size) + "-" + c.name + ".png"),
                                       std::filesystem::copy_options::overwrite_existing);
        }
    }
}

}  // namespace
