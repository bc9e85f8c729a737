// volume-clocks.json as the helper loads it at start.
#include "fuzz/FuzzSupport.hpp"
#include "helper/stores/StateFiles.hpp"
#include "helper/stores/VolumeClockPersistence.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tr::fuzz::writeStateFile(tr::stores::kVolumeClocksFile, tr::fuzz::asText(data, size));
    // A new store for each input: one kept across runs could answer from clocks that an earlier
    // input's file held.
    tr::stores::VolumeClockPersistence store;
    (void)store.firstSeen("00000000-0000-0000-0000-000000000000");
    return 0;
}
