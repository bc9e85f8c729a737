#include "app/platform/DiskIOCounters.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

std::optional<ByteCounters> sumDiskstats(std::string_view text, const std::vector<std::string>& disks) {
    ByteCounters sum;
    bool found = false;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // major minor name reads merged sectors-read ms writes merged sectors-written ...
        // The name first: most lines are other devices, and are left unsplit.
        std::string_view fields[10];
        size_t count = 0;
        bool listed = false;
        while (count < 10) {
            const size_t start = line.find_first_not_of(' ');
            if (start == std::string_view::npos) break;
            line.remove_prefix(start);
            const size_t stop = line.find(' ');
            fields[count++] = line.substr(0, stop);
            line = stop == std::string_view::npos ? std::string_view() : line.substr(stop);
            if (count == 3) {
                listed = std::find(disks.begin(), disks.end(), fields[2]) != disks.end();
                if (!listed) break;
            }
        }
        if (!listed || count < 10) continue;
        auto readSectors = number(fields[5]);
        auto writtenSectors = number(fields[9]);
        if (!readSectors || !writtenSectors) continue;
        sum.read += *readSectors * 512;
        sum.written += *writtenSectors * 512;
        found = true;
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
    // devices still reads in a few calls.
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > (64u << 20)) return std::nullopt;
    }
    return sumDiskstats(text, disks);
}

std::string physicalBSDName(const std::string& bsdName) {
    if (bsdName.empty()) return {};
    auto stores = volumes::BlockDevices::physicalStores(deviceOf(bsdName));
    return stores.empty() ? deviceOf(bsdName) : stores.front();
}

}  // namespace tr::app
