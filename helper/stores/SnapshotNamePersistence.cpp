/*
 * Keeps snapshot labels in memory, grouped by lower-cased volume UUID and then by snapshot name,
 * and mirrors the whole map to one JSON file. Public methods take the lock and load the file on
 * first use; the private load and save rely on the lock being held already. Changes are made in
 * memory first, then the complete map is written. After a failed load both record() and remove()
 * refuse to write, so an unreadable file is not replaced by an empty map.
 */
#include "helper/stores/SnapshotNamePersistence.hpp"

#include <nlohmann/json.hpp>

#include "helper/stores/StateFiles.hpp"
#include "shared/core/Json.hpp"
#include "shared/core/OSLog.hpp"
#include "shared/core/Uuid.hpp"

namespace tr::stores {
namespace {

void logError(const std::string& message) {
    oslog::write("com.brambleoak.tessarune.helper", "default", oslog::Level::error, message);
}

// Blanks and line breaks at either end.
std::string trimmed(const std::string& text) {
    const char* blanks = " \t\n\r\v\f";
    auto first = text.find_first_not_of(blanks);
    // Text made only of blanks becomes empty, which record() takes as a request to forget the
    // label.
    if (first == std::string::npos) return {};
    auto last = text.find_last_not_of(blanks);
    // For "  a b \n" first is 2 and last is 4, so three characters remain: "a b".
    return text.substr(first, last - first + 1);
}

}  // namespace

void SnapshotNamePersistence::loadIfNeeded() {
    if (loaded_) return;
    // Set before the read, so a failed load is not tried again by this object.
    loaded_ = true;
    auto read = readStateFile(kSnapshotNamesFile);
    // A missing file is an empty store and no failure; otherwise the first label could never be
    // written.
    if (read.outcome == FileRead::Outcome::missing) return;
    std::optional<std::string> failure;
    if (read.outcome == FileRead::Outcome::failed) {
        failure = read.error.localizedDescription();
    } else if (auto parsed = json::parse(read.data); !parsed) {
        failure = parsed.error().localizedDescription();
    } else {
        try {
            byVolume_ = parsed->get<Labels>();
        } catch (const nlohmann::json::exception& e) {
            // Valid JSON of another shape, such as a number in place of a label, ends up here; the
            // store stays empty and carries the failure.
            byVolume_.clear();
            failure = e.what();
        }
    }
    if (!failure) return;
    loadFailureDescription_ = *failure;
    logError("snapshot name store is unreadable: " + *failure);
}

Status SnapshotNamePersistence::save(NameDurability durability) {
    (void)ensurePrivateStateDirectory();
    nlohmann::json j = byVolume_;
    auto written = durability == NameDurability::survivesCrash
                       ? writeStateFile(kSnapshotNamesFile, j.dump())
                       : writeStateFileWithoutFolderSync(kSnapshotNamesFile, j.dump());
    if (!written) logError("snapshot name store write failed: " + written.error().localizedDescription());
    return written;
}

Status SnapshotNamePersistence::record(const std::string& name, const std::string& label,
                                       const std::string& volumeUUID) {
    std::lock_guard guard(lock_);
    loadIfNeeded();
    if (loadFailureDescription_)
        return TessaruneError::make(TessaruneErrorCode::internalError,
                                    "The snapshot-name store is unreadable and will not be overwritten: " +
                                        *loadFailureDescription_);
    const std::string key = toLower(volumeUUID);
    const std::string text = trimmed(label);
    // A full copy, because the change below may add or erase a whole volume entry as well as one
    // label.
    const Labels remembered = byVolume_;
    if (!text.empty()) {
        byVolume_[key][name] = text;
    } else if (auto it = byVolume_.find(key); it != byVolume_.end()) {
        it->second.erase(name);
        // A volume without labels is dropped, so the file gathers no empty objects.
        if (it->second.empty()) byVolume_.erase(it);
    }
    // Written even when nothing changed.
    auto saved = save();
    // Puts memory back to what it held before the call, so a label reported as not saved is not
    // shown either.
    if (!saved) byVolume_ = remembered;
    return saved;
}

void SnapshotNamePersistence::remove(const std::vector<std::string>& names, const std::string& volumeUUID) {
    std::lock_guard guard(lock_);
    loadIfNeeded();
    if (loadFailureDescription_) return;
    auto it = byVolume_.find(toLower(volumeUUID));
    if (it == byVolume_.end()) return;
    size_t erased = 0;
    for (const auto& name : names) erased += it->second.erase(name);
    // None of the names had a label, so the file needs no write.
    if (erased == 0) return;
    if (it->second.empty()) byVolume_.erase(it);
    // A crash may undo the removal: the labels of snapshots that are gone
    // are never shown, and a deletion the crash also undid keeps its label.
    // So the folder is not flushed for it (one flush per deletion).
    (void)save(NameDurability::mayRevertOnCrash);
}

// After a failed load the map is empty, so this answers nothing; loadFailureDescription() tells
// that case from a missing label.
std::optional<std::string> SnapshotNamePersistence::displayName(const std::string& name,
                                                                const std::string& volumeUUID) {
    std::lock_guard guard(lock_);
    loadIfNeeded();
    auto it = byVolume_.find(toLower(volumeUUID));
    if (it == byVolume_.end()) return std::nullopt;
    auto label = it->second.find(name);
    if (label == it->second.end()) return std::nullopt;
    return label->second;
}

std::optional<std::string> SnapshotNamePersistence::loadFailureDescription() {
    std::lock_guard guard(lock_);
    loadIfNeeded();
    return loadFailureDescription_;
}

}  // namespace tr::stores
