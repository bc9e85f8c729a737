#include "shared/mounts/SnapshotMountRecord.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "shared/core/Paths.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/safefs/SafeFS.hpp"

namespace tr::SnapshotMountRecord {
namespace {

using nlohmann::json;

constexpr const char* kFileName = "snapshot-mounts.json";
// Far above any number of mounts a machine keeps; a larger file is no record of ours.
constexpr off_t kMaximumFileBytes = 16 * 1024 * 1024;

const MountEntry* lastAt(const std::string& path, const std::vector<MountEntry>& table) {
    const MountEntry* found = nullptr;
    for (const auto& e : table)
        if (e.mountPoint == path) found = &e;
    return found;
}

std::optional<Entry> entryOf(const json& j) {
    if (!j.is_object()) return std::nullopt;
    try {
        Entry e;
        e.path = j.at("path").get<std::string>();
        e.mountID = j.at("mountID").get<uint64_t>();
        e.major = j.at("major").get<unsigned>();
        e.minor = j.at("minor").get<unsigned>();
        e.subvolumeID = j.at("subvolumeID").get<uint64_t>();
        if (auto u = j.find("uniqueMountID"); u != j.end() && !u->is_null()) e.uniqueMountID = u->get<uint64_t>();
        if (e.path.empty() || e.path.front() != '/') return std::nullopt;
        return e;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

json jsonOf(const Entry& e) {
    json j = {{"path", e.path}, {"mountID", e.mountID}, {"major", e.major}, {"minor", e.minor},
              {"subvolumeID", e.subvolumeID}};
    if (e.uniqueMountID) j["uniqueMountID"] = *e.uniqueMountID;
    return j;
}

Error unusable(const std::string& recordFile, const std::string& why) {
    return Error{"com.brambleoak.Tessarune.Error", 1,
                 "The record of the helper's snapshot mounts " + recordFile + " " + why +
                     ": which mounts the helper made cannot be told from other programs' mounts."};
}

// Nothing when there is no file; an error when it is there but no record of the helper's.
Result<std::optional<std::string>> readText(const std::string& recordFile) {
    UniqueFd fd(::open(recordFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) return std::optional<std::string>();
        return unusable(recordFile, std::string("cannot be opened (") + std::strerror(errno) + ")");
    }
    struct stat st {};
    // Root unmounts what it names: a file anyone else could have written is none of the helper's.
    if (::fstat(fd.get(), &st) != 0) return unusable(recordFile, std::string("cannot be read (") + std::strerror(errno) + ")");
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0)
        return unusable(recordFile, "is not a file that only root may write");
    if (st.st_size > kMaximumFileBytes) return unusable(recordFile, "is too large to be one");
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unusable(recordFile, std::string("cannot be read (") + std::strerror(errno) + ")");
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > static_cast<size_t>(kMaximumFileBytes)) return unusable(recordFile, "is too large to be one");
    }
    return std::optional<std::string>(std::move(text));
}

std::vector<Entry> entriesOf(const json& list) {
    std::vector<Entry> out;
    for (const auto& item : list)
        if (auto e = entryOf(item)) out.push_back(std::move(*e));
    return out;
}

// Nothing when there is no file; an error when there is one but it is no usable record.
Result<std::optional<Record>> readRecord(const std::string& recordFile) {
    auto text = readText(recordFile);
    if (!text) return text.error();
    if (!*text) return std::optional<Record>();
    auto parsed = json::parse(**text, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("mounts") || !parsed["mounts"].is_array() ||
        (parsed.contains("unknown") && !parsed["unknown"].is_array()))
        return unusable(recordFile, "is not a record of mounts (cut short or overwritten)");
    Record record{entriesOf(parsed["mounts"]), {}};
    if (parsed.contains("unknown")) record.unknown = entriesOf(parsed["unknown"]);
    return std::optional<Record>(std::move(record));
}

Status write(const Record& record, const std::string& recordFile) {
    const auto slash = recordFile.rfind('/');
    const std::string folder = slash == 0 ? "/" : recordFile.substr(0, slash);
    auto dir = SafeFS::openCreatingIntermediates(folder, 0755, [](const SafeFS::Directory&) { return Status{}; });
    if (!dir) return dir.error();
    auto listOf = [](const std::vector<Entry>& entries) {
        json list = json::array();
        for (const auto& e : entries) list.push_back(jsonOf(e));
        return list;
    };
    json whole{{"mounts", listOf(record.made)}};
    // Only while there is any: the file stays as readers before it knew them.
    if (!record.unknown.empty()) whole["unknown"] = listOf(record.unknown);
    const std::string text = whole.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
    return SafeFS::writeFileWithoutFolderSync(text, recordFile.substr(slash + 1), *dir, 0644, 0, 0);
}

// Serializes the helper's changes and writes of the file.
std::mutex& writeLock() {
    static std::mutex lock;
    return lock;
}

// The entries the process holds, per record file: the helper's account of
// what it made, which a file cut short or removed behind its back never
// changes.
struct Held {
    bool known = false;
    Record record;
};
std::map<std::string, Held>& heldRecords() {
    static std::map<std::string, Held> records;
    return records;
}

std::string& mountTableForTesting() {
    static std::string file;
    return file;
}

// The entries held, live ones only, `change` applied, then the file
// written whole when it does not hold exactly them. A table that could
// not be read is no proof that a mount has gone: the entries stay. Called
// under the write lock.
Status rewriteLocked(const std::string& recordFile, const std::function<void(Record&)>& change) {
    auto& held = heldRecords()[recordFile];
    const auto onFile = readRecord(recordFile);
    if (!held.known) {
        // Unknown is not "none": nothing is written over it.
        if (!onFile) return onFile.error();
        held.record = onFile->value_or(Record{});
        held.known = true;
    }
    const auto table = MountTable::readIfReadable(
        mountTableForTesting().empty() ? paths::mountInfo() : mountTableForTesting());
    if (table) {
        auto gone = [&](const Entry& e) { return !isLive(e, *table); };
        std::erase_if(held.record.made, gone);
        std::erase_if(held.record.unknown, gone);
    }
    change(held.record);
    if (onFile && *onFile && **onFile == held.record) return {};
    return write(held.record, recordFile);
}

Status rewrite(const std::string& recordFile, const std::function<void(Record&)>& change) {
    std::lock_guard guard(writeLock());
    return rewriteLocked(recordFile, change);
}

}  // namespace

