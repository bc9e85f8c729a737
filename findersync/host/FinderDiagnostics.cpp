/*
 * Appends diagnostic events to a file of JSON lines from a serial queue, so callers do not wait
 * for the disk. Each record() queues one write(), which creates the folder, rotates a full file,
 * adds the stamp fields and appends a line. A record that fails at one of these steps is dropped,
 * with a message to options_.log. The constructor fills in the defaults before anything is queued,
 * and the destructor drains the queue.
 */
#include "findersync/host/FinderDiagnostics.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "shared/core/BuildInfo.hpp"
#include "shared/core/Date.hpp"
#include "shared/core/OSLog.hpp"
#include "shared/core/Paths.hpp"
#include "shared/core/UniqueFd.hpp"

namespace tr::findersync {

std::string diagnosticErrorName(const Error& error) { return error.domain + ":" + std::to_string(error.code); }

namespace {

// Creates the folder and any missing parents, owner-only.
bool makeFolders(const std::string& path, std::string& failure) {
    // For "/a/b" the loop makes "/a", then, with slash at npos, the whole path, and ends.
    // Searching from 1 skips the leading slash, and EEXIST is the normal answer for parents
    // already there.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            failure = prefix + ": " + std::strerror(errno);
            return false;
        }
        if (slash == std::string::npos) return true;
    }
}

}  // namespace

std::string FinderDiagnostics::defaultFolder() {
    return paths::userDataDirectory(paths::currentUserHome());
}

FinderDiagnostics::FinderDiagnostics(Options options)
    : options_(std::move(options)),
      queue_(runtime::DispatchQueue::serial("com.brambleoak.tessarune.findersync.diagnostics")) {
    if (options_.folder.empty()) options_.folder = defaultFolder();
    if (!options_.clock) options_.clock = &runtime::Clock::system();
    if (options_.version.empty()) options_.version = build::kVersion;
    if (!options_.log)
        options_.log = [](const std::string& line) {
            oslog::write("com.brambleoak.tessarune.findersync", "sync", oslog::Level::error, line);
        };
}

// Queued blocks hold a bare this, so they must have run before options_ is destroyed.
FinderDiagnostics::~FinderDiagnostics() { flush(); }

void FinderDiagnostics::record(const std::string& event, DiagnosticFields fields) {
    queue_->async([this, event, fields = std::move(fields)]() mutable { write(event, std::move(fields)); });
}

void FinderDiagnostics::flush() {
    queue_->sync([] {});
}

void FinderDiagnostics::write(const std::string& event, DiagnosticFields fields) {
    // Tested before makeFolders, which would otherwise bring a removed folder back.
    if (options_.installation && options_.installation->isGone()) return;
    auto fail = [&](const std::string& why) { options_.log("could not retain file-manager diagnostic: " + why); };
    std::string failure;
    if (!makeFolders(options_.folder, failure)) return fail(failure);
    const std::string file = options_.folder + "/" + kFileName;
    struct ::stat st {};
    // The size is tested before the append, so a file one byte short of the limit still takes a
    // whole record and rotates at the next one. A single older file is kept.
    if (::lstat(file.c_str(), &st) == 0 && uint64_t(st.st_size) >= kRotationSize) {
        const std::string previous = options_.folder + "/" + kPreviousFileName;
        ::unlink(previous.c_str());
        if (::rename(file.c_str(), previous.c_str()) != 0) return fail(file + ": " + std::strerror(errno));
    }
    // These three replace any fields of the same names that the caller passed.
    fields["event"] = event;
    fields["timestamp"] = formatISO8601(Date::fromTimePoint(options_.clock->now()));
    fields["version"] = options_.version;
    std::string line;
    try {
        // dump() throws on a string that is not UTF-8, so one such value costs the whole record.
        line = nlohmann::json(fields).dump() + "\n";
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(file + ": " + std::strerror(errno));
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(file + ": " + std::strerror(errno));
        done += size_t(n);
    }
}

}  // namespace tr::findersync
