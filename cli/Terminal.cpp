/*
 * Formats sizes, counts and tables, and draws the two kinds of waiting line on the terminal. The
 * spinner's thread and the index progress line share one terminal line, so printIndexProgress
 * raises a process-wide flag while its line stands and the spinner skips its frames until "done"
 * lowers it.
 */
#include "cli/Terminal.hpp"

#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "cli/Text.hpp"

namespace tr::cli {

std::string humanSize(int64_t bytes) {
    // Negative values also leave here as plain bytes. Above it, 1536 gives "1.5K" and 10240 gives
    // "10K": the decimal is dropped from 10 up.
    if (bytes <= 1023) return std::to_string(bytes) + "B";
    static const char* units[] = {"K", "M", "G", "T", "P", "E"};
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    while (value >= 1024 && unit < 5) {
        value /= 1024;
        ++unit;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, value >= 10 ? "%.0f%s" : "%.1f%s", value, units[unit]);
    return buf;
}

std::string formatTable(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> widths;
    for (auto& h : headers) widths.push_back(characterCount(h));
    for (auto& row : rows)
        for (size_t i = 0; i < row.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], characterCount(row[i]));
    auto line = [&](const std::vector<std::string>& cells) {
        std::string s;
        for (size_t i = 0; i < cells.size(); ++i) {
            s += cells[i];
            // The last cell is not padded, so lines carry no trailing blanks.
            if (i + 1 == cells.size()) break;
            size_t width = i < widths.size() ? widths[i] : 0;
            size_t n = characterCount(cells[i]);
            if (n < width) s.append(width - n, ' ');
            s += "  ";
        }
        return s + "\n";
    };
    std::string out = line(headers);
    for (auto& row : rows) out += line(row);
    return out;
}

std::atomic<bool>& indexProgressShown() {
    static std::atomic<bool> shown{false};
    return shown;
}

std::string groupedNumber(int64_t value) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever a multiple of three digits remains: for 12345 that is at i = 2,
        // giving "12,345".
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return value < 0 ? "-" + out : out;
}

void printIndexProgress(const ErrWriter& err, bool isTerminal, const std::string& phase, int64_t filesScanned) {
    if (!isTerminal) return;
    if (phase == "done") {
        indexProgressShown() = false;
        err("\r\x1b[KIndexing… done\n");
        return;
    }
    indexProgressShown() = true;
    err("\r\x1b[KIndexing… " + groupedNumber(filesScanned) + " files");
}

Spinner::Spinner(ErrWriter err, std::string message) : err_(std::move(err)), message_(std::move(message)) {
    thread_ = std::thread([this] {
        static const char* frames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
        size_t counter = 0;
        std::unique_lock lock(lock_);
        while (!stopping_) {
            if (!indexProgressShown()) err_(std::string("\r\x1b[K") + frames[counter % 10] + " " + message_);
            ++counter;
            // The wait releases the lock, which lets stop() set the flags, and the predicate ends
            // it at once if stopping_ was set before the wait began.
            wake_.wait_for(lock, std::chrono::milliseconds(80), [this] { return stopping_; });
        }
    });
}

Spinner::~Spinner() { stop(); }

void Spinner::stop() {
    {
        std::lock_guard lock(lock_);
        if (stopped_) return;
        stopped_ = stopping_ = true;
    }
    wake_.notify_all();
    // Joined after the lock is released, since the thread needs it to leave its wait; holding it
    // here would deadlock. The line is cleared after the join, so no late frame can follow.
    thread_.join();
    err_("\r\x1b[K");
}

}  // namespace tr::cli
