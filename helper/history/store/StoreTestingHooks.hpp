// What the store reads of the test hooks declared in SnapshotHistoryStore.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct sqlite3;

namespace tr::history {
struct ReadingUser;
}

namespace tr::history::testing {
// A scoped enum declared without a base has int beneath it, so both can be passed by value here
// before their enumerators are known.
enum class SearchPathWalk;
enum class ReaderQueueEvent;
}

namespace tr::history::hooks {

void afterReadyXIDsRead();
std::string readConnectionVfs();
bool readRollbackSkipped();
bool nameCandidatesDisabled();
testing::SearchPathWalk searchPathWalkMode();
void afterBaselineRowsWritten(sqlite3* connection);
void insideUserRead(const ReadingUser& user);
void userReaderTaken(const ReadingUser& user);
void userReaderQueue(const ReadingUser& user, testing::ReaderQueueEvent event, size_t freeLeft);
// Lets a caller skip the counting when no hook is set; userReadSteps does not ask it and takes the
// mutex at each call.
bool userReadStepsCounted();
void userReadSteps(const ReadingUser& user, uint64_t thousands);

}  // namespace tr::history::hooks
