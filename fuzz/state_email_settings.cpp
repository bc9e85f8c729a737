// email.json as the notifier loads it before it sends.
#include "fuzz/FuzzSupport.hpp"
#include "helper/stores/EmailSettingsPersistence.hpp"
#include "helper/stores/StateFiles.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tr::fuzz::writeStateFile(tr::stores::kEmailFile, tr::fuzz::asText(data, size));
    tr::stores::EmailSettingsPersistence store;
    (void)store.configuration();
    (void)store.hasPassword();
    return 0;
}
