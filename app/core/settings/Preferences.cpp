/*
 * Keeps stored values and registered defaults as two JSON objects and answers a read from the
 * stored one first. The file is loaded once, at construction; types are checked when defaults are
 * registered, since only then is the expected type known. Changing a value updates memory and
 * rewrites the whole file at once, with failures reported to the log rather than the caller. After
 * removal, reads and changes go on in memory alone.
 */
#include "app/core/settings/Preferences.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "shared/core/OSLog.hpp"
#include "shared/safefs/SafeFS.hpp"

namespace tr::app {
namespace {

// The JSON library gives 1 and 1.5 different types, so all numbers count as one kind: a stored 1
// fits a default of 1.5. A stored 1 does not fit a default of true.
bool sameKind(const nlohmann::json& a, const nlohmann::json& b) {
    if (a.is_number() && b.is_number()) return true;
    return a.type() == b.type();
}

std::optional<std::string> readWhole(const std::string& directory) {
    auto dir = SafeFS::openDirectory(directory);
    if (!dir) return std::nullopt;
    // O_NOFOLLOW makes the open fail when the file name is a symbolic link; load() then treats it
    // like a missing file and starts empty.
    int fd = ::openat(dir->fd(), Preferences::kFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    UniqueFd owned(fd);
    std::string out;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

}  // namespace

Preferences::Preferences(std::string directory, LogLine log)
    : directory_(directory.empty() ? defaultDirectory() : std::move(directory)), log_(std::move(log)) {
    // Must be set before load(), which may report damage: calling an empty std::function throws.
    if (!log_) log_ = [](const std::string& line) { oslog::write("com.brambleoak.tessarune", "preferences", oslog::Level::error, line); };
    load();
}

std::string Preferences::defaultDirectory() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative or empty XDG_CONFIG_HOME is passed over in favour of HOME.
    if (xdg && *xdg == '/') return std::string(xdg) + "/Tessarune";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/") + "/.config/Tessarune";
}

void Preferences::load() {
    auto text = readWhole(directory_);
    if (!text) return;
    // With exceptions turned off, bad text comes back as a discarded value. An empty file is
    // damaged by this test; a missing one is not.
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        damaged("not a JSON object");
        return;
    }
    values_ = std::move(parsed);
}

void Preferences::registerDefaults(const nlohmann::json& defaults) {
    for (auto& [k, v] : defaults.items()) defaults_[k] = v;
    checkTypes();
}

void Preferences::checkTypes() {
    for (auto& [k, v] : values_.items()) {
        auto d = defaults_.find(k);
        if (d != defaults_.end() && !sameKind(*d, v)) {
            // damaged() replaces the object this loop walks, so the return must follow at once.
            // One wrong type drops the whole set of values, including those that were fine.
            damaged("\"" + k + "\" holds a " + v.type_name() + " instead of a " + d->type_name());
            return;
        }
    }
}

void Preferences::damaged(const std::string& why) {
    values_ = nlohmann::json::object();
    // Moved away because the next save() would otherwise replace the contents.
    if (auto dir = SafeFS::openDirectory(directory_))
        (void)SafeFS::rename(kFileName, *dir, kDamagedFileName, *dir, 0);
    log_("preferences file " + directory_ + "/" + kFileName + " is damaged (" + why + "); kept as " +
         kDamagedFileName + ", starting from the defaults");
}

// The pointer leads into values_ or defaults_, so use it before either changes.
const nlohmann::json* Preferences::lookup(const std::string& key) const {
    if (auto it = values_.find(key); it != values_.end()) return &*it;
    if (auto it = defaults_.find(key); it != defaults_.end()) return &*it;
    return nullptr;
}

bool Preferences::boolValue(const std::string& key) const {
    auto v = lookup(key);
    // No conversion: a stored 1 or "true" reads as false.
    return v && v->is_boolean() && v->get<bool>();
}

std::optional<std::string> Preferences::stringValue(const std::string& key) const {
    auto v = lookup(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

void Preferences::setBool(const std::string& key, bool value) {
    values_[key] = value;
    save();
}

void Preferences::setString(const std::string& key, const std::string& value) {
    values_[key] = value;
    save();
}

void Preferences::setStringArray(const std::string& key, const std::vector<std::string>& value) {
    values_[key] = value;
    save();
}

void Preferences::setDouble(const std::string& key, double value) {
    values_[key] = value;
    save();
}

void Preferences::remove(const std::string& key) {
    // A registered default for the key shows through again afterwards.
    values_.erase(key);
    save();
}

// The folder removal succeeds only on an empty directory, so a preferences.json.damaged beside the
// file keeps the folder. removed_ is not reset, so this object stops saving for good.
void Preferences::removePersistentDomain() {
    values_ = nlohmann::json::object();
    removed_ = true;
    if (auto dir = SafeFS::openDirectory(directory_)) ::unlinkat(dir->fd(), kFileName, 0);
    // The folder too, when nothing else lies in it.
    if (auto parent = SafeFS::pinParent(directory_))
        ::unlinkat(parent->first.fd(), parent->second.c_str(), AT_REMOVEDIR);
}

void Preferences::save() {
    // After an uninstall the values live on in memory only: a file written
    // now would bring the removed folder back.
    if (removed_ || (installation_ && installation_->isGone())) return;
    auto dir = SafeFS::openCreatingIntermediates(directory_, 0700, [](const SafeFS::Directory&) { return Status(); });
    if (!dir) {
        // The new value stays in memory, and the next successful save writes it along with the
        // rest.
        log_("cannot open " + directory_ + ": " + dir.error().description);
        return;
    }
    // Only values_ is written, so a default changed in code still reaches accounts that have not
    // set that key.
    auto written = SafeFS::writeFile(values_.dump(2) + "\n", kFileName, *dir, 0600, ::getuid(), ::getgid());
    if (!written) log_("cannot write " + directory_ + "/" + kFileName + ": " + written.error().description);
}

}  // namespace tr::app
