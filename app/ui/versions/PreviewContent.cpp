/*
 * Turns a path into what a preview can show: name, type and size, plus an image, text, PDF bytes,
 * a link's target or an open media file. loadPreviewContent() examines the path with lstat and
 * opens it only if it is a regular file; the contents are then read through that one descriptor,
 * so a path replaced later does not matter. The type found from name and first bytes selects the
 * loader. A kind is set only after its content was obtained; on many failures `reason` holds the
 * explanation instead.
 */
#include "app/ui/versions/PreviewContent.hpp"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QMimeDatabase>
#include <QStringDecoder>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shared/core/ReadLink.hpp"

namespace tr::app {

namespace {

using Kind = PreviewContent::Kind;

QString errnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// The content type of what is not a regular file, from its mode alone:
// reading it to find out is what must not happen.
QString inodeTypeName(mode_t mode) {
    if (S_ISDIR(mode)) return "inode/directory";
    if (S_ISLNK(mode)) return "inode/symlink";
    if (S_ISFIFO(mode)) return "inode/fifo";
    if (S_ISSOCK(mode)) return "inode/socket";
    if (S_ISCHR(mode)) return "inode/chardevice";
    if (S_ISBLK(mode)) return "inode/blockdevice";
    return "application/octet-stream";
}

DiffResult::EntryType entryType(mode_t mode) {
    if (S_ISREG(mode)) return DiffResult::EntryType::file;
    if (S_ISDIR(mode)) return DiffResult::EntryType::directory;
    if (S_ISLNK(mode)) return DiffResult::EntryType::symlink;
    return DiffResult::EntryType::other;
}

// The comment is the readable name of the type; where the database has none, the type's own name
// stands in.
void describe(PreviewContent& content, const QMimeType& type) {
    content.typeName = type.name();
    content.typeText = type.comment().isEmpty() ? type.name() : type.comment();
}

// Up to `limit` bytes from the start; false on a read error.
bool readUpTo(int fd, qint64 limit, QByteArray& out) {
    out.resize(limit);
    qint64 have = 0;
    while (have < limit) {
        // pread leaves the descriptor's own position alone, so after the probe a later reader,
        // such as the one in loadImage(), still starts at the first byte.
        const ssize_t n = ::pread(fd, out.data() + have, size_t(limit - have), have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        have += n;
    }
    out.resize(have);
    return true;
}

bool loadImage(PreviewContent& content, int fd, QSize fit) {
    QFile file;
    // The descriptor belongs to the caller's UniqueFd, which closes it; QFile must not close it as
    // well.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) return false;
    QImageReader reader(&file);
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    if (!full.isValid()) {
        content.reason = reader.errorString();
        return false;
    }
    // The decoder's own limit, checked on the header before any pixel is
    // allocated: a small file may claim a huge picture.
    const qint64 limitBytes = qint64(QImageReader::allocationLimit()) << 20;
    // Assumes four bytes a pixel, multiplied in 64 bits because 50,000 × 50,000 overflows an int.
    // With a limit of 256 MiB, 8192 × 8192 needs exactly 268,435,456 bytes and still passes. A
    // limit of 0 means none.
    if (limitBytes > 0 && qint64(full.width()) * full.height() * 4 > limitBytes) {
        content.reason = QString("The image is too large to preview (%1 × %2 pixels).")
                             .arg(full.width())
                             .arg(full.height());
        return false;
    }
    // Only shrinks, never enlarges: 4000 × 3000 in a fit of 800 × 800 is decoded at 800 × 600.
    if (fit.isValid() && (full.width() > fit.width() || full.height() > fit.height()))
        reader.setScaledSize(full.scaled(fit, Qt::KeepAspectRatio));
    QImage image = reader.read();
    if (image.isNull()) {
        content.reason = reader.errorString();
        return false;
    }
    // The scaled size applies before the picture is turned by its orientation. In a fit of 800 ×
    // 400, a 1600 × 800 picture is decoded at 800 × 400, turned to 400 × 800, and reduced here to
    // 200 × 400.
    if (fit.isValid() && (image.width() > fit.width() || image.height() > fit.height()))
        image = image.scaled(fit, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    content.image = std::move(image);
    return true;
}

bool loadText(PreviewContent& content, int fd, const QByteArray& head) {
    // A NUL byte near the start marks the file as binary, whatever its name suggests; no reason is
    // given for it.
    if (head.left(PreviewContent::kTextProbe).contains('\0')) return false;
    QByteArray bytes;
    // The one extra byte tells a text of exactly the limit from a longer one.
    if (!readUpTo(fd, PreviewContent::kTextLimit + 1, bytes)) {
        content.reason = errnoText(errno);
        return false;
    }
    // A longer text shows its start; the size is read again, as the file
    // may have grown since fstat.
    content.truncated = bytes.size() > PreviewContent::kTextLimit;
    if (content.truncated) bytes.truncate(PreviewContent::kTextLimit);
    // Stateful: a character cut at the limit is left out, not shown as U+FFFD.
    QStringDecoder utf8(QStringDecoder::Utf8);
    content.text = utf8.decode(bytes);
    return true;
}

}  // namespace

PreviewContent loadPreviewContent(const QString& path, QSize fit) {
    PreviewContent content;
    content.path = path;
    content.name = QFileInfo(path).fileName();
    if (content.name.isEmpty()) content.name = path;
    const QByteArray native = QFile::encodeName(path);
    QMimeDatabase types;

    // lstat describes a link itself, so a link is shown with its target's path and is not
    // followed.
    struct stat link {};
    if (::lstat(native.constData(), &link) != 0) {
        content.reason = errnoText(errno);
        describe(content, types.mimeTypeForName("application/octet-stream"));
        return content;
    }
    content.entryType = entryType(link.st_mode);
    content.size = link.st_size;
    if (S_ISLNK(link.st_mode)) {
        describe(content, types.mimeTypeForName("inode/symlink"));
        std::string target;
        if (int error = readLinkAt(AT_FDCWD, native.constData(), target); error != 0) {
            content.reason = errnoText(error);
            return content;
        }
        content.kind = Kind::link;
        content.text = QString::fromStdString(target);
        return content;
    }
    if (!S_ISREG(link.st_mode)) {
        describe(content, types.mimeTypeForName(inodeTypeName(link.st_mode)));
        // A directory's st_size says nothing about the size of what is inside it.
        if (S_ISDIR(link.st_mode)) content.size = -1;
        return content;
    }

    // O_NONBLOCK: swapped for a FIFO since lstat, the open still returns.
    auto file = std::make_shared<UniqueFd>(::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file->valid()) {
        content.reason = errnoText(errno);
        // With no bytes to look at, the name's extension is the only clue to the type.
        describe(content, types.mimeTypeForFile(content.name, QMimeDatabase::MatchExtension));
        return content;
    }
    struct stat opened {};
    // The path may have come to name something else since lstat, so the type is checked again on
    // the descriptor itself.
    if (::fstat(file->get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        content.reason = "Only regular files are previewed.";
        content.entryType = entryType(opened.st_mode);
        describe(content, types.mimeTypeForName(inodeTypeName(opened.st_mode)));
        return content;
    }
    content.size = opened.st_size;
    QByteArray head;
    if (!readUpTo(file->get(), PreviewContent::kTextProbe, head)) {
        content.reason = errnoText(errno);
        describe(content, types.mimeTypeForFile(content.name, QMimeDatabase::MatchExtension));
        return content;
    }
    const QMimeType type = types.mimeTypeForFileNameAndData(content.name, head);
    describe(content, type);
    const QString name = type.name();

    if (name.startsWith("image/")) {
        if (loadImage(content, file->get(), fit)) content.kind = Kind::image;
        return content;
    }
    if (type.inherits("application/pdf")) {
        if (content.size > PreviewContent::kPdfLimit) {
            content.reason = "The document is too large to preview.";
            return content;
        }
        // The limit holds for the read too, so a file that has grown since fstat cannot bring in
        // more.
        if (!readUpTo(file->get(), PreviewContent::kPdfLimit, content.data)) {
            content.reason = errnoText(errno);
            return content;
        }
        content.kind = Kind::pdf;
        return content;
    }
    if (name.startsWith("audio/") || name.startsWith("video/")) {
        content.kind = Kind::media;
        // No media is read here. The open descriptor goes along with the content, which keeps it
        // open; on the other paths it is closed on return.
        content.file = std::move(file);
        return content;
    }
    // inherits() also accepts types derived from plain text, such as source code. If loading
    // fails, the kind stays at its default.
    if (type.inherits("text/plain") && loadText(content, file->get(), head)) content.kind = Kind::text;
    return content;
}

}  // namespace tr::app
