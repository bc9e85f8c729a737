// The volumes and snapshots the command-line targets resolve operands in:
// two volumes whose names differ only in case, a label two snapshots share.
#pragma once

#include <vector>

#include "shared/protocol/SnapshotRecords.hpp"
#include "shared/volumes/APFSVolume.hpp"

namespace tr::fuzz {

inline std::vector<volumes::APFSVolume> cliVolumes() {
    volumes::APFSVolume data;
    data.id = "6F3C1A9E-2B4D-4E8F-9A1B-0C2D3E4F5A6B";
    data.name = "Data";
    data.bsdName = "loop0s256";
    data.container = "loop0";
    data.mountPath = "/mnt/data";
    data.fileSystemKind = "btrfs";
    volumes::APFSVolume other = data;
    other.id = "1A2B3C4D-5E6F-4A8B-9C0D-1E2F3A4B5C6D";
    other.name = "data";
    other.bsdName = "sdb1";
    other.container = "sdb1";
    other.mountPath = "/mnt/other";
    return {data, other};
}

inline std::vector<protocol::SnapshotRecord> cliSnapshots() {
    std::vector<protocol::SnapshotRecord> out(3);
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

}  // namespace tr::fuzz
