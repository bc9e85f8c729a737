// A notice the application forwards for e-mail, decoded as the helper does
// before any limit is checked: any local user can send these bytes.
#include "fuzz/FuzzSupport.hpp"
#include "shared/events/HelperNotification.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)tr::HelperNotification::fromJSON(tr::fuzz::asText(data, size));
    return 0;
}
