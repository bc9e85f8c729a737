#include "helper/log/HelperLog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <ctime>
#include <exception>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "shared/core/Paths.hpp"
#include "shared/core/UniqueFd.hpp"

namespace tr::HelperLog {
namespace {

// Writers hold `gate` shared while they write one line; a rotation holds it
// exclusively from the copy to the truncation, so no line can land in the
// file after it was copied and before it was emptied.
struct State {
    std::shared_mutex gate;
    std::atomic<uint64_t> emitsSinceSizeCheck{0};
    std::atomic<uint64_t> bytesSinceSizeCheck{0};
    int outputFd = STDERR_FILENO;  // guarded by gate
    bool mirrorToJournal = true;   // guarded by gate
};

State& state() {
    static State s;
    return s;
}

// After a truncation a descriptor without O_APPEND would keep writing at its
// old offset and leave a hole of zeros; the service unit opens the file for
// appending, but a hand-started helper may not.
void ensureAppending(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_APPEND)) ::fcntl(fd, F_SETFL, flags | O_APPEND);
}

void ensureStandardErrorAppending() {
    static std::once_flag once;
    std::call_once(once, [] { ensureAppending(STDERR_FILENO); });
}

std::string timestamp() {
    // The zone is read once, with the first line; later changes do not reach it.
    static std::once_flag zoneOnce;
    std::call_once(zoneOnce, [] { ::tzset(); });
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::tm local {};
    ::localtime_r(&now.tv_sec, &local);
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return fmt::format("{}.{:03d}", std::string_view(buf, n), static_cast<int>(now.tv_nsec / 1000000));
}

std::string_view tag(Level level) {
    switch (level) {
        case Level::info: return "INFO ";
        case Level::warn: return "WARN ";
        case Level::error: return "ERROR";
        case Level::debug: return "DEBUG";
    }
    return "INFO ";
}

int journalPriority(Level level) {
    switch (level) {
        case Level::info: return LOG_INFO;
        case Level::warn: return LOG_NOTICE;
        case Level::error: return LOG_ERR;
        case Level::debug: return LOG_DEBUG;
    }
    return LOG_INFO;
}

// The path below the source tree ("helper/daemon/Main.cpp"), or the last
// folder and file name for a file from elsewhere.
std::string_view sourceIdentifier(std::string_view file) {
    constexpr std::string_view root = TR_SOURCE_ROOT "/";
    if (file.starts_with(root)) return file.substr(root.size());
    // ccache's base_dir hands the compiler paths relative to the build folder.
    if (file.starts_with("../")) {
        while (file.starts_with("../")) file.remove_prefix(3);
        return file;
    }
    size_t last = file.rfind('/');
    if (last == std::string_view::npos || last == 0) return file;
    size_t prev = file.rfind('/', last - 1);
    return prev == std::string_view::npos ? file : file.substr(prev + 1);
}

void journal(int priority, const std::string& message) {
    sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%i", priority, "TESSARUNE_SUBSYSTEM=%s", kSubsystem,
                    "TESSARUNE_CATEGORY=%s", kCategory, nullptr);
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

bool copyContents(int from, int to) {
    for (;;) {
        ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 20, 0);
        if (n == 0) return true;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        break;
    }
    // Fall back to plain reads where the kernel cannot copy between these files.
    if (::lseek(from, 0, SEEK_SET) < 0 || ::ftruncate(to, 0) != 0 || ::lseek(to, 0, SEEK_SET) < 0) return false;
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        writeAll(to, std::string_view(buf, static_cast<size_t>(n)));
    }
}

