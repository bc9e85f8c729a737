// settings.json as the helper loads it at start.
#include "fuzz/FuzzSupport.hpp"
#include "helper/stores/HelperSettingsPersistence.hpp"
#include "helper/stores/StateFiles.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tr::fuzz::writeStateFile(tr::stores::kSettingsFile, tr::fuzz::asText(data, size));
    tr::stores::HelperSettingsPersistence store;
    (void)store.current();
    return 0;
}
