/*
 * Process-wide slots that tests fill through the setters in testing and that the store reads
 * through the functions in hooks. The callbacks and the VFS name share one mutex, while the plain
 * switches are atomics read without it. A callback is copied under the mutex and run after its
 * release, so it may block or call a setter without stalling or deadlocking the other hooks. With
 * an empty slot the call does nothing.
 */
#include "helper/history/store/StoreTestingHooks.hpp"

#include <atomic>
#include <functional>
#include <mutex>

#include "helper/history/store/SnapshotHistoryStore.hpp"

namespace tr::history {
namespace {

std::mutex hookMutex;
std::function<void()> readyXIDsReadHook;
std::function<void(sqlite3*)> baselineRowsHook;
std::function<void(const ReadingUser&)> userReadHook;
std::function<void(const ReadingUser&)> readerTakenHook;
std::function<void(const ReadingUser&, testing::ReaderQueueEvent, size_t)> readerQueueHook;
// Asked under the pool's lock at every wait and take: without a hook, no
// copy of a function under it.
std::atomic<bool> readerQueueHooked = false;
std::function<void(const ReadingUser&, uint64_t)> readStepsHook;
// Says whether readStepsHook is set, so that the question can be answered without the mutex.
std::atomic<bool> readStepsCounted = false;
std::string vfsName;
std::atomic<bool> rollbackSkipped = false;
std::atomic<bool> candidatesDisabled = false;
// Nothing here resets a slot by itself: a test that forces a walk has to put estimated back, or
// later searches in the process keep the forced one.
std::atomic<testing::SearchPathWalk> pathWalkMode = testing::SearchPathWalk::estimated;

}  // namespace

namespace testing {
void setReadyXIDsReadHook(std::function<void()> hook) {
    std::lock_guard g(hookMutex);
    readyXIDsReadHook = std::move(hook);
}
void setReadConnectionVfs(std::string vfs) {
    std::lock_guard g(hookMutex);
    vfsName = std::move(vfs);
}
void setReadRollbackSkipped(bool skipped) { rollbackSkipped = skipped; }
void setNameCandidatesDisabled(bool disabled) { candidatesDisabled = disabled; }
void setSearchPathWalk(SearchPathWalk walk) { pathWalkMode = walk; }
void setBaselineRowsWrittenHook(std::function<void(sqlite3*)> hook) {
    std::lock_guard g(hookMutex);
    baselineRowsHook = std::move(hook);
}
void setUserReadHook(std::function<void(const ReadingUser&)> hook) {
    std::lock_guard g(hookMutex);
    userReadHook = std::move(hook);
}
void setUserReaderTakenHook(std::function<void(const ReadingUser&)> hook) {
    std::lock_guard g(hookMutex);
    readerTakenHook = std::move(hook);
}
void setUserReaderQueueHook(std::function<void(const ReadingUser&, ReaderQueueEvent, size_t)> hook) {
    std::lock_guard g(hookMutex);
    // Read before the move below, which leaves the source function in an unspecified state.
    readerQueueHooked = bool(hook);
    readerQueueHook = std::move(hook);
}
void setUserReadStepsHook(std::function<void(const ReadingUser&, uint64_t)> hook) {
    std::lock_guard g(hookMutex);
    readStepsCounted = bool(hook);
    readStepsHook = std::move(hook);
}
}  // namespace testing

namespace hooks {
void afterReadyXIDsRead() {
    std::function<void()> hook;
    {
        std::lock_guard g(hookMutex);
        hook = readyXIDsReadHook;
    }
    // The copy keeps the callable alive if a setter replaces the slot meanwhile. A call under way
    // can therefore still run the old hook after the setter has returned, so what the hook
    // captures by reference must outlive such calls.
    if (hook) hook();
}
std::string readConnectionVfs() {
    std::lock_guard g(hookMutex);
    // The returned string is built before the guard lets go, so a concurrent setter cannot change
    // it halfway.
    return vfsName;
}
bool readRollbackSkipped() { return rollbackSkipped; }
bool nameCandidatesDisabled() { return candidatesDisabled; }
testing::SearchPathWalk searchPathWalkMode() { return pathWalkMode; }
void afterBaselineRowsWritten(sqlite3* connection) {
    std::function<void(sqlite3*)> hook;
    {
        std::lock_guard g(hookMutex);
        hook = baselineRowsHook;
    }
    if (hook) hook(connection);
}
void insideUserRead(const ReadingUser& user) {
    std::function<void(const ReadingUser&)> hook;
    {
        std::lock_guard g(hookMutex);
        hook = userReadHook;
    }
    if (hook) hook(user);
}
void userReaderTaken(const ReadingUser& user) {
    std::function<void(const ReadingUser&)> hook;
    {
        std::lock_guard g(hookMutex);
        hook = readerTakenHook;
    }
    if (hook) hook(user);
}
void userReaderQueue(const ReadingUser& user, testing::ReaderQueueEvent event, size_t freeLeft) {
    if (!readerQueueHooked) return;
    std::function<void(const ReadingUser&, testing::ReaderQueueEvent, size_t)> hook;
    {
        std::lock_guard g(hookMutex);
        hook = readerQueueHook;
    }
    // Tested again because the flag was read outside the mutex: the hook may have been cleared
    // between that read and the copy.
    if (hook) hook(user, event, freeLeft);
}
bool userReadStepsCounted() { return readStepsCounted; }
void userReadSteps(const ReadingUser& user, uint64_t thousands) {
    std::function<void(const ReadingUser&, uint64_t)> hook;
    {
        std::lock_guard g(hookMutex);
        hook = readStepsHook;
    }
    if (hook) hook(user, thousands);
}
}  // namespace hooks

}  // namespace tr::history
