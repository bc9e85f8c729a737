#include "app/core/volumes/VolumeSidebarModel.hpp"

#include "app/core/volumes/VolumeDetailModel.hpp"

#include <QCollator>

#include <algorithm>
#include <limits>
#include <map>
#include <cctype>
#include <string_view>
#include <unordered_map>

#include "app/core/common/FileNameCollator.hpp"
#include "shared/core/ByteCount.hpp"
#include "shared/volumes/SnapshotCapability.hpp"

namespace tr::app {

// Collators are costly to make; one per thread, reused on every redraw.
const QCollator& nameCollator() {
    thread_local QCollator c = [] {
        QCollator x;
        x.setCaseSensitivity(Qt::CaseInsensitive);
        return x;
    }();
    return c;
}

namespace {

// Collation keys of the names and ids seen lately: a redraw mostly sees the
// names of the last one, and making a key is most of the grouping's cost.
// Keys stay put while a grouping runs (nodes do not move); trimmed only
// between groupings.
using KeyCache = std::unordered_map<std::string, QCollatorSortKey>;

KeyCache& nameKeys() {
    thread_local KeyCache cache;
    return cache;
}

FileNameSortKeys& idKeys() {
    thread_local FileNameSortKeys keys;
    return keys;
}

void trimKeyCaches() {
    if (nameKeys().size() > 4096) nameKeys().clear();
    idKeys().trim();
}

const QCollatorSortKey& cachedKey(const QCollator& collator, KeyCache& cache, const std::string& text) {
    if (auto it = cache.find(text); it != cache.end()) return it->second;
    return cache.emplace(text, collator.sortKey(QString::fromStdString(text))).first->second;
}

const QCollatorSortKey& nameKey(const std::string& name) { return cachedKey(nameCollator(), nameKeys(), name); }

const QCollatorSortKey& idKey(const std::string& id) { return idKeys().key(id); }

int compareNames(const std::string& a, const std::string& b) {
    return nameCollator().compare(QString::fromStdString(a), QString::fromStdString(b));
}

bool groupHasNonBackup(const ContainerGroup& g) {
    return std::any_of(g.volumes.begin(), g.volumes.end(), [](const APFSVolume* v) { return !isBackupVolume(*v); });
}

}  // namespace

QString byteText(int64_t bytes) { return QString::fromStdString(byteCountText(bytes)); }

QString byteText(uint64_t bytes) {
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return byteText(static_cast<int64_t>(std::min(bytes, kMax)));
}

bool isBackupVolume(const APFSVolume& volume) { return volumes::isBackupRole(volume.role); }

QString ContainerGroup::label() const { return QString::fromStdString(deviceName.value_or(id)); }

QString ContainerGroup::addTooltip() const { return "Add btrfs Volume to " + label(); }

const std::string& containerKey(const APFSVolume& volume) {
    return volume.container.empty() ? volume.bsdName : volume.container;
}

bool volumeOrderLess(const APFSVolume& a, const APFSVolume& b) {
    const bool ab = isBackupVolume(a), bb = isBackupVolume(b);
    if (ab != bb) return !ab;
    return compareNames(a.name, b.name) < 0;
}

bool groupOrderLess(const ContainerGroup& g, const ContainerGroup& h) {
    const bool gn = groupHasNonBackup(g), hn = groupHasNonBackup(h);
    if (gn != hn) return gn;
    return fileNameCollator().compare(QString::fromStdString(g.id), QString::fromStdString(h.id)) < 0;
}

namespace {

// The grouping as indices into the list: each volume's and each group's
// facts are worked out once, the sorts compare precomputed keys, and the
// volumes are copied once, into their final place.
struct Order {
    struct Group {
        std::string id;
        size_t first = 0;  // the group's first volume in list order
        std::vector<size_t> members;
        bool hasNonBackup = false;
        bool canAddVolume = false;
        const QCollatorSortKey* key = nullptr;
    };
    std::vector<Group> groups;
};

Order orderOf(const std::vector<APFSVolume>& volumes) {
    trimKeyCaches();
    std::vector<char> backup(volumes.size());
    std::vector<const QCollatorSortKey*> keys;
    keys.reserve(volumes.size());
    Order order;
    std::unordered_map<std::string_view, size_t> byKey;  // views into `volumes`
    for (size_t i = 0; i < volumes.size(); ++i) {
        const auto& v = volumes[i];
        backup[i] = isBackupVolume(v);
        keys.push_back(&nameKey(v.name));
        const std::string& k = containerKey(v);
        auto it = byKey.find(k);
        const bool fresh = it == byKey.end();
        if (fresh) it = byKey.emplace(k, order.groups.size()).first;
        if (fresh)
            order.groups.push_back({k, i, {}, false, false, &idKey(k)});
        auto& g = order.groups[it->second];
        g.members.push_back(i);
        g.hasNonBackup = g.hasNonBackup || !backup[i];
        g.canAddVolume = g.canAddVolume || v.supportsSnapshots();
    }
    for (auto& g : order.groups)
        std::stable_sort(g.members.begin(), g.members.end(), [&](size_t a, size_t b) {
            if (backup[a] != backup[b]) return !backup[a];
            return keys[a]->compare(*keys[b]) < 0;
        });
    std::stable_sort(order.groups.begin(), order.groups.end(), [](const Order::Group& g, const Order::Group& h) {
        if (g.hasNonBackup != h.hasNonBackup) return g.hasNonBackup;
        return g.key->compare(*h.key) < 0;
    });
    return order;
}

}  // namespace

std::vector<ContainerGroup> containerGroups(const std::vector<APFSVolume>& volumes) {
    auto order = orderOf(volumes);
    std::vector<ContainerGroup> groups;
    groups.reserve(order.groups.size());
    for (auto& o : order.groups) {
        ContainerGroup g;
        g.id = std::move(o.id);
        g.deviceName = volumes[o.first].deviceName;
        g.totalBytes = volumes[o.first].totalBytes;
        g.totalLate = volumes[o.first].figuresLate;
        g.totalUnread = volumes[o.first].figuresUnread;
        g.canAddVolume = o.canAddVolume;
        g.volumes.reserve(o.members.size());
        for (size_t i : o.members) g.volumes.push_back(&volumes[i]);
        groups.push_back(std::move(g));
    }
    return groups;
}

std::vector<size_t> sidebarOrder(const std::vector<APFSVolume>& volumes) {
    std::vector<size_t> out;
    out.reserve(volumes.size());
    for (const auto& g : orderOf(volumes).groups) out.insert(out.end(), g.members.begin(), g.members.end());
    return out;
}

// As `trune list`'s USED: the quota figure where there is one, never a
// share of df's worked out from other volumes' figures.
QString usedText(const APFSVolume& volume) {
    // A late reading has no figures: a 0 would read as an empty volume.
    if (volume.figuresLate) return "Used: late";
    if (volume.figuresUnread) return "Used: unknown";
    return byteText(volumeUsedBytes(volume)) + " Used";
}

QString ContainerGroup::totalText() const {
    if (totalLate) return "Size: late";
    if (totalUnread) return "Size: unknown";
    return byteText(totalBytes);
}

VolumeMenu volumeMenu(const APFSVolume& volume) {
    VolumeMenu m;
    m.openEnabled = volume.mountPath.has_value();
    // No btrfs volume has a role: the one at "/" plays the data volume, and
    // the helper refuses to move it. It moves btrfs volumes only: any other
    // kind gets the sentence that it cannot hold snapshots.
    const bool cannotHold = volumes::cannotHoldSnapshots(volume).has_value();
    m.showChangeMount = volume.role != std::optional<std::string>("Data") &&
                        volume.mountPath != std::optional<std::string>("/") && !cannotHold;
    // Nothing to index where no snapshot can be; a kind not known yet is no refusal.
    m.showReindex = !isBackupVolume(volume) && !cannotHold;
    return m;
}

QString reindexTitle(const APFSVolume& volume) {
    return "Re-index all snapshots on '" + QString::fromStdString(volume.name) + "'?";
}

QString reindexMessage() {
    return "The volume's snapshot index is discarded and rebuilt from the oldest snapshot using the current exclusion "
           "rules. This covers every snapshot on the volume, including those of backup tools and other software, so it "
           "can take a while. Indexed checkmarks reappear as each snapshot finishes.";
}

}  // namespace tr::app
