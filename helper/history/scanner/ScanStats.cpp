/*
 * Counts what a scan had to work around and turns the counts into one line of text. The listing
 * raises the counts from several threads under one lock, and the summary is built from a copy, so
 * no text is formatted while that lock is held.
 */
#include <fmt/format.h>

#include "helper/history/scanner/SnapshotScanner.hpp"

namespace tr::history {

namespace {

const char* plural(uint64_t n, const char* one, const char* many) { return n == 1 ? one : many; }

}  // namespace

void ScanStats::addFallback() {
    std::lock_guard g(lock_);
    ++counts_.bulkFallbacks;
}

void ScanStats::addDeniedDirectory(const std::string& absolute) {
    std::lock_guard g(lock_);
    ++counts_.deniedDirectories;
    // Only the first path to arrive is kept as an example; with several workers, which one that is
    // depends on timing.
    if (!counts_.firstDeniedDirectory) counts_.firstDeniedDirectory = absolute;
}

void ScanStats::addDeniedEntry(const std::string& absolute) {
    std::lock_guard g(lock_);
    ++counts_.deniedEntries;
    if (!counts_.firstDeniedEntry) counts_.firstDeniedEntry = absolute;
}

ScanStats::Counts ScanStats::snapshot() const {
    std::lock_guard g(lock_);
    return counts_;
}

std::optional<std::string> ScanStats::summary() const {
    // snapshot takes lock_ itself and the mutex is not recursive, so this method must not hold it
    // here.
    const Counts c = snapshot();
    if (c.bulkFallbacks == 0 && c.datalessDirectories == 0 && c.deniedDirectories == 0 && c.deniedEntries == 0)
        return std::nullopt;
    std::string s = fmt::format("bulk enumeration fell back to readdir for {} director{}, ", c.bulkFallbacks,
                                plural(c.bulkFallbacks, "y", "ies"));
    s += fmt::format("{} dataless (evicted) treated as empty, ", c.datalessDirectories);
    s += fmt::format("{} unreadable director{} skipped", c.deniedDirectories, plural(c.deniedDirectories, "y", "ies"));
    if (c.firstDeniedDirectory) s += " (first: " + *c.firstDeniedDirectory + ")";
    if (c.deniedEntries != 0) {
        s += fmt::format(", {} unreadable entr{} skipped", c.deniedEntries, plural(c.deniedEntries, "y", "ies"));
        if (c.firstDeniedEntry) s += " (first: " + *c.firstDeniedEntry + ")";
    }
    return s;
}

}  // namespace tr::history
