#include "helper/history/restore/TreeCopy.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "helper/history/restore/RestoreErrors.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/safefs/Utf8Lossy.hpp"
#include "shared/core/ReadLink.hpp"

namespace tr::history {

namespace {

// Names are bytes; only texts shown to people decode them.
std::string shown(std::string_view name) { return decodeUTF8Lossy(std::string(name)); }

Status copyFolder(const SafeFS::Directory& sourceFolder, const std::string& source,
                  const SafeFS::Directory& targetFolder, const std::string& target, RestoreJob& job,
                  const TreeCopyHooks& hooks, const SafeFS::MetadataOptions& metadata);

Status copyLink(const SafeFS::Directory& sourceFolder, const std::string& source, const struct ::stat& st,
                const SafeFS::Directory& targetFolder, const std::string& target, RestoreJob& job,
                const SafeFS::MetadataOptions& metadata) {
    // Sized from lstat and kept byte-exact: a cut or re-encoded target
    // would point somewhere else.
    size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : PATH_MAX;
    if (size > PATH_MAX) size = PATH_MAX;
    std::string buffer;
    if (int e = readLinkAt(sourceFolder.fd(), source.c_str(), buffer, size))
        return restoreError(fmt::format("Could not read the link {}: {}", shown(source), std::strerror(e)));
    if (::symlinkat(buffer.c_str(), targetFolder.fd(), target.c_str()) != 0)
        return restoreError(fmt::format("Could not recreate the link {}: {}", shown(source), std::strerror(errno)));
    const uid_t uid = metadata.owner ? metadata.owner->uid : st.st_uid;
    const gid_t gid = metadata.owner ? metadata.owner->gid : st.st_gid;
    (void)::fchownat(targetFolder.fd(), target.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::utimensat(targetFolder.fd(), target.c_str(), times, AT_SYMLINK_NOFOLLOW);
    job.addCopied(1, 0);
    return {};
}

Status copyFile(const SafeFS::Directory& sourceFolder, const std::string& source, const struct ::stat& st,
                const SafeFS::Directory& targetFolder, const std::string& target, RestoreJob& job,
                const SafeFS::MetadataOptions& metadata) {
    UniqueFd in(::openat(sourceFolder.fd(), source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return restoreError(fmt::format("Could not read {}: {}", shown(source), std::strerror(errno)));
    UniqueFd out(
        ::openat(targetFolder.fd(), target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return restoreError(fmt::format("Could not create {}: {}", shown(target), std::strerror(errno)));
    auto failed = [&](const Error& e) {
        const int code = SafeFS::isPOSIXFailure(e) ? static_cast<int>(e.code) : EIO;
        return restoreError(fmt::format("Restore copy failed at {}: {}", shown(source), std::strerror(code)));
    };
    if (auto s = SafeFS::copyData(in.get(), out.get()); !s) return failed(s.error());
    if (auto s = SafeFS::copyMetadata(in.get(), out.get(), metadata); !s) return failed(s.error());
    job.addCopied(1, st.st_size);
    return {};
}

Status copyItem(const SafeFS::Directory& sourceFolder, const std::string& source,
                const SafeFS::Directory& targetFolder, const std::string& target, RestoreJob& job,
                const TreeCopyHooks& hooks, const SafeFS::MetadataOptions& metadata) {
    if (hooks.beforeItem) hooks.beforeItem();
    if (job.cancelRequested()) return restoreCancelled();
    if (auto s = SafeFS::validateComponent(source); !s) return s;
    if (auto s = SafeFS::validateComponent(target); !s) return s;
    const auto st = SafeFS::lstat(source, sourceFolder);
    if (!st) return restoreError(fmt::format("Source disappeared during restore: {}", shown(source)));
    // Btrfs has no clone of a whole tree: every item is copied on its own,
    // and each file's data is cloned.
    if (S_ISDIR(st->st_mode)) return copyFolder(sourceFolder, source, targetFolder, target, job, hooks, metadata);
    if (S_ISLNK(st->st_mode)) return copyLink(sourceFolder, source, *st, targetFolder, target, job, metadata);
    if (S_ISREG(st->st_mode)) return copyFile(sourceFolder, source, *st, targetFolder, target, job, metadata);
    return restoreError(fmt::format("{} is a special file and cannot be restored", shown(source)));
}

Status copyFolder(const SafeFS::Directory& sourceFolder, const std::string& source,
                  const SafeFS::Directory& targetFolder, const std::string& target, RestoreJob& job,
                  const TreeCopyHooks& hooks, const SafeFS::MetadataOptions& metadata) {
    auto from = SafeFS::openChildDirectory(source, sourceFolder);
    if (!from) return from.takeError();
    auto to = SafeFS::createChildDirectory(target, targetFolder, 0700);
    if (!to) return to.takeError();
    auto names = SafeFS::rawEntries(*from);
    if (!names)
        return restoreError(fmt::format("Could not enumerate {}: {}", shown(source), names.error().description));
    for (const auto& name : *names) {
        if (job.cancelRequested()) return restoreCancelled();
        if (auto s = copyItem(*from, name, *to, name, job, hooks, metadata); !s) return s;
    }
    if (auto s = SafeFS::copyMetadata(*from, *to, metadata); !s)
        return restoreError(
            fmt::format("Could not copy directory metadata for {}: {}", shown(source), s.error().description));
    job.addCopied(1, 0);
    return {};
}

}  // namespace

Status copyRestoreTree(const SafeFS::Directory& sourceFolder, std::string_view sourceName,
                       const SafeFS::Directory& targetFolder, std::string_view targetName, RestoreJob& job,
                       const TreeCopyHooks& hooks, std::optional<SafeFS::Owner> owner) {
    const SafeFS::MetadataOptions metadata{.clearSetID = true, .owner = owner};
    return copyItem(sourceFolder, std::string(sourceName), targetFolder, std::string(targetName), job, hooks,
                    metadata);
}

}  // namespace tr::history
