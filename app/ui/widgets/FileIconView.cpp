/*
 * Picks an icon for a file-system entry and paints it in a small square widget. The entry's type
 * decides first; a plain file goes on to its extension, a content type, the theme and at last the
 * style's stock icon. The view resolves its icon when the entry is set, so paintEvent only scales
 * and draws it.
 */
#include "app/ui/widgets/FileIconView.hpp"

#include <QApplication>
#include <QFileInfo>
#include <QHash>
#include <QMimeDatabase>
#include <QPainter>
#include <QStyle>

namespace tr::app {
namespace {

const char* const kGenericData = "application-octet-stream";

// Keeps what follows the last dot of the last path part: "a/b.tar.GZ" gives "gz", while
// ".profile", "notes." and "README" give an empty string.
QString extensionOf(const QString& path) {
    const QString name = path.section(QLatin1Char('/'), -1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A leading dot names a hidden file, not an extension.
    if (dot <= 0 || dot == name.size() - 1) return {};
    return name.mid(dot + 1).toLower();
}

QString iconNameForExtension(const QString& extension) {
    if (extension.isEmpty()) return QString::fromLatin1(kGenericData);
    const QMimeDatabase database;
    // MatchExtension goes by the made-up name alone, so the real file is never opened and need not
    // exist.
    const QMimeType type = database.mimeTypeForFile(QStringLiteral("x.") + extension, QMimeDatabase::MatchExtension);
    if (!type.isValid() || type.isDefault() || type.name().startsWith(QLatin1String("inode/")))
        return QString::fromLatin1(kGenericData);
    return type.iconName();
}

QIcon themedIcon(const QString& name, QStyle::StandardPixmap fallback) {
    QIcon icon = QIcon::fromTheme(name);
    if (icon.isNull()) {
        // Types whose own icon the theme lacks fall back to their generic one.
        const QMimeDatabase database;
        const QMimeType type = database.mimeTypeForName(QString(name).replace(QLatin1Char('-'), QLatin1Char('/')));
        if (type.isValid()) icon = QIcon::fromTheme(type.genericIconName());
    }
    if (icon.isNull()) icon = QApplication::style()->standardIcon(fallback);
    return icon;
}

}  // namespace

QString fileIconName(const QString& path, DiffResult::EntryType type) {
    switch (type) {
        case DiffResult::EntryType::directory: return QStringLiteral("folder");
        case DiffResult::EntryType::symlink: return QStringLiteral("inode-symlink");
        case DiffResult::EntryType::other: return QString::fromLatin1(kGenericData);
        case DiffResult::EntryType::file: break;
    }
    return iconNameForExtension(extensionOf(path));
}

QIcon fileIcon(const QString& path, DiffResult::EntryType type) {
    switch (type) {
        case DiffResult::EntryType::directory: return themedIcon(QStringLiteral("folder"), QStyle::SP_DirIcon);
        case DiffResult::EntryType::symlink: return themedIcon(QStringLiteral("inode-symlink"), QStyle::SP_FileLinkIcon);
        case DiffResult::EntryType::other: return themedIcon(QString::fromLatin1(kGenericData), QStyle::SP_FileIcon);
        case DiffResult::EntryType::file: break;
    }
    static QHash<QString, QIcon> cache;  // by lower-cased extension; never emptied
    // "a.PNG" and "b.png" share the key "png", and files without an extension share the empty key.
    const QString extension = extensionOf(path);
    auto found = cache.constFind(extension);
    if (found != cache.constEnd()) return *found;
    QIcon icon = themedIcon(iconNameForExtension(extension), QStyle::SP_FileIcon);
    cache.insert(extension, icon);
    return icon;
}

FileIconView::FileIconView(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

FileIconView::FileIconView(const QString& path, DiffResult::EntryType type, bool dimmed, int size, QWidget* parent)
    : FileIconView(parent) {
    size_ = size;
    setEntry(path, type, dimmed);
}

void FileIconView::setEntry(const QString& path, DiffResult::EntryType type, bool dimmed) {
    path_ = path;
    type_ = type;
    dimmed_ = dimmed;
    icon_ = fileIcon(path, type);
    update();
}

void FileIconView::setIconSize(int size) {
    if (size == size_) return;
    size_ = size;
    // sizeHint has changed, so the layout must be told; update alone would repaint at the old
    // size.
    updateGeometry();
    update();
}

void FileIconView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setOpacity(dimmed_ ? 0.6 : 1.0);
    // A 20 × 16 widget gives a side of 16 and a frame starting at (2, 0), so the icon stays square
    // and centred.
    const int side = std::min(width(), height());
    const QRect frame((width() - side) / 2, (height() - side) / 2, side, side);
    const qreal ratio = devicePixelRatioF();
    // At a ratio of 2, a side of 16 asks for 32 device pixels, which keeps the icon sharp;
    // drawPixmap then fits the result to the frame.
    const QPixmap pixmap = icon_.pixmap(QSize(side, side), ratio);
    painter.drawPixmap(frame, pixmap);
}

}  // namespace tr::app
