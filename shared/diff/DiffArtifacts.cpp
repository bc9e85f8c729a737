// Artifact files of snapshot comparisons: a short-lived cache that the
// helper (root) writes into folders it owns and hands to the asking user.
// Every step below the product folder is descriptor-relative.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "shared/core/Paths.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/core/Uuid.hpp"
#include "shared/diff/DiffResult.hpp"
#include "shared/diff/DiffResultCoding.hpp"
#include "shared/safefs/SafeFS.hpp"

namespace tr {
namespace {

constexpr const char* kArtifactErrorDomain = "Tessarune.DiffArtifact";
// Others may pass through these folders but not list them: the asking user reaches an artifact by
// its full path, while only the owner, root, can list, add or remove entries.
constexpr mode_t kFolderMode = 0711;

std::string userFolderName(uint32_t uid) { return fmt::format("uid-{}", uid); }

// Keeps the nanoseconds as a fraction of a second, so that files written within the same second
// still sort by age when pruning.
Date modificationDate(const struct ::stat& st) {
    return Date::fromUnix(static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9);
}

// Looks at the ending only, so a file named just ".trdiff" passes here; artifactXIDs turns it down
// later for having too few fields.
bool hasArtifactExtension(std::string_view name) {
    constexpr std::string_view suffix = ".trdiff";
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// The whole field must be digits: "12a" stops short of the end, "-1" and " 1" don't parse for an
// unsigned type, and a number beyond 64 bits gives an error. All of these return nothing instead
// of a partial value.
std::optional<uint64_t> decimal(std::string_view field) {
    if (field.empty()) return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return value;
}

// The two XIDs of an artifact name, or nothing for any other name.
std::optional<std::pair<uint64_t, uint64_t>> artifactXIDs(std::string_view name) {
    if (!hasArtifactExtension(name)) return std::nullopt;
    name.remove_suffix(std::string_view(".trdiff").size());
    std::vector<std::string_view> fields;
    size_t start = 0;
    // Splits at each dash: "12-40-tree-full" gives 12, 40, tree and full, and so the pair 12 and
    // 40. What follows the two numbers must exist but isn't checked, so every variant of an
    // artifact is recognised.
    for (;;) {
        size_t dash = name.find('-', start);
        fields.push_back(name.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    if (fields.size() < 3) return std::nullopt;
    auto a = decimal(fields[0]), b = decimal(fields[1]);
    if (!a || !b) return std::nullopt;
    return std::pair{*a, *b};
}

// Creates the product folder and its missing ancestors with mode 0755; an
// existing folder is left as it is.
Status createProductFolder(const std::string& path) {
    // Climbs from the full path towards the root and notes each folder that doesn't exist. With
    // only /var present, "/var/lib/Tessarune" notes itself and then "/var/lib"; the second loop
    // runs backwards so that a parent is made before its child.
    std::vector<std::string> missing;
    std::string current = path;
    struct ::stat st;
    while (!current.empty() && ::stat(current.c_str(), &st) != 0) {
        // Any error other than a missing folder ends the climb without being reported here; it
        // shows up when mkdir, or the opening of the folder afterwards, fails.
        if (errno != ENOENT) break;
        missing.push_back(current);
        auto slash = current.rfind('/');
        if (slash == std::string::npos || slash == 0) break;
        current.resize(slash);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0755) != 0) {
            // Something else made it since the check above; it counts as existing, so its mode
            // stays untouched.
            if (errno == EEXIST) continue;
            return Error{kArtifactErrorDomain, errno,
                         fmt::format("The folder \"{}\" couldn't be created: {}", *it, std::strerror(errno))};
        }
        ::chmod(it->c_str(), 0755);  // the umask must not narrow it
    }
    return {};
}

// Returns the open folder in which one user's artifacts for one volume live, making what is
// missing. Only the product folder is reached by path; each level below is opened or made relative
// to the one before, owned by root with kFolderMode.
Result<SafeFS::Directory> openArtifactDirectory(uint32_t ownerUID, const std::string& volumeUUID) {
    std::string cache = DiffResult::artifactDirectory();
    std::string parent = cache.substr(0, cache.rfind('/'));
    if (auto s = createProductFolder(parent); !s) return s.takeError();
    auto dir = SafeFS::openDirectory(parent);
    if (!dir) return dir.takeError();
    SafeFS::Directory current = dir.value();
    // The first name has to equal the last component of artifactDirectory(), since the other
    // functions reach the cache through that path. The UUID is lowercased here and wherever the
    // folder is looked up, so its letter case never leads to a second folder.
    for (const std::string& child : {std::string("diff-cache"), userFolderName(ownerUID), toLower(volumeUUID)}) {
        auto next = SafeFS::ensureChildDirectory(child, current, kFolderMode, 0, 0);
        if (!next) return next.takeError();
        current = next.value();
    }
    return current;
}

// Takes no more bytes once `stopped` says so (asked at each flush of the
// writer, every few KiB): the encoder then ends, and the file is dropped.
class SafeFSByteSink final : public plist::ByteSink {
public:
    // Keeps references only, so the sink and the function must outlive this object. An empty
    // `stopped` means the write is never interrupted.
    SafeFSByteSink(SafeFS::Sink& sink, const std::function<bool()>& stopped) : sink_(sink), stopped_(stopped) {}
    bool write(std::string_view bytes) override {
        if (stopped_ && stopped_()) return false;
        return sink_.append(bytes);
    }

private:
    SafeFS::Sink& sink_;
    const std::function<bool()>& stopped_;
};

// The user folders under the cache folder, opened without following links.
std::vector<SafeFS::Directory> userFolders() {
    // A cache that can't be opened or listed gives an empty list, and an entry that can't be
    // opened as a folder is left out, so the removals built on this do what they can and report
    // nothing.
    std::vector<SafeFS::Directory> folders;
    auto cache = SafeFS::openDirectory(DiffResult::artifactDirectory());
    if (!cache) return folders;
    auto names = SafeFS::rawEntries(*cache);
    if (!names) return folders;
    for (const auto& name : *names) {
        auto folder = SafeFS::openChildDirectory(name, *cache);
        if (folder) folders.push_back(folder.value());
    }
    return folders;
}

// Removes, for every user, the volume's artifacts that have one of the XIDs on either side. For
// XID 40 both 12-40 and 40-55 go, while 12-55 stays; names that don't parse are left alone.
void removeArtifacts(const std::set<uint64_t>& xids, const std::string& volumeUUID) {
    if (xids.empty()) return;
    std::string volume = toLower(volumeUUID);
    for (const auto& user : userFolders()) {
        auto folder = SafeFS::openChildDirectory(volume, user);
        if (!folder) continue;
        auto names = SafeFS::rawEntries(*folder);
        if (!names) continue;
        for (const auto& name : *names) {
            auto pair = artifactXIDs(name);
            if (pair && (xids.count(pair->first) || xids.count(pair->second)))
                ::unlinkat(folder->fd(), name.c_str(), 0);
        }
        // Listed anew, because an unlink may have failed or other files may remain. If a file
        // arrives after this listing, AT_REMOVEDIR refuses the folder that is no longer empty, and
        // the file survives.
        auto after = SafeFS::rawEntries(*folder);
        if (after && after->empty()) ::unlinkat(user.fd(), volume.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace

std::string DiffResult::artifactDirectory() { return paths::diffCacheDirectory(); }

// The XIDs must stay the first two fields, since artifactXIDs reads them back from there. XIDs 12
// and 40 with the tree and a full scan give "12-40-tree-full" plus the extension; each combination
// has its own file, so a result without the tree is never found in place of one with it.
std::string DiffResult::artifactFileName(uint64_t xidA, uint64_t xidB, bool includesTree, bool fullScan) {
    return fmt::format("{}-{}-{}{}.{}", xidA, xidB, includesTree ? "tree" : "rows", fullScan ? "-full" : "",
                       artifactExtension);
}

// `includesTree` only picks the file name; what is written depends on `result` alone, as no tree
// source is passed. The caller has to keep the two in step.
Result<std::string> DiffResult::writeTemporaryArtifact(const DiffResult& result, bool includesTree, bool fullScan,
                                                       uint32_t ownerUID, std::optional<Date> now,
                                                       const std::function<bool()>& stopped) {
    return writeArtifact(result, nullptr, includesTree, fullScan, ownerUID, now, stopped);
}

// With a tree source the name always says "tree".
Result<std::string> DiffResult::writeTemporaryArtifact(const DiffResult& result, const DiffTreeSource& tree,
                                                       bool fullScan, uint32_t ownerUID, std::optional<Date> now,
                                                       const std::function<bool()>& stopped) {
    return writeArtifact(result, &tree, true, fullScan, ownerUID, now, stopped);
}

// Both public writers end up here. The folder is opened first, old artifacts are pruned, and then
// the encoder streams into the new file, so the whole plist need not be held in memory.
Result<std::string> DiffResult::writeArtifact(const DiffResult& result, const DiffTreeSource* tree, bool includesTree,
                                              bool fullScan, uint32_t ownerUID, std::optional<Date> now,
                                              const std::function<bool()>& stopped) {
    auto folder = openArtifactDirectory(ownerUID, result.volumeUUID);
    if (!folder) return folder.takeError();
    // Pruning runs before the new file exists, so that file isn't counted: a user may hold one
    // more than retainedArtifactCount until the next prune. A prune that fails also fails the
    // write.
    if (auto s = pruneTemporaryArtifacts(ownerUID, now); !s) return s.takeError();
    std::string name = artifactFileName(result.xidA, result.xidB, includesTree, fullScan);
    // The file belongs to the asking user and is readable by that user alone; since the folder
    // belongs to root, the user can't add or replace files there.
    auto written = SafeFS::writeFileStreaming(name, *folder, 0400, ownerUID, 0, [&](SafeFS::Sink& sink) {
        SafeFSByteSink bytes(sink, stopped);
        return encodeDiffResultPlist(result, bytes, tree);
    });
    if (!written) return written.takeError();
    // Put together as text, these levels must match the ones openArtifactDirectory walks, or the
    // caller gets a path to nothing.
    return fmt::format("{}/{}/{}/{}", artifactDirectory(), userFolderName(ownerUID), toLower(result.volumeUUID), name);
}

std::optional<std::string> DiffResult::existingTemporaryArtifact(const std::string& volumeUUID, uint64_t xidA,
                                                                 uint64_t xidB, bool includesTree, bool fullScan,
                                                                 uint32_t ownerUID, std::optional<Date> now) {
    std::string path = fmt::format("{}/{}/{}/{}", artifactDirectory(), userFolderName(ownerUID), toLower(volumeUUID),
                                   artifactFileName(xidA, xidB, includesTree, fullScan));
    struct ::stat st;
    // lstat doesn't follow a link, so a link under this name isn't taken for an artifact.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    double age = now.value_or(Date::now()).sinceReferenceDate - modificationDate(st).sinceReferenceDate;
    // An age of exactly artifactMaxAge is still fresh, matching the prune, which deletes only what
    // is older.
    if (age <= artifactMaxAge) return path;  // a date in the future counts as fresh
    return std::nullopt;
}

Result<DiffResult> DiffResult::readTemporaryArtifact(const std::string& path) {
    // Read, not mapped: a file that shrinks under a mapping would kill the
    // reader with SIGBUS.
    std::string name = path.substr(path.rfind('/') + 1);
    auto failure = [&](int code) {
        return Error{kArtifactErrorDomain, code,
                     fmt::format("The file \"{}\" couldn't be read: {}", name, std::strerror(code))};
    };
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return failure(errno);
    struct ::stat st;
    if (::fstat(fd.get(), &st) != 0) return failure(errno);
    // Asked of the open descriptor, so the answer concerns the very file that is read. Anything
    // but a regular file gets the same code, EISDIR.
    if (!S_ISREG(st.st_mode)) return failure(EISDIR);
    // One byte of room beyond the size sees the end without growing the
    // buffer (a copy of the whole file).
    std::string bytes;
    // For 100 bytes the buffer holds 101: the first read may bring 100, and the next has one byte
    // of room in which to return 0, the end. A read with no room would also return 0 and look like
    // the end.
    bytes.resize(static_cast<size_t>(st.st_size) + 1);
    size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) bytes.resize(bytes.size() * 2);  // the file grew
        ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        // A signal interrupted the read before any byte came; nothing is lost by asking again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failure(errno);
        if (n == 0) break;
        filled += static_cast<size_t>(n);
    }
    // Cuts off the unused room, also when the file turned out shorter than fstat said, so the
    // decoder sees only bytes that were read.
    bytes.resize(filled);
    return decodeDiffResultPlist(bytes);
}

// Applies two limits to one user's artifacts over all volumes together: those past artifactMaxAge
// go first, then the oldest of the rest until retainedArtifactCount remain. Volume folders and
// files that can't be examined are skipped, and failed unlinks are not reported.
Status DiffResult::pruneTemporaryArtifacts(uint32_t ownerUID, std::optional<Date> now) {
    auto cache = SafeFS::openDirectory(artifactDirectory());
    // Before the first artifact is written there may be no cache folder; that is success with
    // nothing to prune, while any other error is passed on.
    if (!cache) return cache.error().code == ENOENT ? Status() : Status(cache.takeError());
    std::string userName = userFolderName(ownerUID);
    if (!SafeFS::lstat(userName, *cache)) return {};
    auto user = SafeFS::openChildDirectory(userName, *cache);
    if (!user) return user.takeError();
    Date current = now.value_or(Date::now());
    auto volumes = SafeFS::rawEntries(*user);
    if (!volumes) return volumes.takeError();

    struct Candidate {
        std::string path;
        Date modifiedAt;
        SafeFS::Directory folder;
        std::string name;
    };
    std::vector<Candidate> candidates;
    for (const auto& volume : *volumes) {
        auto folder = SafeFS::openChildDirectory(volume, *user);
        if (!folder) continue;
        auto names = SafeFS::rawEntries(*folder);
        if (!names) continue;
        for (const auto& name : *names) {
            if (!hasArtifactExtension(name)) continue;
            auto st = SafeFS::lstat(name, *folder);
            if (!st || !S_ISREG(st->st_mode)) continue;
            Date modified = modificationDate(*st);
            // Deleting while looping is fine here, because `names` was read in full beforehand.
            if (current.sinceReferenceDate - modified.sinceReferenceDate > artifactMaxAge) {
                ::unlinkat(folder->fd(), name.c_str(), 0);
            } else {
                candidates.push_back({fmt::format("{}/{}/{}/{}", artifactDirectory(), userName, volume, name),
                                      modified, folder.value(), name});
            }
        }
    }
    if (candidates.size() > static_cast<size_t>(retainedArtifactCount)) {
        // Oldest first, so the surplus is at the front: with five candidates and a limit of three,
        // the first two go. Equal dates keep the order in which they were listed.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) { return a.modifiedAt < b.modifiedAt; });
        size_t surplus = candidates.size() - static_cast<size_t>(retainedArtifactCount);
        // Each candidate carries its own folder, as the surplus may lie in different volumes.
        for (size_t i = 0; i < surplus; ++i) ::unlinkat(candidates[i].folder.fd(), candidates[i].name.c_str(), 0);
    }
    return {};
}

// Drops the volume's folder for every user without looking at the names in it, unlike the
// overloads below, which pick files by XID.
void DiffResult::removeTemporaryArtifacts(const std::string& volumeUUID) {
    std::string volume = toLower(volumeUUID);
    for (const auto& user : userFolders()) SafeFS::removeChild(volume, user);
}

void DiffResult::removeTemporaryArtifacts(const std::string& volumeUUID, uint64_t snapshotXID) {
    removeArtifacts({snapshotXID}, volumeUUID);
}

// The set drops repeated XIDs and makes the lookup for each file quick; an empty list removes
// nothing.
void DiffResult::removeTemporaryArtifacts(const std::string& volumeUUID, const std::vector<uint64_t>& snapshotXIDs) {
    removeArtifacts(std::set<uint64_t>(snapshotXIDs.begin(), snapshotXIDs.end()), volumeUUID);
}

}  // namespace tr
