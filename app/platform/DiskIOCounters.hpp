// Cumulative bytes read and written by the disks under a volume, from
// /proc/diskstats: fields 6 and 10 count 512-byte sectors whatever the
// device's own sector size. The disk set is resolved once, from sysfs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tr::app {

struct ByteCounters {
    uint64_t read = 0;
    uint64_t written = 0;
    bool operator==(const ByteCounters&) const = default;
};

// Sums the counters of the lines of `disks` in /proc/diskstats text; nothing
// when none of them is listed. Malformed lines are skipped; sums wrap.
std::optional<ByteCounters> sumDiskstats(std::string_view text, const std::vector<std::string>& disks);

class DiskIOCounters {
public:
    virtual ~DiskIOCounters() = default;
    // The whole disks under a volume's name ("loop0s256") or a disk's
    // ("nvme0n1"): a btrfs file system's members through their mappers.
    // Empty when none is known.
    virtual std::vector<std::string> resolve(const std::string& bsdName) = 0;
    virtual std::optional<ByteCounters> read(const std::vector<std::string>& disks) = 0;
};

class ProcDiskIOCounters final : public DiskIOCounters {
public:
    explicit ProcDiskIOCounters(std::string path = "/proc/diskstats") : path_(std::move(path)) {}
    std::vector<std::string> resolve(const std::string& bsdName) override;
    std::optional<ByteCounters> read(const std::vector<std::string>& disks) override;

private:
    std::string path_;
    std::string buffer_;
};

// The disk that stands for a volume in the views: the first of its whole
// disks, else the device part of its name.
std::string physicalBSDName(const std::string& bsdName);

}  // namespace tr::app
