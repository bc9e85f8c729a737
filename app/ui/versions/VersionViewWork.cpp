#include "app/ui/versions/VersionViewWork.hpp"

#include <algorithm>

namespace tr::app {

namespace {

// Never destroyed: work still queued at the end refers to them.
QueueOffloader& previewReadQueue() {
    // Reads for previews; a slow disk never holds up helper calls.
    static auto* offloader =
        new QueueOffloader(runtime::DispatchQueue::concurrent("com.brambleoak.tessarune.previews"));
    return *offloader;
}

QueueOffloader& changeListQueue() {
    // Sorting and filtering; a large result never holds up helper calls.
    static auto* offloader =
        new QueueOffloader(runtime::DispatchQueue::concurrent("com.brambleoak.tessarune.changelist"));
    return *offloader;
}

}  // namespace

Offloader& previewReads() { return previewReadQueue(); }

Offloader& changeListWork() { return changeListQueue(); }

bool waitForVersionViewWork(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    auto left = [&] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    };
    return previewReadQueue().waitUntilIdle(left()) && changeListQueue().waitUntilIdle(left());
}

}  // namespace tr::app
