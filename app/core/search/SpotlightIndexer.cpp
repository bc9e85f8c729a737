/*
 * Keeps a search index of deleted files, one domain per volume, in step with the volumes'
 * catalogs. A refresh runs three stages chained by callbacks: a one-time clearing of the whole
 * index, removal of fed domains whose volume is no longer mounted, and a feed of each mounted
 * volume in batches. The ids of fed volumes live in the preferences and tell the second stage what
 * to remove, while inFlight_ and lastRefresh_ hold back repeated feeds. Answers may come after the
 * indexer is destroyed, so the callbacks hold a QPointer and stop when it is null.
 */
#include "app/core/search/SpotlightIndexer.hpp"

#include <QDateTime>
#include <QString>

#include "app/core/settings/Preferences.hpp"
#include "app/core/snapshot-table/SnapshotRows.hpp"

namespace tr::app {

SpotlightIndexer::SpotlightIndexer(Services services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {}

void SpotlightIndexer::log(const std::string& line) const {
    if (services_.log) services_.log(line);
}

// Joins the two with exactly one slash: /mnt/data/ and /a/b give /mnt/data/a/b. The root, or an
// empty mount path, is handled apart, since adding a slash to "/" would give //a.
std::string SpotlightIndexer::fullPath(const std::string& mountPath, const std::string& entryPath) {
    std::string mount = mountPath;
    while (mount.size() > 1 && mount.back() == '/') mount.pop_back();
    std::string relative = entryPath;
    size_t slashes = 0;
    while (slashes < relative.size() && relative[slashes] == '/') ++slashes;
    relative.erase(0, slashes);
    if (mount == "/" || mount.empty()) return "/" + relative;
    return mount + "/" + relative;
}

DeletedFileItem SpotlightIndexer::item(const std::string& mountPath, const protocol::DeletedFileEntry& entry) {
    DeletedFileItem item;
    item.path = fullPath(mountPath, entry.path);
    // Trailing slashes go first, or a path such as docs/old/ would leave an empty title instead of
    // old. The size checks keep a path of just "/" from being emptied.
    std::string name = entry.path;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    if (auto slash = name.rfind('/'); slash != std::string::npos && name.size() > 1) name.erase(0, slash + 1);
    // Shown decoded; the path keeps the bytes.
    item.title = QString::fromUtf8(name.data(), qsizetype(name.size())).toStdString();
    item.description = "Deleted file in Tessarune history";
    if (entry.deletedAt) {
        // The factor turns seconds into milliseconds; date() is then the day in the local time
        // zone.
        const auto when = QDateTime::fromMSecsSinceEpoch(qint64(entry.deletedAt->unixTime() * 1000.0));
        item.description += ". Deleted " + snapshots::abbreviatedDate(when.date()).toStdString();
    }
    item.description += ". Open to browse and restore versions.";
    item.size = entry.size;
    return item;
}

std::set<std::string> SpotlightIndexer::fedVolumes() const {
    std::set<std::string> ids;
    auto v = services_.preferences.object(kSpotlightFedVolumesKey);
    if (!v || !v->is_array()) return ids;
    for (const auto& e : *v) {
        // One entry that is not a string discards the whole list. With an empty result no domain
        // counts as stale until volumes are fed again.
        if (!e.is_string()) return {};
        ids.insert(e.get<std::string>());
    }
    return ids;
}

void SpotlightIndexer::saveFedVolumes(const std::set<std::string>& ids) {
    // A set iterates in ascending order.
    services_.preferences.setStringArray(kSpotlightFedVolumesKey, {ids.begin(), ids.end()});
}

void SpotlightIndexer::refresh(const std::vector<volumes::APFSVolume>& all) {
    if (services_.installation && services_.installation->isGone()) return;
    // Volumes that cannot hold snapshots have no history to search.
    std::vector<volumes::APFSVolume> list;
    for (const auto& v : all)
        if (v.supportsSnapshots()) list.push_back(v);
    // Returning before the purge means that an empty list does not count as every volume being
    // gone, which would delete all fed domains.
    if (list.empty()) return;
    std::set<std::string> mounted;
    for (const auto& v : list)
        if (v.mountPath && !v.mountPath->empty()) mounted.insert(v.id);
    QPointer<SpotlightIndexer> self(this);
    purgeLegacyIndexIfNeeded([self, mounted, list] {
        if (!self) return;
        self->purgeStaleDomains(mounted, [self, list] {
            if (!self) return;
            for (const auto& v : list) self->refreshVolume(v);
        });
    });
}

// Runs the full clearing until it has succeeded once. The flag is set and the fed set emptied only
// on success, so a failure is tried again at the next refresh; either way the feed goes on.
void SpotlightIndexer::purgeLegacyIndexIfNeeded(std::function<void()> then) {
    if (services_.preferences.boolValue(kSpotlightLegacyPurgedKey)) return then();
    QPointer<SpotlightIndexer> self(this);
    services_.index.deleteAll([self, then](Status s) {
        if (!self) return;
        if (s) {
            self->services_.preferences.setBool(kSpotlightLegacyPurgedKey, true);
            self->saveFedVolumes({});
            self->log("cleared the search index of deleted files; volumes re-feed from here");
        } else {
            self->log("clearing the search index of deleted files failed: " + s.error().description);
        }
        then();
    });
}

void SpotlightIndexer::purgeStaleDomains(std::set<std::string> mountedIDs, std::function<void()> then) {
    std::vector<std::string> stale;
    for (const auto& id : fedVolumes())
        if (!mountedIDs.count(id)) stale.push_back(id);
    if (stale.empty()) return then();
    log("purging " + std::to_string(stale.size()) + " volume(s) from the search index of deleted files: no longer mounted");
    QPointer<SpotlightIndexer> self(this);
    services_.index.deleteDomains(stale, [self, stale, then](Status s) {
        if (!self) return;
        if (s) {
            // Read again, because the set may have changed while the deletion ran. On failure the
            // ids stay in it and the next refresh retries them.
            auto fed = self->fedVolumes();
            for (const auto& id : stale) fed.erase(id);
            self->saveFedVolumes(fed);
        } else {
            self->log("stale domain purge failed: " + s.error().description);
        }
        then();
    });
}

void SpotlightIndexer::refreshVolume(const volumes::APFSVolume& volume) {
    log("refresh requested for " + volume.name);
    if (!volume.mountPath || volume.mountPath->empty()) return;
    const auto now = services_.clock.now();
    auto last = lastRefresh_.find(volume.id);
    if (last != lastRefresh_.end() && now - last->second <= kDebounce) {
        log("refresh debounced for " + volume.name);
        return;
    }
    if (inFlight_.count(volume.id)) return;
    inFlight_.insert(volume.id);
    // Set at the start and not on success, so a failed feed also waits out kDebounce before it is
    // tried again. inFlight_ covers a feed that takes longer than that.
    lastRefresh_[volume.id] = now;
    indexDeletedFiles(volume, *volume.mountPath);
}

void SpotlightIndexer::indexDeletedFiles(const volumes::APFSVolume& volume, const std::string& mountPath) {
    log("fetching deleted-file catalog for " + volume.name);
    QPointer<SpotlightIndexer> self(this);
    services_.catalog(volume.id, kCatalogLimit, [self, volume, mountPath](auto result) {
        if (!self) return;
        if (!result) {
            self->log("deleted-file catalog failed for " + volume.name + ": " + result.error().description);
            self->inFlight_.erase(volume.id);
            return;
        }
        self->log("catalog for " + volume.name + ": " + std::to_string(result->size()) + " deleted files");
        // Recorded before anything is sent, so that a feed broken off halfway is still found and
        // purged once the volume is unmounted.
        auto fed = self->fedVolumes();
        fed.insert(volume.id);
        self->saveFedVolumes(fed);
        std::vector<DeletedFileItem> items;
        items.reserve(result->size());
        for (const auto& entry : *result) items.push_back(item(mountPath, entry));
        // Each feed replaces the domain's whole content.
        self->services_.index.deleteDomains({volume.id}, [self, volume, items = std::move(items)](Status s) mutable {
            if (!self) return;
            if (!s) self->log("domain purge failed: " + s.error().description);
            if (items.empty()) {
                self->inFlight_.erase(volume.id);
                return;
            }
            self->sendBatches(volume.id, volume.name, std::move(items), 0, 0);
        });
    });
}

// Sends one batch at a time and calls itself from the index's answer with the next start: for 250
// items and a batch size of 100, from runs 0, 100, 200, 250, and the last call ends the run. A
// failed batch is counted and not sent again. The volume leaves inFlight_ here only in that last
// call, so each answer must lead back to this method.
void SpotlightIndexer::sendBatches(std::string volumeID, std::string name, std::vector<DeletedFileItem> items,
                                   size_t from, int failed) {
    if (from >= items.size()) {
        log("indexed " + std::to_string(items.size()) + " deleted files into the search index for " + name +
            " (failed batches: " + std::to_string(failed) + ")");
        inFlight_.erase(volumeID);
        return;
    }
    const size_t to = std::min(items.size(), from + kBatchSize);
    std::vector<DeletedFileItem> batch(items.begin() + static_cast<std::ptrdiff_t>(from),
                                       items.begin() + static_cast<std::ptrdiff_t>(to));
    QPointer<SpotlightIndexer> self(this);
    services_.index.index(volumeID, std::move(batch),
                          [self, volumeID, name, items = std::move(items), to, failed](Status s) mutable {
                              if (!self) return;
                              if (!s) self->log("search index batch failed: " + s.error().description);
                              self->sendBatches(volumeID, name, std::move(items), to, failed + (s ? 0 : 1));
                          });
}

}  // namespace tr::app
