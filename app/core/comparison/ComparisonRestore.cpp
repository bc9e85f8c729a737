#include "app/core/comparison/ComparisonRestore.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include <QDir>
#include <QLocale>
#include <QRandomGenerator>

#include <fmt/format.h>

#include "shared/core/Cancellation.hpp"
#include "shared/core/ReadLink.hpp"
#include "shared/core/UniqueFd.hpp"

namespace tr::app {

namespace {

Error comparisonError(ComparisonErrorCode code, std::string text) {
    return Error{kComparisonErrorDomain, static_cast<int64_t>(code), std::move(text)};
}

Error notFound(const std::string& mountRoot, std::string_view rowPath) {
    return comparisonError(ComparisonErrorCode::sourceNotFound,
                           fmt::format("Source file not found at {}{}.", mountRoot, rowPath));
}

bool isNotFound(int code) { return code == ENOENT || code == ENOTDIR || code == ELOOP || code == EXDEV; }

// The user's folders are walked to without following a link: one of them
// that another user owns could be swapped for a link (to /etc) after the
// choice, and root would place the snapshot's item there.
constexpr uint64_t kNoLinks = SafeFS::kResolveNoSymlinks | SafeFS::kResolveNoMagicLinks;

std::string lastComponent(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The modes of a folder and of the folders in it, as they were.
struct FolderModes {
    std::string name;
    mode_t mode = 0;
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<FolderModes> children;
};

void beforeModeChange(const CopyProgress& progress, const std::string& name) {
    if (progress.beforeModeChangeHook) progress.beforeModeChangeHook(name);
}

// A folder opened without following a link, with its status as it was
// opened: its mode is read and changed through that descriptor, so a link
// swapped in after a look never gives its target the mode (root restores
// into folders other users control).
struct HeldFolder {
    SafeFS::Directory folder;
    struct ::stat status {};
};

// A folder whose owner bits deny reading is held by an O_PATH descriptor,
// which fchmod refuses; its /proc entry names the folder it holds, never a
// link, and once the owner may read it the folder opens through it.
std::optional<HeldFolder> openUnreadable(const SafeFS::Directory& in, const std::string& name,
                                         const CopyProgress& progress) {
    UniqueFd held(::openat(in.fd(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct ::stat st {};
    if (!held || ::fstat(held.get(), &st) != 0) return std::nullopt;
    if (SafeFS::isBoundary(in, held.get())) return std::nullopt;
    beforeModeChange(progress, name);
    const std::string entry = fmt::format("/proc/self/fd/{}", held.get());
    if (::chmod(entry.c_str(), 0700) != 0) return std::nullopt;
    auto folder = SafeFS::adoptDirectory(UniqueFd(::openat(held.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!folder) {
        // Nobody records the mode for later: it goes back now.
        (void)::chmod(entry.c_str(), st.st_mode & 07777);
        return std::nullopt;
    }
    return HeldFolder{*folder, st};
}

std::optional<HeldFolder> openRemovable(const SafeFS::Directory& in, const std::string& name,
                                        const CopyProgress& progress) {
    auto folder = SafeFS::openChildDirectory(name, in);
    if (!folder) {
        if (folder.error().code == EACCES) return openUnreadable(in, name, progress);
        return std::nullopt;
    }
    // What is mounted there is not the replaced item's: removeTree stops
    // at the same boundary, so nothing beyond it needs the owner's rights.
    if (SafeFS::isBoundary(in, *folder)) return std::nullopt;
    const auto st = SafeFS::fstat(*folder);
    if (!st) return std::nullopt;
    beforeModeChange(progress, name);
    (void)::fchmod(folder->fd(), 0700);
    return HeldFolder{*folder, *st};
}

// A copy keeps the snapshot's modes: a read-only folder in it would refuse
// the removal of its own entries, so the owner's rights come back first.
std::optional<FolderModes> makeRemovable(const SafeFS::Directory& in, const std::string& name,
                                         const CopyProgress& progress) {
    auto held = openRemovable(in, name, progress);
    if (!held) return std::nullopt;
    const auto& st = held->status;
    FolderModes modes{name, st.st_mode & 07777, st.st_dev, st.st_ino, {}};
    auto names = SafeFS::rawEntries(held->folder);
    if (!names) return modes;
    for (const auto& child : *names)
        if (auto inner = makeRemovable(held->folder, child, progress)) modes.children.push_back(std::move(*inner));
    return modes;
}

// Inner folders first, while their parent still lets them be opened; only
// the folder that was recorded gets its mode back.
void restoreModes(const SafeFS::Directory& in, const std::string& name, const FolderModes& modes,
                  const CopyProgress& progress) {
    auto folder = SafeFS::openChildDirectory(name, in);
    if (!folder) return;
    for (const auto& inner : modes.children) restoreModes(*folder, inner.name, inner, progress);
    const auto st = SafeFS::fstat(*folder);
    if (!st || st->st_dev != modes.device || st->st_ino != modes.inode) return;
    beforeModeChange(progress, name);
    (void)::fchmod(folder->fd(), modes.mode);
}

Status removeTemporary(const SafeFS::Directory& in, const std::string& name, const CopyProgress& progress) {
    (void)makeRemovable(in, name, progress);
    return SafeFS::removeTree(name, in);
}

// The user's replaced item: what cannot be removed stays as the user had it.
Status removeReplaced(const SafeFS::Directory& in, const std::string& name, const CopyProgress& progress) {
    const auto modes = makeRemovable(in, name, progress);
    auto removed = SafeFS::removeTree(name, in);
    if (!removed && modes) restoreModes(in, name, *modes, progress);
    return removed;
}

// As `cp -a`: the snapshot's owner and group where this process may give
// files away, the user's own otherwise.
SafeFS::MetadataOptions restoredOwnership() {
    if (::geteuid() == 0) return SafeFS::MetadataOptions{};
    return SafeFS::MetadataOptions{.keepCallerAsOwner = true};
}

}  // namespace

bool isActionableRowPath(std::string_view rowPath) {
    if (rowPath.size() < 2 || rowPath.front() != '/') return false;
    if (rowPath.find('\0') != std::string_view::npos) return false;
    if (rowPath.find("\xEF\xBF\xBD") != std::string_view::npos) return false;
    size_t start = 1;
    while (start <= rowPath.size()) {
        size_t end = rowPath.find('/', start);
        if (end == std::string_view::npos) end = rowPath.size();
        const auto part = rowPath.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

QString cannotOpenFromSnapshotText(std::string_view rowPath) {
    return QStringLiteral("Tessarune cannot open \u201C%1\u201D from the snapshot.")
        .arg(QString::fromUtf8(rowPath.data(), static_cast<qsizetype>(rowPath.size())));
}

Result<SnapshotItem> openSnapshotItem(const std::string& mountRoot, std::string_view rowPath) {
    if (!isActionableRowPath(rowPath))
        return Error{kComparisonErrorDomain, 0, cannotOpenFromSnapshotText(rowPath).toStdString()};
    auto root = SafeFS::openDirectoryResolved(mountRoot, SafeFS::kResolveNoSymlinks);
    if (!root) return isNotFound(static_cast<int>(root.error().code)) ? notFound(mountRoot, rowPath) : root.error();
    const auto slash = rowPath.rfind('/');
    const std::string parent = slash == 0 ? "." : std::string(rowPath.substr(1, slash - 1));
    auto folder = SafeFS::openDirectoryResolved(*root, parent, SafeFS::kResolveConfined);
    if (!folder)
        return isNotFound(static_cast<int>(folder.error().code)) ? notFound(mountRoot, rowPath) : folder.error();
    SnapshotItem item{*folder, lastComponent(rowPath), {}};
    if (::fstatat(item.folder.fd(), item.name.c_str(), &item.status, AT_SYMLINK_NOFOLLOW) != 0) {
        const int e = errno;
        if (isNotFound(e)) return notFound(mountRoot, rowPath);
        return Error{SafeFS::kPOSIXFailureDomain, e, std::strerror(e)};
    }
    return item;
}

std::string restoreTemporaryName(std::string_view name) {
    return fmt::format(".{}.trn-restore-{:016x}", name, QRandomGenerator::system()->generate64());
}

namespace {

// Places the copy as `name` in the folder held open; `destination` names it
// in messages.
Result<PlacedItem> placeItem(const SnapshotItem& item, const SafeFS::Directory& folder, const std::string& name,
                             const std::string& destination, bool replaceExisting, CopyProgress& progress) {
    const std::string temporary = restoreTemporaryName(name);
    auto copied = copyTree(item.folder, item.name, folder, temporary, progress, restoredOwnership());
    if (!copied) {
        (void)removeTemporary(folder, temporary, progress);
        return copied.takeError();
    }
    const bool swap = replaceExisting && SafeFS::lstat(name, folder).has_value();
    if (auto failed = SafeFS::rename(temporary, folder, name, folder,
                                     swap ? SafeFS::kRenameSwap : SafeFS::kRenameExclusive)) {
        (void)removeTemporary(folder, temporary, progress);
        if (*failed == EEXIST)
            return comparisonError(ComparisonErrorCode::destinationTaken,
                                   "A file already exists at the restore destination");
        return Error{SafeFS::kPOSIXFailureDomain, *failed,
                     fmt::format("Could not place the restored copy at {}: {}", destination, std::strerror(*failed))};
    }
    PlacedItem placed{destination, std::nullopt};
    // After the exchange the temporary name holds the replaced item.
    if (swap && !removeReplaced(folder, temporary, progress))
        placed.leftover = (std::filesystem::path(destination).parent_path() / temporary).string();
    return placed;
}

}  // namespace

Result<PlacedItem> restoreItem(const SnapshotItem& item, const std::string& destination, bool replaceExisting,
                               CopyProgress& progress) {
    auto pinned = SafeFS::pinParent(destination, kNoLinks);
    if (!pinned) return pinned.takeError();
    const auto& [folder, name] = *pinned;
    return placeItem(item, folder, name, destination, replaceExisting, progress);
}

namespace {

// A link the chooser may be led through: made by root or by the chooser.
// Another user's link may be swapped in at any moment before the click.
bool linkToFollow(const struct stat& link) {
    return link.st_uid == 0 || link.st_uid == ::geteuid();
}

// The folder with its links resolved, or nothing when a level is missing,
// a link is not one to follow, or links loop. Every level is held open: a
// link's owner is checked and its target read through one descriptor (a
// link swapped in between is never the one read), and ".." steps back to
// the level held.
std::optional<std::filesystem::path> resolvedFolder(const std::filesystem::path& folder,
                                                    const LinkCheckedHook& afterLinkChecked) {
    constexpr int kMostLinks = 40;
    std::vector<std::string> pending;
    for (const auto& part : folder.relative_path()) pending.push_back(part.string());
    std::reverse(pending.begin(), pending.end());
    struct Level {
        std::string name;
        UniqueFd fd;
    };
    UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return std::nullopt;
    std::vector<Level> held;
    auto pathOf = [&held] {
        std::filesystem::path at("/");
        for (const auto& level : held) at /= level.name;
        return at;
    };
    int links = 0;
    while (!pending.empty()) {
        const std::string part = std::move(pending.back());
        pending.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!held.empty()) held.pop_back();
            continue;
        }
        const int in = held.empty() ? root.get() : held.back().fd.get();
        UniqueFd next(::openat(in, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!next || ::fstat(next.get(), &st) != 0) return std::nullopt;
        if (!S_ISLNK(st.st_mode)) {
            held.push_back({part, std::move(next)});
            continue;
        }
        if (!linkToFollow(st) || ++links > kMostLinks) return std::nullopt;
        if (afterLinkChecked) afterLinkChecked((pathOf() / part).string());
        std::string target;
        if (readLinkAt(next.get(), "", target) != 0 || target.empty()) return std::nullopt;
        const std::filesystem::path targetPath(target);
        std::vector<std::string> parts;
        for (const auto& p : targetPath.relative_path()) parts.push_back(p.string());
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(*it);
        if (targetPath.is_absolute()) held.clear();
    }
    return pathOf();
}

}  // namespace

std::string resolvedChoice(const std::string& path, bool isFolder) { return resolvedChoice(path, isFolder, {}); }

std::string resolvedChoice(const std::string& path, bool isFolder, const LinkCheckedHook& afterLinkChecked) {
    const std::filesystem::path chosen(path);
    if (!chosen.is_absolute()) return path;
    const auto folder = isFolder ? chosen : chosen.parent_path();
    auto resolved = resolvedFolder(folder, afterLinkChecked);
    if (!resolved) return path;
    if (!isFolder) *resolved /= chosen.filename();
    return resolved->string();
}

QString restoreStartFolder(const std::optional<std::string>& volumeMountPath,
                           const std::vector<std::string>& rowPaths) {
    if (!volumeMountPath || volumeMountPath->empty() || rowPaths.empty()) return QDir::homePath();
    // The folder components every row shares, below the volume's root.
    std::vector<std::string> shared;
    bool first = true;
    for (const auto& rowPath : rowPaths) {
        std::vector<std::string> parts;
        const auto folder = std::filesystem::path(rowPath).parent_path().relative_path();
        for (const auto& part : folder) parts.push_back(part.string());
        if (first) {
            shared = std::move(parts);
            first = false;
            continue;
        }
        size_t same = 0;
        while (same < shared.size() && same < parts.size() && shared[same] == parts[same]) ++same;
        shared.resize(same);
    }
    std::filesystem::path root(*volumeMountPath);
    std::vector<std::filesystem::path> candidates{root};
    for (const auto& part : shared) candidates.push_back(candidates.back() / part);
    // A folder reached only through a link is no start: the panel would
    // open wherever the link points.
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it)
        if (SafeFS::openDirectoryResolved(it->string(), kNoLinks)) return QString::fromStdString(it->string());
    return QDir::homePath();
}

QString leftoverText(const std::string& leftover) {
    return QStringLiteral("The item that was replaced could not be removed completely. It remains at %1.")
        .arg(QString::fromStdString(leftover));
}

SeveralFilesOutcome restoreFiles(const std::vector<FileToRestore>& rows, const std::string& folder,
                                 CopyProgress& progress) {
    SeveralFilesOutcome outcome;
    auto fail = [&](const std::string& rowPath, const std::string& text) {
        outcome.failures.push_back(rowPath + ": " + text);
    };
    // Pinned once: a folder swapped for a link during the copies keeps
    // receiving them where the user chose, never where the link points.
    const auto pinned = SafeFS::openDirectoryResolved(folder, kNoLinks);
    for (const auto& row : rows) {
        if (progress.cancelRequested()) {
            outcome.cancelled = true;
            break;
        }
        if (!row.mountRoot) {
            fail(row.rowPath, row.mountRoot.error().description);
            continue;
        }
        if (!pinned) {
            fail(row.rowPath, pinned.error().description);
            continue;
        }
        auto item = openSnapshotItem(*row.mountRoot, row.rowPath);
        if (!item) {
            fail(row.rowPath, item.error().description);
            continue;
        }
        // Only what the user may read is copied: the kernel decides.
        UniqueFd probe(::openat(item->folder.fd(), item->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!probe) {
            fail(row.rowPath, errno == EACCES || errno == EPERM ? "Permission denied" : std::strerror(errno));
            continue;
        }
        probe.reset();
        const std::string destination = (std::filesystem::path(folder) / item->name).string();
        if (::faccessat(pinned->fd(), item->name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
            fail(row.rowPath, "A file already exists at the restore destination");
            continue;
        }
        auto placed = placeItem(*item, *pinned, item->name, destination, false, progress);
        if (!placed && placed.error().domain == kCancellationErrorDomain) {
            outcome.cancelled = true;
            break;
        }
        if (!placed) {
            fail(row.rowPath, placed.error().description);
            continue;
        }
        ++outcome.restored;
    }
    return outcome;
}

QString severalFilesNotice(const SeveralFilesOutcome& outcome, const std::string& folder) {
    if (outcome.restored == 0) return {};
    return QStringLiteral("Restored %1 file%2 to %3")
        .arg(QLocale().toString(static_cast<qlonglong>(outcome.restored)),
             outcome.restored == 1 ? QString() : QStringLiteral("s"), QString::fromStdString(folder));
}

QString severalFilesAlert(const SeveralFilesOutcome& outcome) {
    if (outcome.failures.empty()) return {};
    QString text = QStringLiteral("%1 restored; %2 could not be restored.\n\n")
                       .arg(outcome.restored)
                       .arg(static_cast<qlonglong>(outcome.failures.size()));
    QStringList shown;
    for (size_t i = 0; i < outcome.failures.size() && i < 5; ++i)
        shown << QString::fromStdString(outcome.failures[i]);
    text += shown.join(QLatin1Char('\n'));
    if (outcome.failures.size() > 5)
        text += QStringLiteral("\n\u2026and %1 more.").arg(static_cast<qlonglong>(outcome.failures.size() - 5));
    return text;
}

}  // namespace tr::app
