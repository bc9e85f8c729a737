// JSON payloads of the protocol's records, as either side decodes them from
// a data argument. The first byte picks the record type.
#include "fuzz/FuzzSupport.hpp"
#include "shared/protocol/HealthRecords.hpp"
#include "shared/protocol/HistoryRecords.hpp"
#include "shared/protocol/RecordJson.hpp"
#include "shared/protocol/SnapshotRecords.hpp"

namespace {

using namespace tr::protocol;

// The same text is tried as one record and as an array of them; both results are dropped, since a
// refused payload is an ordinary outcome.
template <class T>
void decodeBoth(std::string_view text) {
    (void)decodeJSON<T>(text);
    (void)decodeJSON<std::vector<T>>(text);
}

using Decode = void (*)(std::string_view);
// Order and count both decide which type an input reaches, so adding or moving an entry changes
// what saved inputs exercise.
constexpr Decode kDecoders[] = {
    decodeBoth<SnapshotRecord>,      decodeBoth<VolumeFreeSpaceState>, decodeBoth<SnapshotSizeUpdate>,
    decodeBoth<SnapshotMountSpec>,   decodeBoth<SnapshotMountOutcome>, decodeBoth<SnapshotPathOutcome>,
    decodeBoth<SnapshotDeleteSpec>,  decodeBoth<SnapshotNameOutcome>,  decodeBoth<HelperSubsystemHealth>,
    decodeBoth<HelperHealthStatus>,  decodeBoth<AuditLogHealth>,       decodeBoth<FileVersion>,
    decodeBoth<FileVersionsPayload>, decodeBoth<VersionControlItem>,   decodeBoth<VersionControlSearchResult>,
    decodeBoth<DeletedFileEntry>,    decodeBoth<PathSize>,             decodeBoth<HostageRow>,
    decodeBoth<HostageReport>,       decodeBoth<VolumeSnapshotUsage>,  decodeBoth<RestoreJobStatus>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // With no first byte there is nothing to pick by, and size - 1 would wrap around.
    if (size == 0) return 0;
    constexpr size_t kCount = std::size(kDecoders);
    // With 21 decoders, a first byte of 22 picks index 1, VolumeFreeSpaceState; a one-byte input
    // decodes empty text.
    kDecoders[data[0] % kCount](tr::fuzz::asText(data + 1, size - 1));
    return 0;
}
