/*
 * Hands out a volume's serial queue, creating it on the first request and reusing it afterwards.
 */
#include "helper/stores/VolumeQueueRegistry.hpp"

#include "shared/core/Uuid.hpp"

namespace tr::stores {

runtime::QueueRef VolumeQueueRegistry::queue(const std::string& volumeUUID) {
    std::lock_guard guard(lock_);
    const std::string key = toLower(volumeUUID);
    // A new key gets an empty slot, which is filled below.
    auto& slot = queues_[key];
    if (!slot)
        slot = runtime::DispatchQueue::serial("com.brambleoak.tessarune.volume." + key.substr(0, 8),
                                              runtime::QoS::utility);
    return slot;
}

}  // namespace tr::stores
