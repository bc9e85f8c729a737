// The pending-row statement that the catch-up and the re-index share.
#pragma once

#include <string_view>

#include "helper/history/store/SnapshotHistoryStore.hpp"
#include "shared/protocol/SnapshotRecords.hpp"

namespace tr::history {

// Keeps a ready row ready.
inline constexpr const char* kRegisterPendingStatement =
    "INSERT INTO snapshots(volume_uuid,xid,name,created_at,state) VALUES(?,?,?,?,?)\n"
    "ON CONFLICT(volume_uuid,xid) DO UPDATE SET name=excluded.name,created_at=excluded.created_at,\n"
    "  state=CASE WHEN snapshots.state='ready' THEN 'ready' ELSE excluded.state END";

// One statement under the store's lock, committing by itself.
void registerPendingRow(SnapshotHistoryStore& store, std::string_view volumeUUID,
                        const protocol::SnapshotRecord& snapshot);

}  // namespace tr::history
