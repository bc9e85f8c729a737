/*
 * Arranges a flat list of volumes into container groups for the sidebar and words its texts and
 * menus. containerGroups() does the main work: it collects volumes by containerKey(), sorts inside
 * each group and then sorts the groups, with backup volumes and backup-only groups last.
 * sidebarOrder() flattens that result, so both follow the same order. The functions share no state
 * except the per-thread collators.
 */
#include "app/core/VolumeSidebarModel.hpp"

#include <QCollator>

#include <algorithm>
#include <limits>
#include <map>

#include "shared/core/ByteCount.hpp"

namespace tr::app {
namespace {

// Collators are costly to make; one per thread, reused on every redraw.
const QCollator& nameCollator() {
    thread_local QCollator c = [] {
        QCollator x;
        x.setCaseSensitivity(Qt::CaseInsensitive);
        return x;
    }();
    return c;
}

const QCollator& idCollator() {
    thread_local QCollator c = [] {
        QCollator x;
        // Digits compare by value here, so "disk9" comes before "disk10"; nameCollator() does not
        // set this mode.
        x.setNumericMode(true);
        x.setCaseSensitivity(Qt::CaseInsensitive);
        return x;
    }();
    return c;
}

int compareNames(const std::string& a, const std::string& b) {
    return nameCollator().compare(QString::fromStdString(a), QString::fromStdString(b));
}

bool groupHasNonBackup(const ContainerGroup& g) {
    return std::any_of(g.volumes.begin(), g.volumes.end(), [](const APFSVolume& v) { return !isBackupVolume(v); });
}

}  // namespace

QString byteText(int64_t bytes) { return QString::fromStdString(byteCountText(bytes)); }

QString byteText(uint64_t bytes) {
    // Larger values are clamped to the int64_t maximum, as a plain cast would turn them negative.
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return byteText(static_cast<int64_t>(std::min(bytes, kMax)));
}

bool isBackupVolume(const APFSVolume& volume) {
    // A volume without a role is not a backup volume, and the case of the role does not matter.
    return volume.role && QString::fromStdString(*volume.role).toLower() == "backup";
}

QString ContainerGroup::label() const { return QString::fromStdString(deviceName.value_or(id)); }

QString ContainerGroup::addTooltip() const { return "Add APFS Volume to " + label(); }

std::string containerKey(const APFSVolume& volume) {
    // A volume that names no container is grouped under its own bsdName.
    return volume.container.empty() ? volume.bsdName : volume.container;
}

bool volumeOrderLess(const APFSVolume& a, const APFSVolume& b) {
    const bool ab = isBackupVolume(a), bb = isBackupVolume(b);
    // When just one of the two is a backup volume, the other goes first; names decide only between
    // volumes of the same kind.
    if (ab != bb) return !ab;
    return compareNames(a.name, b.name) < 0;
}

bool groupOrderLess(const ContainerGroup& g, const ContainerGroup& h) {
    const bool gn = groupHasNonBackup(g), hn = groupHasNonBackup(h);
    if (gn != hn) return gn;
    return idCollator().compare(QString::fromStdString(g.id), QString::fromStdString(h.id)) < 0;
}

std::vector<ContainerGroup> containerGroups(const std::vector<APFSVolume>& volumes) {
    std::vector<ContainerGroup> groups;
    std::map<std::string, size_t> byKey;
    for (const auto& v : volumes) {
        const std::string k = containerKey(v);
        // The map holds an index and not a pointer, because push_back may move the groups. For a
        // new key, groups.size() is already the index the group is about to get.
        auto [it, fresh] = byKey.try_emplace(k, groups.size());
        if (fresh) {
            ContainerGroup g;
            g.id = k;
            // Device name and total size come from the first volume met in the container; later
            // volumes do not change them.
            g.deviceName = v.deviceName;
            g.totalBytes = v.totalBytes;
            groups.push_back(std::move(g));
        }
        auto& g = groups[it->second];
        g.volumes.push_back(v);
        // One volume that supports snapshots is enough for the whole group.
        g.canAddVolume = g.canAddVolume || v.supportsSnapshots();
    }
    // Sort keys once per redraw rather than per comparison.
    for (auto& g : groups) {
        std::vector<std::pair<QCollatorSortKey, size_t>> keys;
        keys.reserve(g.volumes.size());
        for (size_t i = 0; i < g.volumes.size(); ++i)
            keys.emplace_back(nameCollator().sortKey(QString::fromStdString(g.volumes[i].name)), i);
        std::vector<size_t> order(g.volumes.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        // The same rule as volumeOrderLess(), on prepared sort keys, so a change to one must be
        // made in the other. Indices are sorted instead of volumes, because keys[i] belongs to
        // volumes[i] and must keep matching it until the sort ends.
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            const bool ab = isBackupVolume(g.volumes[a]), bb = isBackupVolume(g.volumes[b]);
            if (ab != bb) return !ab;
            return keys[a].first.compare(keys[b].first) < 0;
        });
        std::vector<APFSVolume> sorted;
        sorted.reserve(order.size());
        for (size_t i : order) sorted.push_back(std::move(g.volumes[i]));
        g.volumes = std::move(sorted);
    }
    std::stable_sort(groups.begin(), groups.end(), groupOrderLess);
    return groups;
}

std::vector<APFSVolume> sidebarOrder(const std::vector<APFSVolume>& volumes) {
    std::vector<APFSVolume> out;
    out.reserve(volumes.size());
    // The groups are a temporary that lives until the loop ends, so their volumes can be moved
    // out.
    for (auto& g : containerGroups(volumes))
        for (auto& v : g.volumes) out.push_back(std::move(v));
    return out;
}

// The volume's own usage is preferred; usedBytes stands in when it is not known.
QString usedText(const APFSVolume& volume) { return byteText(volume.ownUsedBytes.value_or(volume.usedBytes)) + " Used"; }

VolumeMenu volumeMenu(const APFSVolume& volume) {
    VolumeMenu m;
    // An unmounted volume cannot be opened, yet its mount point can still be changed unless its
    // role is "Data".
    m.openEnabled = volume.mountPath.has_value();
    // No btrfs volume has a role: the one at "/" plays the data volume, and
    // the helper refuses to move it.
    m.showChangeMount = volume.role != std::optional<std::string>("Data") && volume.mountPath != std::optional<std::string>("/");
    m.showReindex = !isBackupVolume(volume);
    return m;
}

QString reindexTitle(const APFSVolume& volume) {
    return "Re-index all snapshots on '" + QString::fromStdString(volume.name) + "'?";
}

QString reindexMessage() {
    return "The volume's snapshot index is discarded and rebuilt from the oldest snapshot using the current exclusion "
           "rules. This covers every snapshot on the volume, including Time Machine and other external ones, so it "
           "can take a while. Indexed checkmarks reappear as each snapshot finishes.";
}

}  // namespace tr::app
