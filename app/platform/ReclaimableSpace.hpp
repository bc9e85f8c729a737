// How many bytes deleting a run of a volume's snapshots would free, asked
// of the file system. btrfs cannot tell: the snapshots of a run share
// extents with each other and with the volume, and a sum of per-snapshot
// exclusive quota-group sizes understates what deleting them together
// frees. The Linux answer is therefore always none, which the views show as
// they show a failed measurement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tr::app {

class ReclaimableSpace {
public:
    virtual ~ReclaimableSpace() = default;
    // Blocks; called off the GUI thread.
    virtual std::optional<uint64_t> rangeReclaimableBytes(const std::optional<std::string>& mountPath,
                                                          uint64_t firstXID, uint64_t lastXID) = 0;
};

class LinuxReclaimableSpace final : public ReclaimableSpace {
public:
    std::optional<uint64_t> rangeReclaimableBytes(const std::optional<std::string>&, uint64_t, uint64_t) override {
        return std::nullopt;
    }
};

}  // namespace tr::app