// Called once per line, before the line of `lineBytes` is written.
void rotateIfNeeded(uint64_t lineBytes) {
    State& s = state();
    uint64_t count = s.emitsSinceSizeCheck.fetch_add(1) + 1;
    uint64_t bytes = s.bytesSinceSizeCheck.fetch_add(lineBytes) + lineBytes;
    const bool lineCheck = count % kLinesBetweenSizeChecks == 0;
    // Of writers that pass the byte mark together, the one that takes the count checks.
    const bool byteCheck =
        bytes >= kBytesBetweenSizeChecks && s.bytesSinceSizeCheck.exchange(0) >= kBytesBetweenSizeChecks;
    if (!lineCheck && !byteCheck) return;
    if (lineCheck && !byteCheck) s.bytesSinceSizeCheck.store(0);

    std::unique_lock lock(s.gate);
    const std::string path = paths::helperLogFile();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) < kRotationThresholdBytes) return;
    const std::string previous = path + ".previous";
    ::unlink(previous.c_str());
    UniqueFd log(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (log) {
        UniqueFd copy(::open(previous.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0666));
        if (copy) copyContents(log.get(), copy.get());
        // Emptied in place, never moved: standard error stays open on this file.
        (void)::ftruncate(log.get(), 0);
    }
    if (s.mirrorToJournal) journal(LOG_NOTICE, fmt::format("helper log rotated at {} bytes", static_cast<uint64_t>(st.st_size)));
}

}  // namespace

void emit(std::string_view message, std::string_view file, uint32_t line, Level level) {
    static const bool debugToFile = [] {
        const char* value = std::getenv("TESSARUNE_HELPER_DEBUG");
        return value && std::string_view(value) == "1";
    }();
    if (level == Level::debug && !debugToFile) {
        bool mirror;
        {
            std::shared_lock lock(state().gate);
            mirror = state().mirrorToJournal;
        }
        if (mirror) journal(LOG_DEBUG, std::string(message));
        return;
    }
    ensureStandardErrorAppending();
    std::string text = fmt::format("[{}] [{}] [pid={}] {}  ({}:{})\n", timestamp(), tag(level), ::getpid(), message,
                                   sourceIdentifier(file), line);
    rotateIfNeeded(text.size());
    State& s = state();
    bool mirror;
    {
        std::shared_lock lock(s.gate);
        writeAll(s.outputFd, text);
        mirror = s.mirrorToJournal;
    }
    if (mirror) journal(journalPriority(level), std::string(message));
}

void debug(std::string message, std::source_location loc) { emit(message, loc.file_name(), loc.line(), Level::debug); }
void info(std::string message, std::source_location loc) { emit(message, loc.file_name(), loc.line(), Level::info); }
void warn(std::string message, std::source_location loc) { emit(message, loc.file_name(), loc.line(), Level::warn); }
void error(std::string message, std::source_location loc) { emit(message, loc.file_name(), loc.line(), Level::error); }
void warn(const Error& err, std::source_location loc) {
    emit(err.localizedDescription(), loc.file_name(), loc.line(), Level::warn);
}

std::string currentExceptionText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return escaped(e.what());
    } catch (...) {
        return "an exception of unknown type";
    }
}

std::string escaped(std::string_view text) {
    const size_t fullSize = text.size();
    if (fullSize > kClientValueBytes) {
        size_t cut = kClientValueBytes;
        // Back up to the first byte of a character.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text = text.substr(0, cut);
    }
    std::string out;
    out.reserve(text.size() + 24);
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
            continue;
        }
        // C1 controls (U+0080..U+009F, encoded C2 80..C2 9F) include NEL, a line break to some readers.
        if (c == 0xc2 && i + 1 < text.size()) {
            unsigned char d = static_cast<unsigned char>(text[i + 1]);
            if (d >= 0x80 && d <= 0x9f) {
                out += fmt::format("\\u{{{:04x}}}", d);
                ++i;
                continue;
            }
        }
        // U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR.
        if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
            unsigned char e = static_cast<unsigned char>(text[i + 2]);
            if (e == 0xa8 || e == 0xa9) {
                out += fmt::format("\\u{{20{:02x}}}", e - 0x80);
                i += 2;
                continue;
            }
        }
        out += static_cast<char>(c);
    }
    if (fullSize > text.size()) out += fmt::format("\u2026({} bytes)", fullSize);
    return out;
}

namespace testing {

void setOutput(int fd, bool mirrorToJournal) {
    State& s = state();
    std::unique_lock lock(s.gate);
    s.outputFd = fd >= 0 ? fd : STDERR_FILENO;
    s.mirrorToJournal = mirrorToJournal;
    if (fd >= 0) ensureAppending(fd);
}

void resetLineCount() {
    state().emitsSinceSizeCheck.store(0);
    state().bytesSinceSizeCheck.store(0);
}

}  // namespace testing
}  // namespace tr::HelperLog
