// One serial queue per volume, so the scheduler's steps of one volume never
// overlap while volumes proceed in parallel. Queues live as long as the helper.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "shared/runtime/DispatchQueue.hpp"

namespace tr::stores {

class VolumeQueueRegistry {
public:
    // Keyed by the whole lower-cased UUID; the label shows its first 8 characters.
    runtime::QueueRef queue(const std::string& volumeUUID);

private:
    std::map<std::string, runtime::QueueRef> queues_;
    std::mutex lock_;
};

}  // namespace tr::stores
