// What the store reads of the test hooks declared in SnapshotHistoryStore.hpp.
#pragma once

#include <string>

namespace tr::history::hooks {

void afterReadyXIDsRead();
std::string readConnectionVfs();
bool readRollbackSkipped();
bool nameCandidatesDisabled();
// 0: chosen by the estimate; 1: every rank by path order; 2: never.
int searchPathWalkMode();

}  // namespace tr::history::hooks
