// Snapshot labels exactly as the user typed them (trimmed): a snapshot's name
// carries only the sanitised form.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/core/Result.hpp"

namespace tr::stores {

class SnapshotNamePersistence {
public:
    // An empty (after trimming) label forgets the snapshot's label. A failed
    // write rolls back and is returned; the store stays healthy.
    Status record(const std::string& name, const std::string& label, const std::string& volumeUUID);
    // Forgets deleted snapshots' labels in one write; never fails.
    void remove(const std::vector<std::string>& names, const std::string& volumeUUID);
    std::optional<std::string> displayName(const std::string& name, const std::string& volumeUUID);

    // The reason the file could not be used, once loaded.
    std::optional<std::string> loadFailureDescription();

private:
    using Labels = std::map<std::string, std::map<std::string, std::string>>;
    // A new label must survive a restart; a forgotten one may come back.
    enum class NameDurability { survivesCrash, mayRevertOnCrash };
    void loadIfNeeded();
    Status save(NameDurability durability = NameDurability::survivesCrash);

    Labels byVolume_;
    bool loaded_ = false;
    std::optional<std::string> loadFailureDescription_;
    std::mutex lock_;
};

}  // namespace tr::stores
