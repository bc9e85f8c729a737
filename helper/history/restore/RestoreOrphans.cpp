/*
 * Reads, writes and acts on a list of staging folders kept as a JSON array of paths. One path
 * check guards both ends: a path from the file must pass it to be kept, and a path to be removed
 * must pass it again before the file system is touched. Loading answers with an empty set on
 * failure, while saving and removing return a Status. No lock is taken here, so callers must put
 * their own changes and saves in order.
 */
#include "helper/history/restore/RestoreOrphans.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string_view>

#include <nlohmann/json.hpp>

#include "helper/log/HelperLog.hpp"
#include "helper/log/RestoreMessages.hpp"
#include "helper/stores/StateFiles.hpp"
#include "shared/rules/IndexPaths.hpp"
#include "shared/safefs/SafeFS.hpp"
#include "shared/safefs/Utf8Lossy.hpp"

namespace tr::history {

namespace msg = HelperLog::restore;

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool isValidRestoreCleanupPath(const std::string& path) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return false;
    // The registry is JSON text: a path it cannot hold byte-exact is refused
    // rather than recorded as some other path.
    if (!isValidUTF8(path)) return false;
    // Standard form: every component present and neither "." nor "..".
    size_t start = 1;
    std::string_view last;
    // For "/a/.tessarune-restore-1" the first pass takes "a" and moves start to 3; the second
    // finds no further slash, so the rest becomes last and is tested for the prefix. "/", "/a/"
    // and "/a//b" each yield an empty component and are refused.
    for (;;) {
        const size_t slash = path.find('/', start);
        const std::string_view component =
            std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (component.empty() || component == "." || component == "..") return false;
        last = component;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // The copy prefix begins with the other one.
    return startsWith(last, kRestoreStagingPrefix);
}

std::set<std::string> loadRestoreOrphanFile() {
    std::set<std::string> kept;
    auto read = stores::readStateFile(stores::kRestoreOrphansFile);
    if (read.outcome == stores::FileRead::Outcome::missing) return kept;
    if (read.outcome == stores::FileRead::Outcome::failed) {
        HelperLog::error(msg::registryUnreadable(read.error.description));
        return kept;
    }
    // With exceptions turned off, broken JSON gives a discarded value, which is not an array and
    // so falls into the malformed case below.
    nlohmann::json decoded = nlohmann::json::parse(read.data, nullptr, false);
    bool wellFormed = decoded.is_array();
    if (wellFormed)
        for (const auto& entry : decoded) wellFormed = wellFormed && entry.is_string();
    if (!wellFormed) {
        HelperLog::error(msg::registryUnreadable("The data couldn’t be read because it isn’t in the correct format."));
        return kept;
    }
    bool dropped = false;
    for (const auto& entry : decoded) {
        // get_ref throws on an entry that is not a string, which is why all entries were checked
        // first. One non-string entry rejects the whole file, while an invalid path loses only
        // itself.
        const auto& path = entry.get_ref<const std::string&>();
        if (isValidRestoreCleanupPath(path)) kept.insert(path);
        else dropped = true;
    }
    if (dropped) HelperLog::error(msg::registryHadInvalidPaths());
    return kept;
}

Status saveRestoreOrphanFile(const std::set<std::string>& paths) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& path : paths) array.push_back(path);  // a set iterates in ascending byte order
    return stores::writeStateFileEnsuringDirectory(stores::kRestoreOrphansFile, array.dump());
}

Status removeRestoreStaging(const std::string& path) {
    // The path decides what root deletes, so it is checked again here whatever the caller has
    // done.
    if (!isValidRestoreCleanupPath(path)) return stores::posixError("remove", path, EINVAL);
    const std::string parent(IndexPaths::parentFolder(path));
    const std::string name(IndexPaths::lastComponent(path));
    auto folder = SafeFS::openDirectoryResolved(parent, SafeFS::kResolveNoSymlinks | SafeFS::kResolveNoMagicLinks);
    if (!folder) {
        if (folder.error().code == ENOENT) return {};
        return folder.takeError();
    }
    SafeFS::removeChild(name, *folder);
    // What is left under the name decides the outcome, not the removal's own result: a folder that
    // was already gone counts as success, and one still present is reported as ENOTEMPTY.
    if (SafeFS::lstat(name, *folder)) return stores::posixError("remove", path, ENOTEMPTY);
    return {};
}

}  // namespace tr::history
