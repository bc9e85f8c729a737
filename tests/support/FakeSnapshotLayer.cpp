/*
 * Keeps volumes, snapshots and mount points in memory and answers the scheduler's snapshot calls
 * from them. Tests set the scene with addVolume, plant and setMounted or by changing a volume's
 * fields, and the overridden methods then read and alter that state under one mutex. Creation and
 * deletion release the lock before they call out to hooks. Space freed by a deletion shows at once
 * or waits for settleDeletions, depending on the volume.
 */
#include "tests/support/FakeSnapshotLayer.hpp"

#include <algorithm>

#include "shared/core/Uuid.hpp"

namespace tr::testing {

// The pointer stays good while other volumes are added, since map entries do not move.
FakeSnapshotLayer::Volume* FakeSnapshotLayer::find(const std::string& uuid) {
    auto it = volumes_.find(toLower(uuid));
    return it == volumes_.end() ? nullptr : &it->second;
}

FakeSnapshotLayer::Volume& FakeSnapshotLayer::addVolume(const std::string& uuid, const std::string& name,
                                                        const std::string& mountPoint) {
    std::lock_guard guard(lock_);
    // Adding a known UUID again replaces its info but keeps its snapshots and failure settings.
    // The info holds the UUID as it was spelled by the caller; just the key is lower-cased.
    auto& v = volumes_[toLower(uuid)];
    v.info.uuid = uuid;
    v.info.name = name;
    v.info.bsdName = "loop9s256";
    v.info.mountPoint = mountPoint;
    return v;
}

FakeSnapshotLayer::Volume& FakeSnapshotLayer::volume(const std::string& uuid) {
    std::lock_guard guard(lock_);
    // The volume must have been added before, as a missing one is not checked for here; the same
    // holds for plant and names.
    return *find(uuid);
}

uint64_t FakeSnapshotLayer::plant(const std::string& uuid, const std::string& name, Date createdAt, int64_t heldBytes) {
    std::lock_guard guard(lock_);
    protocol::SnapshotRecord r;
    r.name = name;
    // One counter serves all volumes, so a later snapshot has a higher XID even across volumes.
    r.xid = nextXID_++;
    r.createdAt = createdAt;
    // Neither a duplicate name nor onChange is considered here, so a test can arrange snapshots
    // without setting off the hook.
    find(uuid)->snapshots.push_back({r, heldBytes});
    return r.xid;
}

std::vector<std::string> FakeSnapshotLayer::names(const std::string& uuid) {
    std::lock_guard guard(lock_);
    std::vector<std::string> out;
    for (const auto& s : find(uuid)->snapshots) out.push_back(s.record.name);
    return out;
}

void FakeSnapshotLayer::setMounted(const std::string& path, bool mounted) {
    std::lock_guard guard(lock_);
    if (mounted) mounted_.insert(path);
    else mounted_.erase(path);
}

Result<apfs::VolumeInfo> FakeSnapshotLayer::volumeInfo(const std::string& uuid) {
    std::lock_guard guard(lock_);
    auto* v = find(uuid);
    if (!v) return TessaruneError::make(TessaruneErrorCode::volumeNotFound, "Volume not found");
    return v->info;
}

Result<std::vector<protocol::SnapshotRecord>> FakeSnapshotLayer::listSnapshots(const apfs::VolumeInfo& volume) {
    // Runs before this call takes the lock and looks up the volume, so what the hook changes shows
    // up in this very listing. It also runs when the listing then fails.
    if (onList) onList(volume);
    std::lock_guard guard(lock_);
    auto* v = find(volume.uuid);
    if (!v) return TessaruneError::make(TessaruneErrorCode::volumeNotFound, "Volume not found");
    if (v->listFails) return TessaruneError::make(TessaruneErrorCode::internalError, "listing failed");
    std::vector<protocol::SnapshotRecord> out;
    for (const auto& s : v->snapshots) out.push_back(s.record);
    // Ascending XID is the order of creation, whatever dates the snapshots were planted with.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.xid < b.xid; });
    return out;
}

Result<std::string> FakeSnapshotLayer::createSnapshot(const apfs::VolumeInfo& volume, SnapshotNameInfo::Kind kind,
                                                      Date stamp, const apfs::CreationRegistrar& registrar) {
    std::string name;
    protocol::SnapshotRecord created;
    {
        std::lock_guard guard(lock_);
        auto* v = find(volume.uuid);
        if (!v) return TessaruneError::make(TessaruneErrorCode::volumeNotFound, "Volume not found");
        if (v->createError) return TessaruneError::make(TessaruneErrorCode::internalError, *v->createError);
        name = SnapshotNameInfo::compose(kind, "", stamp);
        // A name already present on the volume is refused before an XID is used up.
        for (const auto& s : v->snapshots)
            if (s.record.name == name) return TessaruneError::make(TessaruneErrorCode::internalError, "File exists");
        protocol::SnapshotRecord r;
        r.name = name;
        r.xid = nextXID_++;
        // The date comes from the fake clock and the name from `stamp`, so the two can differ.
        r.createdAt = Date::fromTimePoint(clock_.now());
        v->snapshots.push_back({r, 0});
        created = r;
    }
    // Both callbacks run after the lock's scope has closed, with the hook ahead of the registrar.
    // The registrar gets a copy, so it holds good even if the hook deletes the snapshot.
    if (onChange) onChange(volume.uuid);
    if (registrar) registrar(created);
    return name;
}

Status FakeSnapshotLayer::deleteSnapshot(const apfs::VolumeInfo& volume, const std::string& name) {
    {
        std::lock_guard guard(lock_);
        auto* v = find(volume.uuid);
        if (!v) return TessaruneError::make(TessaruneErrorCode::volumeNotFound, "Volume not found");
        // A planned failure comes before the search, so it is reported even for a name that does
        // not exist, and nothing changes.
        if (auto e = v->deleteErrors.find(name); e != v->deleteErrors.end())
            return TessaruneError::make(TessaruneErrorCode::internalError, e->second);
        auto it = std::find_if(v->snapshots.begin(), v->snapshots.end(),
                               [&](const Snapshot& s) { return s.record.name == name; });
        if (it == v->snapshots.end())
            return TessaruneError::make(TessaruneErrorCode::snapshotNotFound, "Snapshot not found");
        // With 50 bytes free and 5 held, the volume shows 55 at once, or stays at 50 with 5
        // unsettled. The size must be read before the erase invalidates the iterator.
        if (v->freedShowsOnlyAfterSettle) v->unsettledBytes += it->heldBytes;
        else v->freeBytes += it->heldBytes;
        v->snapshots.erase(it);
        ++deletions;
    }
    if (onChange) onChange(volume.uuid);
    return {};
}

std::optional<scheduler::SpaceMeasure> FakeSnapshotLayer::measure(const std::string& mountPoint) {
    std::lock_guard guard(lock_);
    for (auto& [key, v] : volumes_)
        if (v.info.mountPoint == mountPoint) return scheduler::SpaceMeasure{v.totalBytes, v.freeBytes};
    return std::nullopt;
}

void FakeSnapshotLayer::settleDeletions(const std::string& mountPoint, runtime::Duration) {
    std::lock_guard guard(lock_);
    // Counts calls, including those for an unknown mount point. The time limit is ignored, as
    // settling takes no time here.
    ++settles;
    for (auto& [key, v] : volumes_)
        if (v.info.mountPoint == mountPoint) {
            v.freeBytes += v.unsettledBytes;
            v.unsettledBytes = 0;
        }
}

std::set<std::string> FakeSnapshotLayer::mountPointsIn(const std::vector<std::string>& folders) {
    std::lock_guard guard(lock_);
    // Mounts at any depth below a folder are found, but not the folder itself: /mnt/a yields
    // /mnt/a/x and not /mnt/a or /mnt/ab. Overlapping folders give a path once.
    std::set<std::string> out;
    for (const auto& path : mounted_)
        for (const auto& folder : folders)
            if (path.rfind(folder + "/", 0) == 0)
                out.insert(path);
    return out;
}

bool FakeSnapshotLayer::isMountPoint(const std::string& path) {
    std::lock_guard guard(lock_);
    return mounted_.count(path) > 0;
}

}  // namespace tr::testing
