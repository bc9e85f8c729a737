// What a preview shows of one path, read off the GUI thread as the user.
// Snapshot mounts keep their files' permissions, so an unreadable file stays
// unreadable. Nothing follows a link: in a snapshot, a followed link would
// show today's target as the old version. Only a regular file is read, so
// a FIFO or a device never blocks the reader.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <cstdint>
#include <memory>

#include "shared/core/UniqueFd.hpp"
#include "shared/diff/DiffResult.hpp"

namespace tr::app {

struct PreviewContent {
    enum class Kind { icon, image, text, pdf, media, link };

    // Text shows at most this much of its start; its first 4 KiB must hold
    // no NUL.
    static constexpr qint64 kTextLimit = 1 << 20;
    static constexpr qint64 kTextProbe = 4 << 10;
    // A PDF is read whole before it is shown.
    static constexpr qint64 kPdfLimit = 256ll << 20;

    Kind kind = Kind::icon;
    QString path;
    QString name;       // the last path component
    QString typeText;   // the content type's description, "Folder", "Pipe", …
    QString typeName;   // the content type's name, "image/png", "inode/fifo", …
    qint64 size = -1;   // -1: unknown (unreadable)
    DiffResult::EntryType entryType = DiffResult::EntryType::other;
    QString reason;     // why the icon view shows (empty when nothing failed)

    QImage image;        // image: decoded, scaled to fit the requested size
    QString text;        // text: UTF-8, bad bytes as U+FFFD; link: its target
    bool truncated = false;  // text: only its first kTextLimit bytes
    QByteArray data;     // pdf: the whole file
    // media: the open file, played through /proc/self/fd so the player
    // reads this file and no other
    std::shared_ptr<UniqueFd> file;
};

// Reads `path` for a preview whose images fit `fit` (no upscaling).
// Any failure gives the icon view, with the reason.
PreviewContent loadPreviewContent(const QString& path, QSize fit);

}  // namespace tr::app
