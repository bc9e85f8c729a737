// snapshot-names.json as the helper loads it at start.
#include "fuzz/FuzzSupport.hpp"
#include "helper/stores/SnapshotNamePersistence.hpp"
#include "helper/stores/StateFiles.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tr::fuzz::writeStateFile(tr::stores::kSnapshotNamesFile, tr::fuzz::asText(data, size));
    // Built after the file is written and local to the run, so this object carries no names over
    // from an earlier input.
    tr::stores::SnapshotNamePersistence store;
    (void)store.displayName("snapshot", "00000000-0000-0000-0000-000000000000");
    return 0;
}
