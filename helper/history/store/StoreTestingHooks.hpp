// What the store reads of the test hooks declared in SnapshotHistoryStore.hpp.
#pragma once

#include <cstdint>
#include <string>

struct sqlite3;

namespace tr::history {
struct ReadingUser;
}

namespace tr::history::testing {
enum class SearchPathWalk;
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
bool userReadStepsCounted();
void userReadSteps(const ReadingUser& user, uint64_t thousands);

}  // namespace tr::history::hooks
