#include "shared/runtime/ParkedThreads.hpp"

#include <malloc.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tr::runtime {

namespace {

// One parked thread: the work handed to it, if any.
struct ParkingSlot {
    std::condition_variable wake;
    std::function<void()> work;
};

struct ParkingLot {
    std::mutex mutex;
    std::vector<ParkingSlot*> parked;   // the most recently parked last
};

// Never destroyed: parked threads may still wait on it while the process exits.
ParkingLot& parkingLot() {
    static ParkingLot* lot = new ParkingLot;
    return *lot;
}

void parkedThreadLoop(std::function<void()> work) {
    ParkingLot& lot = parkingLot();
    ParkingSlot slot;
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    for (;;) {
        work();
        // Captures (a session, a queue) go now, not when the next work comes.
        work = nullptr;
        pthread_setname_np(pthread_self(), name);
        std::unique_lock lock(lot.mutex);
        if (lot.parked.size() >= ParkedThreads::kMostParked) return;
        lot.parked.push_back(&slot);
        slot.wake.wait_for(lock, ParkedThreads::kLinger, [&] { return slot.work != nullptr; });
        if (!slot.work) {
            std::erase(lot.parked, &slot);
            const bool last = lot.parked.empty();
            lock.unlock();
            // The threads that ended before this one left their freed chunks
            // in the heap: with none left waiting the process has gone quiet,
            // and what they held goes back to the system.
            if (last) malloc_trim(0);
            return;
        }
        work = std::move(slot.work);
        slot.work = nullptr;
    }
}

}  // namespace

void ParkedThreads::run(std::function<void()> work) {
    ParkingLot& lot = parkingLot();
    {
        std::lock_guard lock(lot.mutex);
        if (!lot.parked.empty()) {
            // The most recently parked thread: its stack is the likeliest in cache.
            ParkingSlot* slot = lot.parked.back();
            lot.parked.pop_back();
            slot->work = std::move(work);
            slot->wake.notify_one();
            return;
        }
    }
    std::thread([work = std::move(work)]() mutable { parkedThreadLoop(std::move(work)); }).detach();
}

size_t ParkedThreads::parked() {
    ParkingLot& lot = parkingLot();
    std::lock_guard lock(lot.mutex);
    return lot.parked.size();
}

}  // namespace tr::runtime
