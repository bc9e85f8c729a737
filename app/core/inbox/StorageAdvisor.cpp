/*
 * Walks a list of volumes, asks the helper about the snapshots of one volume at a time and turns
 * the answers into inbox posts. The loop hands each list to a pass, whose state lives in a shared
 * object held by the callbacks. Each answer leads to the next query or the next volume, and the
 * end of the pass schedules the next one. The decision whether a volume deserves a post is a plain
 * function of the collected data, without calls or state.
 */
#include "app/core/inbox/StorageAdvisor.hpp"

#include <chrono>
#include <cstdio>
#include <string_view>

#include "app/core/controller/AppController.hpp"
#include "shared/client/HelperClient.hpp"
#include "shared/core/ByteCount.hpp"

namespace tr::app {

using protocol::SnapshotRecord;
using protocol::VolumeSnapshotUsage;
using volumes::APFSVolume;

ClientStorageAdvisorEndpoint::ClientStorageAdvisorEndpoint(QObject* context, client::HelperClient& client,
                                                           Offloader& offloader)
    : context_(context), client_(client), offloader_(offloader) {}

void ClientStorageAdvisorEndpoint::listSnapshots(const std::string& volumeUUID,
                                                 std::function<void(Result<std::vector<SnapshotRecord>>)> done) {
    // The work captures the client through this local reference and the UUID by value, so it needs
    // neither the endpoint object nor the caller's string when it runs. The client itself has to
    // outlive the call.
    auto& client = client_;
    offloader_.call<Result<std::vector<SnapshotRecord>>>(
        context_, [&client, volumeUUID] { return client.listSnapshots(volumeUUID, true, false); }, std::move(done));
}

void ClientStorageAdvisorEndpoint::snapshotUsageTotal(const std::string& volumeUUID,
                                                      std::function<void(Result<VolumeSnapshotUsage>)> done) {
    auto& client = client_;
    offloader_.call<Result<VolumeSnapshotUsage>>(
        context_, [&client, volumeUUID] { return client.snapshotUsageTotal(volumeUUID, false); }, std::move(done));
}

std::optional<InboxPost> storageAdvisory(const APFSVolume& volume, const std::vector<SnapshotRecord>& snapshots,
                                         int64_t snapshotBytes, Date passDate) {
    const std::string_view prefix = StorageAdvisor::kOwnPrefix;
    // A snapshot in both lists adds its bytes once. Each snapshot counts for
    // itself, not by name: foreign names write "/" as ":", so two snapshots
    // can share one, and an unflagged twin's bytes are no advice.
    size_t older = 0, protectedCount = 0;
    uint64_t flaggedBytes = 0;
    for (const auto& s : snapshots) {
        // The age must exceed 14 days: a snapshot exactly 1209600 seconds old at the pass date is
        // not yet older.
        const bool isOlder = std::string_view(s.name).starts_with(prefix) &&
                             passDate.sinceReferenceDate - s.createdAt.sinceReferenceDate > StorageAdvisor::kOlderAge;
        older += isOlder;
        protectedCount += s.isProtected;
        // A snapshot without a known size still counts in the text but adds no bytes here.
        if (isOlder || s.isProtected) flaggedBytes += s.reclaimSizeBytes.value_or(0);
    }

    // Needs a positive volume size; next() skips volumes below 1 byte before it gets here.
    const double share = double(snapshotBytes) / double(volume.totalBytes);
    // Either limit is enough. Snapshots holding 60 GB of a 1 TB disk are a share of 0.06 and give
    // no advice on their own, but they do once the older and protected ones among them reach
    // 5,000,000,000 bytes.
    if (!(share >= StorageAdvisor::kShareLimit || flaggedBytes > StorageAdvisor::kFlaggedBytesLimit))
        return std::nullopt;

    // Gives for example " (3 older than 2 weeks, 1 protected)". A snapshot that is both appears in
    // both counts, so the two may add up to more than the number of snapshots.
    std::vector<std::string> parts;
    if (older) parts.push_back(std::to_string(older) + " older than 2 weeks");
    if (protectedCount) parts.push_back(std::to_string(protectedCount) + " protected");
    std::string suffix;
    if (!parts.empty()) {
        suffix = " (" + parts[0];
        for (size_t i = 1; i < parts.size(); ++i) suffix += ", " + parts[i];
        suffix += ")";
    }
    char percent[64];
    // Rounded to whole percent, so a small share that got here through the flagged bytes can read
    // "0%".
    std::snprintf(percent, sizeof percent, "%.0f%%", share * 100);

    InboxPost notice;
    notice.title = "Snapshots holding storage";
    notice.message = "Snapshots on " + volume.name + " are holding " + byteCountText(snapshotBytes) + ", about " +
                     percent + " of the disk" + suffix +
                     ". Review them to reclaim space. Protected and older snapshots are never pruned automatically.";
    notice.category = NotificationCategory::storageAdvice;
    notice.importance = NotificationImportance::normal;
    notice.volumeUUID = volume.id;
    notice.volumeName = volume.name;
    notice.deepLink = "tessarune://volume?uuid=" + volume.id;
    // The volume id in the key keeps the advisories of different volumes apart. The cooldown of
    // 72000 seconds is 20 hours, shorter than the 24 hours between passes.
    notice.dedupeKey = "storageAdvice:" + volume.id;
    notice.cooldown = StorageAdvisor::kCooldown;
    return notice;
}

// Kept alive by the callbacks between helper calls. The index is that of the next volume to look
// at, and the single date measures snapshot ages on all volumes against the same moment.
struct StorageAdvisor::Pass {
    std::vector<APFSVolume> volumes;
    size_t index = 0;
    Date date;
    std::function<void()> done;
};

StorageAdvisor::StorageAdvisor(StorageAdvisorEndpoint& endpoint, NotificationInbox& inbox, runtime::Clock& clock,
                               QObject* parent)
    : QObject(parent), endpoint_(endpoint), inbox_(inbox), clock_(clock) {}

void StorageAdvisor::start(AppController& controller) {
    QPointer<AppController> weak(&controller);
    start(&controller, [weak] { return weak ? weak->volumes() : std::vector<APFSVolume>(); });
}

void StorageAdvisor::start(QObject* owner, std::function<std::vector<APFSVolume>()> volumes) {
    // The task is created once and not reset when the loop ends, so a finished advisor cannot be
    // started again.
    if (task_) return;
    owner_ = owner;
    volumes_ = std::move(volumes);
    task_ = Task::make();
    // Queued, so the first pass runs from the event loop and not inside start().
    QMetaObject::invokeMethod(this, [this] { loop(); }, Qt::QueuedConnection);
}

void StorageAdvisor::loop() {
    // Checked before the list is fetched, because the volume callback belongs to an owner that may
    // be gone after a pause.
    if (task_->isCancelled() || !owner_) return task_->finish();
    auto list = volumes_();
    auto again = [this] { loop(); };
    // Without volumes it asks again after a minute instead of losing a whole day.
    if (list.empty())
        return task_->pause(clock_, std::chrono::seconds(int64_t(kNoVolumeWait)), this, again);
    // The pause begins when the pass is through, so passes start a day plus the length of a pass
    // apart.
    runPass(std::move(list), [this, again] {
        task_->pause(clock_, std::chrono::seconds(int64_t(kPassInterval)), this, again);
    });
}

void StorageAdvisor::runPass(std::vector<APFSVolume> list, std::function<void()> done) {
    auto pass = std::make_shared<Pass>();
    pass->volumes = std::move(list);
    pass->date = Date::fromTimePoint(clock_.now());
    pass->done = std::move(done);
    next(std::move(pass));
}

void StorageAdvisor::next(std::shared_ptr<Pass> pass) {
    while (pass->index < pass->volumes.size()) {
        // The index moves on before any query, so a callback that calls next() again gets the
        // following volume.
        const auto& v = pass->volumes[pass->index++];
        if (volumes::isBackupRole(v.role) || !v.mountPath || v.mountPath->empty() || !v.supportsSnapshots()) continue;
        QPointer<StorageAdvisor> self(this);
        const APFSVolume volume = v;
        endpoint_.listSnapshots(volume.id, [self, pass, volume](Result<std::vector<SnapshotRecord>> listed) {
            if (!self) return;
            // A failed or empty listing ends the work on this volume only; the pass goes on.
            if (!listed || listed->empty() || volume.totalBytes < 1) return self->next(pass);
            self->endpoint_.snapshotUsageTotal(
                volume.id, [self, pass, volume, snapshots = std::move(listed).value()](
                               Result<VolumeSnapshotUsage> usage) {
                    if (!self) return;
                    // A failed query or a missing or zero total posts nothing, yet next() below
                    // must still run or the pass would stop here.
                    if (usage && usage->totalBytes && *usage->totalBytes >= 1)
                        if (auto notice = storageAdvisory(volume, snapshots, *usage->totalBytes, pass->date))
                            self->inbox_.post(*notice);
                    self->next(pass);
                });
        });
        // Leaves after starting one query, which keeps the helper calls in sequence; the callback
        // resumes the walk.
        return;
    }
    // Also reached when no volume qualifies, and then done runs before runPass returns. It does
    // not run if the advisor is destroyed during a query.
    if (pass->done) pass->done();
}

}  // namespace tr::app
