// What the tool shows while it waits and how it sizes numbers: the size
// formatter, the spinner (only on a terminal), the index progress line and
// the receiver of the helper's pushed events.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "shared/core/ByteCount.hpp"
#include "shared/protocol/ClientProtocol.hpp"

namespace tr::cli {

std::string humanSize(int64_t bytes);
using tr::byteCountText;
// The rows of a column table, each line ended by "\n".
std::string formatTable(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows);

using ErrWriter = std::function<void(std::string_view)>;

// True while an index progress line stands on the terminal.
std::atomic<bool>& indexProgressShown();
void printIndexProgress(const ErrWriter& err, bool isTerminal, const std::string& phase, int64_t filesScanned);
// 12345 -> "12,345".
std::string groupedNumber(int64_t value);

// Frames on standard error every 80 ms from construction until stop().
class Spinner {
public:
    Spinner(ErrWriter err, std::string message);
    ~Spinner();
    Spinner(const Spinner&) = delete;
    Spinner& operator=(const Spinner&) = delete;
    // Ends the frames and clears the line; safe to call twice.
    void stop();

private:
    ErrWriter err_;
    std::string message_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool stopped_ = false;
    std::thread thread_;
};

class CLIProgressPrinter final : public protocol::TessaruneClientProtocol {
public:
    CLIProgressPrinter(ErrWriter err, bool isTerminal) : err_(std::move(err)), isTerminal_(isTerminal) {}
    void freeSpaceUpdate(protocol::Data) override {}
    void scheduleEvent(std::string, std::string, std::string, std::string) override {}
    void indexProgress(std::string, uint64_t, std::string phase, int64_t filesScanned) override {
        printIndexProgress(err_, isTerminal_, phase, filesScanned);
    }
    void snapshotSizesUpdate(std::string, protocol::Data) override {}
    void monitorAlarm(std::string, std::string, std::string, int64_t, int64_t, std::string, std::string) override {}
    void snapshotsChanged(std::string) override {}
    void notificationPosted(protocol::Data) override {}

private:
    ErrWriter err_;
    bool isTerminal_;
};

}  // namespace tr::cli