std::string file() { return paths::runDirectory() + "/" + kFileName; }

Result<std::vector<Entry>> read(const std::string& recordFile) {
    auto record = readRecord(recordFile);
    if (!record) return record.error();
    return record->value_or(Record{}).made;
}

std::optional<Entry> describe(const std::string& path, const std::vector<MountEntry>& table) {
    const MountEntry* mount = lastAt(path, table);
    if (!mount || mount->fsType != "btrfs" || !mount->isReadOnly()) return std::nullopt;
    auto subvolume = mount->btrfsSubvolumeID();
    if (!subvolume) return std::nullopt;
    return Entry{path, mount->mountID, mount->major, mount->minor, *subvolume, MountTable::uniqueMountIDAt(path)};
}

bool isLive(const Entry& entry, const std::vector<MountEntry>& table) {
    const MountEntry* mount = lastAt(entry.path, table);
    if (!mount || mount->fsType != "btrfs" || !mount->isReadOnly() || mount->mountID != entry.mountID ||
        mount->major != entry.major || mount->minor != entry.minor || mount->btrfsSubvolumeID() != entry.subvolumeID)
        return false;
    // mountinfo's id comes back at once for the next mount: the same
    // snapshot mounted again there by another program would pass the rest.
    if (entry.uniqueMountID) return MountTable::uniqueMountIDAt(entry.path) == entry.uniqueMountID;
    return true;
}

