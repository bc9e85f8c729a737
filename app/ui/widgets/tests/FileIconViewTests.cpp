// Entry icons: which content type a path's extension picks, the per-extension
// cache, and the dimmed drawing.
#include <QImage>

#include <gtest/gtest.h>

#include "app/ui/widgets/FileIconView.hpp"
#include "app/ui/tests/GuiTestSupport.hpp"

namespace tr::app {
namespace {

using Type = DiffResult::EntryType;

// Widgets and icons need a live application object, so each test calls this before it makes
// either.
void ensureWidgets() { offscreenApplication(); }

TEST(FileIconView, IconNamesFollowTheLowerCasedExtensionAndTheEntryType) {
    ensureWidgets();
    struct Case {
        const char* path;
        Type type;
        const char* icon;
    };
    // The last three rows keep a .pdf ending, so they fail if the extension is consulted before
    // the entry type.
    const Case cases[] = {
        {"/Documents/Report.PDF", Type::file, "application-pdf"},
        {"/Documents/report.pdf", Type::file, "application-pdf"},
        {"/src/Makefile", Type::file, "application-octet-stream"},  // no extension
        {"/home/.bashrc", Type::file, "application-octet-stream"},  // a hidden name, not an extension
        {"/tmp/trailing.", Type::file, "application-octet-stream"},
        {"/tmp/x.no-such-extension-here", Type::file, "application-octet-stream"},
        {"/photos.d/notes.txt", Type::file, "text-plain"},          // a dot in a folder name counts for nothing
        {"/Documents/Report.pdf", Type::directory, "folder"},
        {"/link.pdf", Type::symlink, "inode-symlink"},
        {"/dev/fifo.pdf", Type::other, "application-octet-stream"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fileIconName(QString::fromUtf8(c.path), c.type).toStdString(), c.icon) << c.path;
}

TEST(FileIconView, FilesOfOneExtensionShareOneCachedIcon) {
    ensureWidgets();
    // Folder, base name and case all differ, leaving the lower-cased extension as the one thing
    // the two paths share.
    const QIcon upper = fileIcon(QStringLiteral("/a/One.JPG"), Type::file);
    const QIcon lower = fileIcon(QStringLiteral("/b/two.jpg"), Type::file);
    // Null icons all have cache key 0, so without this check two missing icons would pass as
    // shared.
    EXPECT_FALSE(upper.isNull());
    EXPECT_EQ(upper.cacheKey(), lower.cacheKey());
    EXPECT_FALSE(fileIcon(QStringLiteral("/a"), Type::directory).isNull());
}

// The peak alpha, 0 to 255, over the whole view, so the icon's shape and margins don't matter.
int maximumAlpha(FileIconView& view) {
    QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised memory, which could pass for drawn pixels.
    image.fill(Qt::transparent);
    // DrawChildren alone leaves out the window background, whose opaque fill would hide the icon's
    // own alpha.
    view.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    int alpha = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) alpha = std::max(alpha, qAlpha(image.pixel(x, y)));
    return alpha;
}

TEST(FileIconView, DimmedEntriesDrawAtSixTenthsOpacityInTheirSquare) {
    ensureWidgets();
    FileIconView plain(QStringLiteral("/a"), Type::directory, false, 32);
    FileIconView dimmed(QStringLiteral("/a"), Type::directory, true, 32);
    EXPECT_EQ(plain.sizeHint(), QSize(32, 32));
    plain.resize(32, 32);
    dimmed.resize(32, 32);
    const int full = maximumAlpha(plain);
    // Were nothing drawn, both peaks would be 0 and the ratio below would hold.
    ASSERT_GT(full, 200);
    // A full peak of 255 expects 153 and accepts 150 to 156, which leaves room for rounding.
    EXPECT_NEAR(maximumAlpha(dimmed), full * 0.6, 3);
}

}  // namespace
}  // namespace tr::app
