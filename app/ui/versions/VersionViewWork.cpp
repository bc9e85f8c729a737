#include "app/ui/versions/VersionViewWork.hpp"

namespace tr::app {

namespace {

// Never destroyed: work still queued at the end refers to them.
QueueOffloader& previewReadQueue() {
    // Reads for previews; a slow disk never holds up helper calls.
    static auto* offloader = [] {
        auto* queue = new QueueOffloader(runtime::DispatchQueue::concurrent("com.brambleoak.tessarune.previews"));
        waitForAtProgramEnd(*queue);
        return queue;
    }();
    return *offloader;
}

QueueOffloader& changeListQueue() {
    // Sorting and filtering; a large result never holds up helper calls.
    static auto* offloader = [] {
        auto* queue = new QueueOffloader(runtime::DispatchQueue::concurrent("com.brambleoak.tessarune.changelist"));
        waitForAtProgramEnd(*queue);
        return queue;
    }();
    return *offloader;
}

}  // namespace

Offloader& previewReads() { return previewReadQueue(); }

Offloader& changeListWork() { return changeListQueue(); }

}  // namespace tr::app
