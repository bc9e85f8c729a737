#include "app/platform/DiskIOCounters.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "shared/core/UniqueFd.hpp"
#include "shared/volumes/BlockDevices.hpp"
#include "shared/volumes/MountedVolumes.hpp"

namespace tr::app {

namespace {

std::optional<uint64_t> number(std::string_view text) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The device that a name stands for: itself when the kernel knows it, else
// a volume's name without its subvolume id.
std::string deviceOf(const std::string& bsdName) {
    if (volumes::BlockDevices::exists(bsdName)) return bsdName;
    return volumes::containerKey(bsdName);
}

}  // namespace

namespace {

// One line's counters when its name is `disk`: major minor name reads merged
// sectors-read ms writes merged sectors-written ...
std::optional<ByteCounters> diskstatsLine(std::string_view line, std::string_view disk) {
    std::string_view fields[10];
    size_t count = 0;
    while (count < 10) {
        const size_t start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const size_t stop = line.find(' ');
        fields[count++] = line.substr(0, stop);
        line = stop == std::string_view::npos ? std::string_view() : line.substr(stop);
        if (count == 3 && fields[2] != disk) return std::nullopt;
    }
    if (count < 10) return std::nullopt;
    auto readSectors = number(fields[5]);
    auto writtenSectors = number(fields[9]);
    if (!readSectors || !writtenSectors) return std::nullopt;
    // A counter the kernel could not hold in bytes is as large as a count goes.
    const auto bytes = [](uint64_t sectors) { return sectors > UINT64_MAX / 512 ? UINT64_MAX : sectors * 512; };
    return ByteCounters{bytes(*readSectors), bytes(*writtenSectors)};
}

}  // namespace

std::optional<ByteCounters> sumDiskstats(std::string_view text, const std::vector<std::string>& disks) {
    ByteCounters sum;
    bool found = false;
    // The file lists every partition, loop and mapper device: only the
    // lines holding a wanted name between spaces are split. Letters occur
    // only in names, so the name's first letter is a rare byte to look for.
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    for (auto disk = disks.begin(); disk != disks.end(); ++disk) {
        if (disk->empty() || std::find(disks.begin(), disk, *disk) != disk) continue;
        const size_t length = disk->size();
        for (const char* at = begin; at < end; ++at) {
            at = static_cast<const char*>(std::memchr(at, disk->front(), static_cast<size_t>(end - at)));
            if (!at) break;
            if (at == begin || at[-1] != ' ' || static_cast<size_t>(end - at) <= length || at[length] != ' ' ||
                std::memcmp(at, disk->data(), length) != 0)
                continue;
            const size_t offset = static_cast<size_t>(at - begin);
            const void* before = ::memrchr(begin, '\n', offset);
            const size_t lineStart = before ? static_cast<size_t>(static_cast<const char*>(before) - begin) + 1 : 0;
            const size_t newline = text.find('\n', offset);
            const size_t lineEnd = newline == std::string_view::npos ? text.size() : newline;
            if (auto line = diskstatsLine(text.substr(lineStart, lineEnd - lineStart), *disk)) {
                const auto add = [](uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; };
                sum.read = add(sum.read, line->read);
                sum.written = add(sum.written, line->written);
                found = true;
            }
            at = begin + lineEnd;
        }
    }
    if (!found) return std::nullopt;
    return sum;
}

std::vector<std::string> ProcDiskIOCounters::resolve(const std::string& bsdName) {
    if (bsdName.empty()) return {};
    return volumes::BlockDevices::physicalStores(deviceOf(bsdName));
}

std::optional<ByteCounters> ProcDiskIOCounters::read(const std::vector<std::string>& disks) {
    if (disks.empty()) return std::nullopt;
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    // One line per device, about 150 bytes; a machine with thousands of
    // devices still reads in a few calls. The buffer is kept: this runs
    // every second for each monitor.
    size_t used = 0;
    for (;;) {
        if (buffer_.size() - used < 16384) buffer_.resize(std::max<size_t>(65536, buffer_.size() * 2));
        ssize_t n = ::read(fd.get(), buffer_.data() + used, buffer_.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<size_t>(n);
        if (used > (64u << 20)) return std::nullopt;
    }
    return sumDiskstats(std::string_view(buffer_.data(), used), disks);
}

std::string physicalBSDName(const std::string& bsdName) {
    if (bsdName.empty()) return {};
    auto stores = volumes::BlockDevices::physicalStores(deviceOf(bsdName));
    return stores.empty() ? deviceOf(bsdName) : stores.front();
}

}  // namespace tr::app
