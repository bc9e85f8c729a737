// The sidebar's grouping and orders, its row texts and the actions a
// volume offers. Pure functions of the controller's volume list, computed on
// every redraw.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/volumes/APFSVolume.hpp"

class QCollator;

namespace tr::app {

// The case-insensitive collator every volume list sorts names with (one per thread).
const QCollator& nameCollator();

using volumes::APFSVolume;

// Byte counts in every volume view: decimal, one unit ("1.5 GB").
QString byteText(int64_t bytes);
QString byteText(uint64_t bytes);

bool isBackupVolume(const APFSVolume& volume);

struct ContainerGroup {
    std::string id;  // the container's device name
    std::optional<std::string> deviceName;
    int64_t totalBytes = 0;
    bool totalLate = false;    // the reading of totalBytes did not answer in time
    bool totalUnread = false;  // or failed
    // In volume order; they point into the list the groups were made from
    // and are valid while it lives (one redraw).
    std::vector<const APFSVolume*> volumes;
    // The "+" button: only a container that can hold snapshots takes new volumes.
    bool canAddVolume = false;

    QString label() const;  // device name, else the id
    QString totalText() const;  // "500 GB", or that it is late or unknown
    QString addTooltip() const;
};

// The container the inventory reports; the device itself when it reports none.
const std::string& containerKey(const APFSVolume& volume);
std::vector<ContainerGroup> containerGroups(const std::vector<APFSVolume>& volumes);
// Non-backup first, then by name (localized, case-insensitive).
bool volumeOrderLess(const APFSVolume& a, const APFSVolume& b);
// Groups with a non-backup volume first, then by id with numbers by value
// (loop2 before loop10).
bool groupOrderLess(const ContainerGroup& g, const ContainerGroup& h);
// The sidebar's order flat, as indices into the list: the menu-bar panel's order.
std::vector<size_t> sidebarOrder(const std::vector<APFSVolume>& volumes);

QString usedText(const APFSVolume& volume);  // "1.5 GB Used", or that it is late or unknown

struct AddVolumeTarget {
    std::string id;
    QString label;
};

struct VolumeMenu {
    bool openEnabled = false;       // "Open in File Manager"
    bool showChangeMount = false;   // "Change Mount Point…"
    bool showReindex = false;       // separator, "Re-index Snapshots"
};
VolumeMenu volumeMenu(const APFSVolume& volume);

QString reindexTitle(const APFSVolume& volume);
QString reindexMessage();

}  // namespace tr::app
