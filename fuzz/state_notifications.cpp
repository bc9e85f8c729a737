// notifications-state.json as the helper loads it: read from the state directory, then decoded.
#include "fuzz/FuzzSupport.hpp"
#include "helper/notify/HelperNotifications.hpp"
#include "helper/stores/StateFiles.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tr::fuzz::writeStateFile(tr::stores::kNotificationsStateFile, tr::fuzz::asText(data, size));
    auto read = tr::stores::readStateFile(tr::stores::kNotificationsStateFile);
    if (read.outcome == tr::stores::FileRead::Outcome::read) (void)tr::notify::decodeNotificationState(read.data);
    return 0;
}