Result<LivePaths> live(const std::vector<MountEntry>& table, const std::string& recordFile) {
    auto record = readRecord(recordFile);
    if (!record) return record.error();
    auto paths = [&](const std::vector<Entry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries)
            if (isLive(e, table)) out.push_back(e.path);
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    };
    const Record whole = record->value_or(Record{});
    return LivePaths{paths(whole.made), paths(whole.unknown)};
}

Result<std::vector<std::string>> liveMounts(const std::vector<MountEntry>& table, const std::string& recordFile) {
    auto paths = live(table, recordFile);
    if (!paths) return paths.error();
    return std::move(paths->made);
}

std::string unknownMakerSentence(const std::string& path) {
    return "Tessarune cannot tell whether its helper made the snapshot mount at " + path +
           " or another program did: the helper's record of its mounts was cut short or missing when it started. "
           "It stays mounted; only an administrator can unmount it.";
}

Status noteMounted(const std::string& path, const std::string& recordFile) {
    auto made = describe(path, MountTable::read());
    if (!made) return Error{"com.brambleoak.Tessarune.Error", 1, "Nothing read-only of btrfs is mounted at " + path + "."};
    return rewrite(recordFile, [&](Record& record) {
        // Asked again for a mount it holds (a mount request of a snapshot
        // already there): the file stays as it is.
        if (std::find(record.made.begin(), record.made.end(), *made) != record.made.end()) return;
        auto atPath = [&](const Entry& e) { return e.path == path; };
        std::erase_if(record.made, atPath);
        std::erase_if(record.unknown, atPath);
        record.made.push_back(*made);
    });
}

Status noteUnmounted(const std::string& path, const std::string& recordFile) {
    return rewrite(recordFile, [&](Record& record) {
        auto atPath = [&](const Entry& e) { return e.path == path; };
        std::erase_if(record.made, atPath);
        std::erase_if(record.unknown, atPath);
    });
}

Status forgetEnded(const std::string& recordFile) {
    bool nothingLeft = false;
    if (auto kept = rewrite(recordFile, [&](Record& record) { nothingLeft = record.made.empty() && record.unknown.empty(); }); !kept)
        return kept;
    if (nothingLeft && ::unlink(recordFile.c_str()) != 0 && errno != ENOENT)
        return Error{"com.brambleoak.Tessarune.Error", 1,
                     "Could not remove " + recordFile + ": " + std::strerror(errno) + "."};
    return {};
}

void setMountTableForTesting(std::string mountInfoFile) { mountTableForTesting() = std::move(mountInfoFile); }

Result<Settled> settle(const std::function<Found()>& found, const std::string& recordFile) {
    std::lock_guard guard(writeLock());
    auto& held = heldRecords()[recordFile];
    held = Held{true, {}};
    Settled settled;
    const auto onFile = readRecord(recordFile);
    if (onFile && *onFile) {
        held.record = **onFile;
    } else {
        // No record to read: which mounts are the helper's is unknown, not
        // "none". What shows the store's snapshots is its own; what merely
        // has its form stays unknown. Nothing of it is dropped or taken in.
        if (!onFile) settled.unreadable = onFile.error().description;
        settled.missing = onFile.ok();
        const auto table = MountTable::read();
        const Found now = found();
        for (const auto& path : now.made)
            if (auto e = describe(path, table)) held.record.made.push_back(*e);
        for (const auto& path : now.unknown)
            if (auto e = describe(path, table)) {
                held.record.unknown.push_back(*e);
                settled.unknown.push_back(path);
            }
    }
    if (auto written = rewriteLocked(recordFile, [](Record&) {}); !written) return written.error();
    return settled;
}

Status writeHeld(const std::string& recordFile) {
    std::lock_guard guard(writeLock());
    if (!heldRecords()[recordFile].known) return {};
    return rewriteLocked(recordFile, [](Record&) {});
}

Record held(const std::string& recordFile) {
    {
        std::lock_guard guard(writeLock());
        if (const auto& h = heldRecords()[recordFile]; h.known) return h.record;
    }
    auto record = readRecord(recordFile);
    return record && *record ? **record : Record{};
}

}  // namespace tr::SnapshotMountRecord
