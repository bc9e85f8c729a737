// An append-only log of records, one compact JSON object per line, with
// rotation to time-stamped archives and pruning of the oldest. The helper
// appends; any process reads from a saved cursor while it does.
//
// Record needs to_json(nlohmann::ordered_json&, const Record&) and
// from_json(const nlohmann::json&, Record&); log records write their dates
// as ISO 8601 text.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/logs/JSONLinesFiles.hpp"

namespace tr {

// One line's text: compact, UTF-8, "/" written as "\/". Slashes only occur
// inside strings in JSON text, so a plain replace is exact.
std::string encodeJSONLine(const nlohmann::ordered_json& j);

template <class Record>
class JSONLinesLog {
public:
    struct ReadBatch {
        std::vector<Record> records;
        std::optional<JSONLinesCursor> cursor;
        bool resumedCursor = false;
        std::optional<std::string> error;
        int64_t skippedCorruptLines = 0;
    };

    JSONLinesLog(std::string directoryPath, std::string currentFileName, std::string archivePrefix,
                 std::string archiveSuffix, uint64_t rotationBytes, int64_t retainedArchiveCount,
                 std::string logCategory)
        : files_(std::move(directoryPath), std::move(currentFileName), std::move(archivePrefix),
                 std::move(archiveSuffix), rotationBytes, retainedArchiveCount, std::move(logCategory)) {}

    // Nothing when the line is durably on disk; never retries.
    std::optional<Error> append(const Record& record) {
        std::string line;
        try {
            nlohmann::ordered_json j = record;
            line = encodeJSONLine(j);
        } catch (const nlohmann::json::exception& e) {
            Error err;
            err.domain = "Tessarune.JSONEncoding";
            err.description = e.what();
            files_.log("append failed: " + err.description);
            return err;
        }
        return files_.appendLine(line);
    }

    // Runs on the caller's thread; never blocks the writer.
    ReadBatch readSince(const std::optional<JSONLinesCursor>& cursor) const {
        ReadBatch batch;
        auto sink = [&](std::string_view line) -> std::optional<std::string> {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_discarded()) return std::string("not valid JSON");
            try {
                batch.records.push_back(j.template get<Record>());
                return std::nullopt;
            } catch (const nlohmann::json::exception& e) {
                return std::string(e.what());
            }
        };
        auto read = files_.readLines(cursor, sink, [&] { batch.records.clear(); });
        batch.cursor = read.cursor;
        batch.resumedCursor = read.resumedCursor;
        batch.error = read.error;
        batch.skippedCorruptLines = read.skippedCorruptLines;
        return batch;
    }

    Result<std::vector<JSONLinesLogFile>> logFiles() const { return files_.logFiles(); }
    std::string logPath() const { return files_.logPath(); }
    const JSONLinesFiles& files() const { return files_; }
    void restrictToReader(uid_t uid) { files_.restrictToReader(uid); }

private:
    JSONLinesFiles files_;
};

// The one log of a kind in a process: made on first use, so it opens under
// the root of that moment, and dropped by reset() so tests can start over.
template <class Record>
class ProcessLog {
public:
    template <class Make>
    JSONLinesLog<Record>& get(Make&& make) {
        std::lock_guard lock(lock_);
        if (!log_) log_ = make();
        return *log_;
    }
    void reset() {
        std::lock_guard lock(lock_);
        log_.reset();
    }

private:
    std::mutex lock_;
    std::unique_ptr<JSONLinesLog<Record>> log_;
};

}  // namespace tr
