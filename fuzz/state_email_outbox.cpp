// email-outbox.json as the notifier loads it: read from the state directory, then decoded.
#include "fuzz/FuzzSupport.hpp"
#include "helper/notify/EmailOutbox.hpp"
#include "helper/stores/StateFiles.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tr::fuzz::writeStateFile(tr::stores::kEmailOutboxFile, tr::fuzz::asText(data, size));
    auto read = tr::stores::readStateFile(tr::stores::kEmailOutboxFile);
    if (read.outcome == tr::stores::FileRead::Outcome::read) (void)tr::notify::decodeOutbox(read.data);
    return 0;
}
