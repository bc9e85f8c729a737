// What the inspector shows of a snapshot item: read as the user, by
// descriptors from the mount root, on a worker (owner and group lookups may
// wait on a network directory).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QObject>
#include <QString>

#include "app/core/helper/HelperCalls.hpp"

namespace tr::app {

struct FileAttributes {
    std::optional<int64_t> sizeBytes;  // regular files only
    std::string permissions;           // "-rwxr-xr-x"
    std::string octal;                 // "%04o" of mode & 07777
    std::string owner;                 // the name, else the number
    std::string group;
    int64_t modified = 0;              // whole seconds since 1970
    int64_t changed = 0;
    int64_t accessed = 0;
    bool operator==(const FileAttributes&) const = default;
};

enum class PreviewAccess { allowed, denied, unsupported, unavailable };

struct ItemInspection {
    std::optional<FileAttributes> attributes;
    PreviewAccess access = PreviewAccess::unavailable;
};

// The type letter and three triplets of a mode; set-ID and sticky bits show
// only in the octal text.
std::string permissionString(uint32_t mode);
std::string groupName(uint32_t gid);

// The row's item below the mount root, not followed: a link is described
// itself. A refused row path or a failed read gives no attributes and
// `unavailable`.
ItemInspection inspectSnapshotItem(const std::string& mountRoot, const std::string& rowPath);
// The inspector's text when there are none.
QString attributesUnavailableText();

void inspectLater(Offloader& offloader, QObject* context, std::string mountRoot, std::string rowPath,
                  std::function<void(ItemInspection)> done);

}  // namespace tr::app
