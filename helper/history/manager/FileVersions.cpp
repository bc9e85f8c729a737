// A file's versions: runs of equal states of the path, followed across
// renames, each with the indexed snapshots that still hold it.
#include <sys/stat.h>

#include <algorithm>

#include "helper/history/manager/SnapshotHistoryManager.hpp"
#include "shared/diff/DiffResult.hpp"

namespace tr::history {

namespace {

using protocol::FileVersion;
using protocol::FileVersionsPayload;
using Stored = SnapshotHistoryStore::StoredSnapshot;

// Equal in everything a user can tell apart; a new parent folder alone
// (the folder was replaced around the file) is the same version.
bool sameVersion(const SnapshotIndex::Entry& a, const SnapshotIndex::Entry& b) {
    return a.type == b.type && a.path == b.path && a.inode == b.inode && a.size == b.size &&
           a.mtimeNS == b.mtimeNS && a.metaBits == b.metaBits && a.generation == b.generation;
}

FileVersion closedVersion(const SnapshotIndex::Entry& entry, uint64_t fromXID, std::optional<uint64_t> toXID,
                          const std::vector<Stored>& ready) {
    FileVersion v;
    v.path = entry.path;
    v.type = entryType(entry.type);
    v.size = entry.size;
    v.mtimeNS = entry.mtimeNS;
    v.metaBits = entry.metaBits;
    v.generation = entry.generation;
    v.fromXID = fromXID;
    v.toXID = toXID;
    const Stored* first = nullptr;
    const Stored* last = nullptr;
    for (const auto& s : ready) {
        if (s.xid < fromXID || (toXID && s.xid >= *toXID)) continue;
        if (!first) first = &s;
        last = &s;
        ++v.snapshotCount;
    }
    if (first) {
        v.firstSeenAt = first->createdAt;
        v.lastSeenAt = last->createdAt;
        v.servingSnapshotXID = last->xid;
        v.servingSnapshotName = last->name;
    }
    return v;
}

}  // namespace

Result<FileVersionsPayload> SnapshotHistoryManager::fileVersions(const apfs::VolumeInfo& volume,
                                                                 const std::string& path,
                                                                 std::optional<bool> currentExists) {
    FileVersionsPayload payload;
    // lstat: a dangling link is something at the path all the same.
    struct stat status {};
    payload.currentExists =
        currentExists ? *currentExists : ::lstat((volume.mountPoint + path).c_str(), &status) == 0;

    std::optional<SnapshotHistoryStore::FileVersions> records;
    std::vector<Stored> ready;
    // One read: the snapshots that date the records are of the same moment,
    // and a user's call waits for one reader, not two.
    auto read = captureFailure([&] {
        store().withConsistentRead({}, [&](sqlite3* connection) {
            records = store().fileVersionRecords(connection, volume.uuid, path);
            if (records && !records->states.empty()) ready = store().readySnapshots(volume.uuid, connection);
        });
    });
    if (!read.ok()) return read.error();
    if (!records) {
        payload.status = FileVersionsPayload::Status::noHistory;
        return payload;
    }
    if (records->states.empty()) {
        auto rules = exclusionRules(volume.mountPoint);
        payload.status = rules && isPathExcluded(path, *rules) ? FileVersionsPayload::Status::notIndexed
                                                               : FileVersionsPayload::Status::ok;
        return payload;
    }

    std::optional<std::pair<uint64_t, SnapshotIndex::Entry>> open;
    auto close = [&](std::optional<uint64_t> end) {
        if (!open) return;
        payload.versions.push_back(closedVersion(open->second, open->first, end, ready));
        open.reset();
    };
    for (const auto& state : records->states) {
        if (!state.entry) {
            close(state.xid);
            continue;
        }
        if (open && sameVersion(open->second, *state.entry)) continue;
        close(state.xid);
        open.emplace(state.xid, *state.entry);
    }
    close(std::nullopt);
    std::reverse(payload.versions.begin(), payload.versions.end());
    payload.status = FileVersionsPayload::Status::ok;
    return payload;
}

}  // namespace tr::history
