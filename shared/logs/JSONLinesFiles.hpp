// The untyped core of a JSON-lines log: the directory, appending one line
// with rotation and pruning, listing the files, and reading lines from a
// cursor. JSONLinesLog<Record> puts the record coding on top.
//
// The directory and every file are opened descriptor-relative without
// following symbolic links; run as root, a directory that root does not own
// is refused, so a planted link or folder cannot redirect root's writes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/core/Error.hpp"
#include "shared/core/Result.hpp"
#include "shared/core/UniqueFd.hpp"
#include "shared/logs/JSONLinesCursor.hpp"

namespace tr {

inline constexpr const char* kJSONLinesLogErrorDomain = "Tessarune.JSONLinesLog";

struct JSONLinesFileIdentity {
    uint64_t deviceID = 0;
    uint64_t inode = 0;
    bool operator==(const JSONLinesFileIdentity&) const = default;
};

struct JSONLinesLogFile {
    std::string name;
    std::string path;
    JSONLinesFileIdentity identity;
    uint64_t size = 0;
    bool isCurrent = false;
};

class JSONLinesFiles {
public:
    JSONLinesFiles(std::string directoryPath, std::string currentFileName, std::string archivePrefix,
                   std::string archiveSuffix, uint64_t rotationBytes, int64_t retainedArchiveCount,
                   std::string logCategory);

    const std::string& directoryPath() const { return directoryPath_; }
    const std::string& currentFileName() const { return currentFileName_; }
    const std::string& archivePrefix() const { return archivePrefix_; }
    const std::string& archiveSuffix() const { return archiveSuffix_; }
    uint64_t rotationBytes() const { return rotationBytes_; }
    int64_t retainedArchiveCount() const { return retainedArchiveCount_; }
    const std::string& logCategory() const { return logCategory_; }
    std::string logPath() const { return directoryPath_ + "/" + currentFileName_; }
    // Files readable by `uid` alone (and root): 0600 and owned by it when
    // the writer is root. Unset: 0644 for everyone.
    void restrictToReader(uid_t uid) { reader_ = uid; }

    std::string writerQueueLabel() const { return "com.brambleoak.tessarune." + logCategory_ + ".writer"; }

    // Appends `line` and a line feed, durably. Serialised across threads.
    std::optional<Error> appendLine(std::string_view line);

    // Archives oldest first, then the current file. Empty when the
    // directory does not exist.
    Result<std::vector<JSONLinesLogFile>> logFiles() const;

    // Decodes one line; returns the decoding error's text when it fails.
    using LineSink = std::function<std::optional<std::string>(std::string_view line)>;
    struct LinesRead {
        std::optional<JSONLinesCursor> cursor;
        bool resumedCursor = false;
        std::optional<std::string> error;
        int64_t skippedCorruptLines = 0;
    };
    // Feeds every complete line after the cursor to `sink`. On failure the
    // result carries the cursor passed in and `reset` has been called so the
    // caller drops what the sink collected.
    LinesRead readLines(const std::optional<JSONLinesCursor>& cursor, const LineSink& sink,
                        const std::function<void()>& reset) const;

    void log(std::string_view message) const;
    Error posixError(const std::string& operation, int err) const;

private:
    Result<UniqueFd> openDirectory(bool create) const;
    Result<std::vector<JSONLinesLogFile>> listFiles(int dirfd) const;
    std::optional<Error> rotateIfNeeded(int dirfd);
    void pruneArchives(int dirfd);
    std::string archiveName();
    mode_t fileMode() const { return reader_ ? 0600 : 0644; }

    std::string directoryPath_, currentFileName_, archivePrefix_, archiveSuffix_;
    uint64_t rotationBytes_;
    int64_t retainedArchiveCount_;
    std::string logCategory_;
    std::mutex writer_;          // the writer queue: every append runs under it
    int64_t rotationSequence_ = 0;  // guarded by writer_
    std::optional<uid_t> reader_;
};

}  // namespace tr
