// schedules.json as the helper loads it at start: read from the state directory, decoded, migrated.
#include "fuzz/FuzzSupport.hpp"
#include "helper/stores/SchedulePersistence.hpp"
#include "helper/stores/StateFiles.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tr::fuzz::writeStateFile(tr::stores::kSchedulesFile, tr::fuzz::asText(data, size));
    tr::stores::SchedulePersistence store;
    (void)store.allPolicies();
    return 0;
}
