// The index of deleted files that the desktop's search reads: one domain
// per volume, each fed whole again on every refresh. Calls complete on the
// GUI thread; none throws, failures come back as a Status.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "shared/core/Result.hpp"

namespace tr::app {

struct DeletedFileItem {
    std::string path;  // the absolute path, bytes as on disk
    std::string title;  // the name as shown: always UTF-8
    std::string description;
    int64_t size = 0;
    bool operator==(const DeletedFileItem&) const = default;
};

struct DeletedFileMatch {
    // "<domain number>:<row number>": numbers only, so always a valid D-Bus
    // string, whatever bytes the path holds.
    std::string id;
    std::string volumeID;
    DeletedFileItem item;
    bool operator==(const DeletedFileMatch&) const = default;
};

class DeletedFilesIndex {
public:
    using Done = std::function<void(Status)>;
    using Matches = std::function<void(Result<std::vector<DeletedFileMatch>>)>;
    virtual ~DeletedFilesIndex() = default;

    virtual void deleteAll(Done done) = 0;
    virtual void deleteDomains(std::vector<std::string> volumeIDs, Done done) = 0;
    // Adds to the volume's domain, creating it when missing.
    virtual void index(std::string volumeID, std::vector<DeletedFileItem> items, Done done) = 0;
    // Entries whose title holds every term, as plain text. No terms, no entries.
    virtual void search(std::vector<std::string> terms, int limit, Matches done) = 0;
    // The entries of these ids, in their order; unknown ids are left out.
    virtual void lookup(std::vector<std::string> ids, Matches done) = 0;
};

}  // namespace tr::app
