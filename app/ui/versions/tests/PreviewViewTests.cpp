// Previews, offscreen: what each kind of file shows, and that nothing that
// could block or mislead (a FIFO, a link, an unreadable file, a picture
// whose header lies about its size) is read.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPdfWriter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>

#include "app/ui/tests/GuiTestSupport.hpp"
#include "app/ui/versions/PreviewSheet.hpp"
#include "app/ui/versions/PreviewView.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TemporaryAccount.hpp"

namespace tr::app {
namespace {

using Kind = PreviewContent::Kind;
using testing::TempDir;

// The ASSERT macros return from this helper alone, so a failed write is recorded while the calling
// test runs on. An existing file is truncated, and a short write counts as a failure too.
void write(const std::string& path, const QByteArray& bytes) {
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// EXPECT is used because ASSERT cannot return from a function that has a result; after a failed
// save the path is still returned.
std::string image(const std::string& path, const char* format, QSize size) {
    QImage picture(size, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    EXPECT_TRUE(picture.save(QString::fromStdString(path), format));
    return path;
}

// end() finishes the document before the path is handed back, so a reader gets a complete file.
std::string pdf(const std::string& path) {
    QPdfWriter writer(QString::fromStdString(path));
    QPainter painter(&writer);
    painter.drawText(QRect(0, 0, 4000, 400), "An earlier version");
    painter.end();
    return path;
}

// 0.1 s of 8 kHz mono 8-bit silence.
std::string wav(const std::string& path) {
    // 800 samples at 8000 per second last 0.1 s; at one byte each they are also the size of the
    // data chunk.
    const int samples = 800;
    QByteArray bytes;
    // Integers go in with the host's byte order, which is the little-endian order RIFF asks for on
    // a little-endian machine.
    auto u32 = [&](uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { bytes.append(reinterpret_cast<const char*>(&v), 2); };
    bytes.append("RIFF");
    // The RIFF size leaves out its own 8-byte header: 4 bytes for WAVE, 24 for the fmt chunk and 8
    // for the header of the data chunk make 36, so 836 here.
    u32(36 + samples);
    bytes.append("WAVEfmt ");
    // In order: a 16-byte fmt body, PCM, one channel, 8000 samples per second, 8000 bytes per
    // second, 1 byte per frame, 8 bits per sample.
    u32(16), u16(1), u16(1), u32(8000), u32(8000), u16(1), u16(8);
    bytes.append("data");
    u32(samples);
    // 8-bit PCM is unsigned, so silence is the midpoint 0x80 and not zero.
    bytes.append(QByteArray(samples, char(0x80)));
    write(path, bytes);
    return path;
}

// A PNG of a few bytes that claims 40,000 x 40,000 pixels of RGBA
// in its header (its chunks carry real CRCs, so readers trust the header).
QByteArray hugePngHeader() {
    // Bitwise CRC-32 as PNG uses it. The term 0u - (crc & 1u) is all ones when the low bit is set
    // and zero otherwise, so the polynomial is applied without a branch.
    auto crc32 = [](const QByteArray& bytes) {
        uint32_t crc = 0xFFFFFFFFu;
        for (unsigned char b : bytes) {
            crc ^= b;
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    };
    auto be32 = [](uint32_t v) {
        const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
        return QByteArray(b, 4);
    };
    // The explicit length 5 keeps the zero bytes that follow 8 bits per channel and colour type 6
    // (RGBA). At 4 bytes per pixel the claimed picture would take 6.4 GB once decoded.
    QByteArray ihdr = QByteArray("IHDR") + be32(40000) + be32(40000) + QByteArray("\x08\x06\x00\x00\x00", 5);
    auto chunk = [&](const QByteArray& typeAndData) {
        // A chunk's length leaves out the four type letters, while its CRC covers them: the 17
        // bytes of IHDR give a length of 13.
        return be32(uint32_t(typeAndData.size() - 4)) + typeAndData + be32(crc32(typeAndData));
    };
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk(ihdr) + chunk(QByteArray("IDAT") + QByteArray(16, '\0')) +
           chunk("IEND");
}

// Runs the event loop while it waits, so that results delivered as events can arrive. Returns
// false when the view is not ready after 10 s.
bool settle(PreviewView& view) {
    return QTest::qWaitFor([&] { return view.isReady(); }, 10000);
}

// Each case makes its file, loads it in a view of its own and compares kind, type and details. The
// cases share one directory and run in order, so a later case may point at a file an earlier one
// made.
TEST(PreviewView, ShowsEachKindAndTheIconForTheRest) {
    offscreenApplication();
    TempDir dir("preview");
    struct Case {
        const char* name;
        std::function<std::string()> make;
        Kind kind;
        const char* typeName;  // empty: not checked
        std::function<void(const PreviewView&)> check;
    };
    const auto file = [&](const char* name) { return dir.file(name); };
    const std::vector<Case> cases = {
        {"PNG", [&] { return image(file("a.png"), "PNG", {64, 48}); }, Kind::image, "image/png",
         [](const PreviewView& v) { EXPECT_EQ(v.content().image.size(), QSize(64, 48)); }},
        {"JPEG larger than the view, scaled down",
         [&] { return image(file("b.jpg"), "JPEG", {4000, 3000}); }, Kind::image, "image/jpeg",
         [](const PreviewView& v) {
             // The exact size is left open; the bound and the 4:3 ratio are what count. 2048 x
             // 1536, for example, gives 6144 on both sides of the second check.
             EXPECT_LE(v.content().image.width(), 2048);
             EXPECT_EQ(v.content().image.width() * 3, v.content().image.height() * 4);
         }},
        {"text of exactly 1 MiB",
         [&] {
             // The limit is inclusive: a file of exactly this size is shown whole and without the
             // note. One byte more would be cut.
             write(file("c.txt"), QByteArray(PreviewContent::kTextLimit, 'a'));
             return file("c.txt");
         },
         Kind::text, "text/plain",
         [](const PreviewView& v) {
             EXPECT_EQ(v.content().text.size(), PreviewContent::kTextLimit);
             EXPECT_EQ(v.currentPage(), v.textView()->parentWidget());
             EXPECT_TRUE(v.textView()->isReadOnly());
             // The view itself is never shown in this test, so isVisible() would be false in any
             // case; isVisibleTo() asks whether the note would appear along with the view.
             EXPECT_FALSE(v.textNote()->isVisibleTo(&v));
         }},
        {"text of 2 MiB shows its first MiB and says so",
         [&] {
             // A three-byte character straddles the limit: it is left out whole.
             QByteArray bytes(PreviewContent::kTextLimit - 1, 'a');
             // One byte of the character lies before the limit and two after it.
             bytes += "\xE2\x82\xAC";
             bytes += QByteArray(PreviewContent::kTextLimit, 'b');
             write(file("d.txt"), bytes);
             return file("d.txt");
         },
         Kind::text, "text/plain",
         [](const PreviewView& v) {
             // The size is that of the whole file, not of the part shown: (1 MiB - 1) + 3 + 1 MiB
             // = 2 MiB + 2 bytes.
             EXPECT_EQ(v.content().size, (2 << 20) + 2);
             EXPECT_EQ(v.content().text, QString(PreviewContent::kTextLimit - 1, QLatin1Char('a')));
             EXPECT_TRUE(v.textNote()->isVisibleTo(&v));
             EXPECT_EQ(v.textNote()->text(), "Only the first 1 MiB is shown.");
         }},
        {"text with a NUL",
         [&] {
             // The length is given because a plain literal would end at the NUL and leave the
             // harmless text "abc".
             write(file("e.txt"), QByteArray("abc\0def", 7));
             return file("e.txt");
         },
         Kind::icon, "", nullptr},
        {"bad UTF-8 becomes U+FFFD",
         [&] {
             // 0xFF occurs nowhere in valid UTF-8. One bad byte is replaced on its own and does
             // not turn the file into an icon, as a NUL does.
             write(file("f.txt"), "caf\xff\n");
             return file("f.txt");
         },
         Kind::text, "text/plain", [](const PreviewView& v) { EXPECT_EQ(v.content().text, QString("caf\uFFFD\n")); }},
        {"PDF", [&] { return pdf(file("g.pdf")); }, Kind::pdf, "application/pdf", nullptr},
        {"corrupt PDF",
         [&] {
             // The type and the kind are separate answers: the file still counts as
             // application/pdf, but as it fails to load the view falls back to the icon and gives
             // a reason.
             write(file("h.pdf"), "%PDF-1.4\nnot a document\n");
             return file("h.pdf");
         },
         Kind::icon, "application/pdf",
         [](const PreviewView& v) { EXPECT_EQ(v.content().reason, "The document cannot be read."); }},
        {"WAV", [&] { return wav(file("i.wav")); }, Kind::media, "", nullptr},
        {"folder",
         [&] {
             mkdir(file("j").c_str(), 0755);
             return file("j");
         },
         Kind::icon, "inode/directory", nullptr},
        {"FIFO, never opened",
         [&] {
             // A blocking open for reading would wait for a writer, and none ever comes. The later
             // link case uses this same FIFO as its target.
             mkfifo(file("k").c_str(), 0644);
             return file("k");
         },
         Kind::icon, "inode/fifo", nullptr},
        {"socket",
         [&] {
             int s = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::snprintf(address.sun_path, sizeof address.sun_path, "%s", file("l").c_str());
             EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             // bind() created the entry in the directory, and closing the descriptor leaves it
             // there for the view to find.
             close(s);
             return file("l");
         },
         Kind::icon, "inode/socket", nullptr},
        {"device", [] { return std::string("/dev/null"); }, Kind::icon, "inode/chardevice", nullptr},
        {"link: its target, not followed",
         [&] {
             // The target has text of its own, so a view that followed the link would show
             // "today's text" instead of the stored target name.
             write(file("target.txt"), "today's text");
             symlink("target.txt", file("m.txt").c_str());
             return file("m.txt");
         },
         Kind::link, "inode/symlink", [](const PreviewView& v) { EXPECT_EQ(v.content().text, "target.txt"); }},
        {"link to a FIFO",
         [&] {
             symlink(file("k").c_str(), file("n").c_str());
             return file("n");
         },
         Kind::link, "inode/symlink", nullptr},
        {"an image whose header claims 40,000 x 40,000 pixels",
         [&] {
             write(file("o.png"), hugePngHeader());
             return file("o.png");
         },
         Kind::icon, "",
         [](const PreviewView& v) {
             // The reason quotes the size from the header, so the refusal comes from the claimed
             // dimensions and not from the broken pixel data behind them.
             EXPECT_EQ(v.content().reason, "The image is too large to preview (40000 × 40000 pixels).");
         }},
        {"gone", [&] { return file("nothing-here"); }, Kind::icon, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.make();
        // A new view for each case, so nothing from the file before can make a check pass.
        PreviewView view;
        view.resize(800, 600);
        view.setPath(QString::fromStdString(path));
        ASSERT_TRUE(settle(view));
        EXPECT_EQ(view.kind(), c.kind) << view.content().reason.toStdString();
        // An empty expected name skips the type check, for cases where only the kind matters.
        if (*c.typeName) {
            EXPECT_EQ(view.content().typeName, c.typeName);
        }
        if (c.check) c.check(view);
    }
}

TEST(PreviewView, TheNewestPathWinsAndMediaNeverStartsByItself) {
    offscreenApplication();
    TempDir dir("preview-order");
    write(dir.file("a.txt"), "first");
    write(dir.file("b.txt"), "second");
    PreviewView view;
    view.setPath(QString::fromStdString(dir.file("a.txt")));
    // Set before the event loop runs again, so the first path is replaced while its result is
    // still undelivered.
    view.setPath(QString::fromStdString(dir.file("b.txt")));
    ASSERT_TRUE(settle(view));
    // Gives a late answer for a.txt time to arrive; without the wait, one that overwrote the newer
    // text could go unnoticed.
    QTest::qWait(50);
    EXPECT_EQ(view.content().text, "second");
    EXPECT_FALSE(view.autostart());
}

// The sheet of a window that steps through its rows: Up and Down ask for
// the previous and next item, the loading layer hides the old one, a new
// path keeps the sheet and names the new file, and media starts at once
// only when asked.
TEST(PreviewSheet, StepsLoadingLayerAndANewPathInTheSameSheet) {
    offscreenApplication();
    TempDir dir("preview-sheet");
    write(dir.file("a.txt"), "first");
    write(dir.file("a-much-longer-name-than-fits-between-the-buttons-of-the-sheet.txt"), "second");
    QWidget window;
    window.resize(900, 700);
    window.show();
    auto* sheet = new PreviewSheet(QString::fromStdString(dir.file("a.txt")), {}, &window, true);
    // The sheet deletes itself once closed, so the last check watches it through a QPointer, which
    // turns null by itself.
    QPointer<PreviewSheet> alive(sheet);
    std::vector<int> steps;
    // The handler only records the steps: Down is 1, Up is -1. The path stays as it is until the
    // owner calls setPath().
    sheet->onStep = [&](int step) { steps.push_back(step); };
    sheet->open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    EXPECT_TRUE(sheet->preview()->autostart());
    for (auto key : {Qt::Key_Down, Qt::Key_Up, Qt::Key_Down}) QTest::keyClick(sheet, key);
    EXPECT_EQ(steps, (std::vector<int>{1, -1, 1}));
    EXPECT_FALSE(sheet->isLoading());
    sheet->setLoading(true);
    EXPECT_TRUE(sheet->loadingLayer()->isVisible());
    // The layer has to cover the whole preview, or parts of the old item would show around it.
    EXPECT_EQ(sheet->loadingLayer()->geometry(), sheet->preview()->rect());
    const auto longer = QString::fromStdString(dir.file("a-much-longer-name-than-fits-between-the-buttons-of-the-sheet.txt"));
    sheet->setPath(longer);
    sheet->setLoading(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->preview()->isReady(); }, 5000));
    EXPECT_EQ(sheet->preview()->content().text, "second");
    EXPECT_EQ(sheet->path(), longer);
    EXPECT_FALSE(sheet->isLoading());
    // Focus stays with the sheet: the text view takes none.
    EXPECT_EQ(sheet->preview()->textView()->focusPolicy(), Qt::NoFocus);
    // Space closes the sheet, and the key reaches it because no child takes the focus.
    QTest::keyClick(sheet, Qt::Key_Space);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !alive; }, 5000));
}

// Read as the user: root's rights go with its file-system uid.
TEST(PreviewContent, AFileTheUserCannotReadShowsTheIcon) {
    testing::TemporaryAccount account;
    TempDir dir("preview-rights");
    // Others must be able to enter the directory, or the refusal would come from there and the
    // file's size could not be read either.
    chmod(dir.path().c_str(), 0755);
    write(dir.file("secret.txt"), "not yours");
    chmod(dir.file("secret.txt").c_str(), 0600);
    setfsgid(account.primaryGroup());
    // Leaving uid 0 here also drops root's right to bypass file permissions. The change holds for
    // the calling thread, so the loader is called directly and not through a view.
    setfsuid(account.uid());
    const auto content = loadPreviewContent(QString::fromStdString(dir.file("secret.txt")), {});
    // Root's ids come back before the checks and before the directory is cleaned up.
    setfsuid(0);
    setfsgid(0);
    EXPECT_EQ(content.kind, Kind::icon);
    EXPECT_EQ(content.reason, "Permission denied");
    // Size and type are known without reading the content: "not yours" is 9 bytes, and the name
    // ends in .txt.
    EXPECT_EQ(content.size, 9);
    EXPECT_EQ(content.typeName, "text/plain");
}

}  // namespace
}  // namespace tr::app
