// The preview sheet under Xvfb: an image, a text, a PDF and the icon view;
// screenshots are kept under <build>/test-artifacts/app/. Escape and Space
// close the sheet.
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QMainWindow>
#include <QPainter>
#include <QPdfWriter>
#include <QTest>

#include "app/ui/tests/GuiTestSupport.hpp"
#include "app/ui/versions/PreviewSheet.hpp"
#include "app/ui/versions/PreviewView.hpp"
#include "tests/support/TempDir.hpp"

namespace tr::app {
namespace {

using Kind = PreviewContent::Kind;

// Writes a file that the preview should show as the given kind and returns its path. Files,
// painters and the PDF writer are locals of their case, so they are closed by the time the caller
// has the path.
std::string fixture(const testing::TempDir& dir, Kind kind) {
    switch (kind) {
    case Kind::image: {
        QImage picture(1200, 800, QImage::Format_RGB32);
        QPainter painter(&picture);
        QLinearGradient sky(0, 0, 0, 800);
        sky.setColorAt(0, QColor(40, 90, 160));
        sky.setColorAt(1, QColor(230, 200, 150));
        painter.fillRect(picture.rect(), sky);
        // Painting has to be finished before the image is encoded.
        painter.end();
        picture.save(QString::fromStdString(dir.file("Harbour at dusk.jpg")), "JPEG");
        return dir.file("Harbour at dusk.jpg");
    }
    case Kind::text: {
        QFile file(QString::fromStdString(dir.file("notes.txt")));
        file.open(QIODevice::WriteOnly);
        file.write("Meeting notes\n\n- move the release to Thursday\n- ask about the backup volume\n");
        return dir.file("notes.txt");
    }
    case Kind::pdf: {
        QPdfWriter writer(QString::fromStdString(dir.file("Quarterly report.pdf")));
        // Declared after the writer and so destroyed before it, which completes the document while
        // the writer still exists.
        QPainter painter(&writer);
        QFont font = painter.font();
        font.setPointSize(24);
        painter.setFont(font);
        // The rectangle is in device units: at the writer's default 1200 per inch, 24 points come
        // to 400 units, well within the height of 1000.
        painter.drawText(QRect(0, 0, 8000, 1000), "Quarterly report");
        return dir.file("Quarterly report.pdf");
    }
    default: {
        // The long name also shows how the sheet copes with a title of many words.
        QFile file(QString::fromStdString(dir.file("archive-with-a-rather-long-name-of-many-words-2024.tar")));
        file.open(QIODevice::WriteOnly);
        // Bytes of value 1 are neither an image, a PDF nor readable text, which leaves the icon
        // view.
        file.write(QByteArray(300000, '\1'));
        return file.fileName().toStdString();
    }
    }
}

// Space is tried on the text preview and Escape on the other three; either key must destroy the
// sheet, not just hide it.
TEST(PreviewSheetGui, EachKindOnScreenAndTheKeysThatClose) {
    guiApplication();
    testing::TempDir dir("preview-screens");
    QMainWindow window;
    window.resize(900, 700);
    window.show();
    struct Case {
        Kind kind;
        const char* screenshot;
        int closeKey;
    } cases[] = {{Kind::image, "preview-image.png", Qt::Key_Escape},
                 {Kind::text, "preview-text.png", Qt::Key_Space},
                 {Kind::pdf, "preview-pdf.png", Qt::Key_Escape},
                 {Kind::icon, "preview-icon.png", Qt::Key_Escape}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.screenshot);
        QString revealed;
        auto* sheet = new PreviewSheet(QString::fromStdString(fixture(dir, c.kind)),
                                       [&](const QString& path) { revealed = path; }, &window);
        QPointer<PreviewSheet> alive(sheet);
        sheet->open();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
        ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->preview()->isReady(); }, 10000));
        // Checked only once the preview is ready, since the file is read off the GUI thread.
        EXPECT_EQ(sheet->preview()->kind(), c.kind);
        QTest::qWait(200);
        ASSERT_TRUE(sheet->grab().save(QString::fromStdString(artifactPath(c.screenshot))));
        QTest::keyClick(sheet, Qt::Key(c.closeKey));
        // After the key press the sheet may already be gone, so only the guarded pointer is used
        // from here on.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !alive; }, 5000));
    }
}

}  // namespace
}  // namespace tr::app
