// The command line's volume and snapshot operands: "<volume>@<ref>" split,
// the volume found in a fixed listing, the reference resolved among a fixed
// set of snapshots, and paths standardized.
#include "cli/Operands.hpp"
#include "fuzz/FuzzSupport.hpp"

namespace {

std::vector<tr::volumes::APFSVolume> volumes() {
    tr::volumes::APFSVolume data;
    data.id = "6F3C1A9E-2B4D-4E8F-9A1B-0C2D3E4F5A6B";
    data.name = "Data";
    data.bsdName = "loop0s256";
    data.container = "loop0";
    data.mountPath = "/mnt/data";
    tr::volumes::APFSVolume other = data;
    other.id = "1A2B3C4D-5E6F-4A8B-9C0D-1E2F3A4B5C6D";
    other.name = "data";
    other.bsdName = "sdb1";
    other.mountPath = "/mnt/other";
    return {data, other};
}

std::vector<tr::protocol::SnapshotRecord> snapshots() {
    std::vector<tr::protocol::SnapshotRecord> out(3);
    out[0].name = "com.brambleoak.Tessarune.manual.2025-01-01T00-00-00Z";
    out[0].xid = 256;
    out[0].displayName = "before upgrade";
    out[1].name = "com.brambleoak.Tessarune.hourly.2025-01-02T00-00-00Z";
    out[1].xid = 300;
    out[1].tag = "release";
    out[2].name = "foreign";
    out[2].xid = 301;
    out[2].displayName = "before upgrade";
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto kVolumes = volumes();
    static const auto kSnapshots = snapshots();
    const std::string operand(tr::fuzz::asText(data, size));
    auto split = tr::cli::splitSelector(operand);
    if (auto* parts = std::get_if<std::pair<std::string, std::string>>(&split)) {
        (void)tr::cli::resolveVolume(parts->first, kVolumes);
        (void)tr::cli::parseHeadReference(parts->second);
        (void)tr::cli::resolveSnapshot(parts->second, kSnapshots);
        (void)tr::cli::isFullOwnName(parts->second);
        (void)tr::cli::resolveSnapshotNameIn(parts->second, kSnapshots);
    }
    (void)tr::cli::resolveVolume(operand, kVolumes);
    (void)tr::cli::standardizingPath(operand);
    return 0;
}
