// The application's copy of the helper's activity log: each pass reads
// activity.log from the saved cursor and keeps the events in a SQLite file
// activity.store under $XDG_DATA_HOME/Tessarune, the cursor in
// activity-ingest-state.json; then this user's own log (the same records
// with their paths), its cursor in activity-own-ingest-state.json. Passes
// run one at a time off the GUI thread.
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/core/InstallationState.hpp"
#include "shared/core/Result.hpp"
#include "shared/events/HelperEvent.hpp"
#include "shared/runtime/DispatchQueue.hpp"
#include "shared/safefs/SafeFS.hpp"

namespace tr::app {

class ActivityStore : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kStoreFileName = "activity.store";
    static constexpr const char* kCursorFileName = "activity-ingest-state.json";
    static constexpr const char* kOwnCursorFileName = "activity-own-ingest-state.json";

    // `directory` empty: the user's data folder. Once `installation` is
    // gone, a pass writes nothing (the folder stays removed).
    explicit ActivityStore(std::string directory = {}, const InstallationState* installation = nullptr,
                           QObject* parent = nullptr);
    ~ActivityStore() override;

    const std::string& directory() const { return directory_; }

    // One pass; `done` runs on the GUI thread when it has ended. `userInitiated`
    // only raises the pass's priority.
    // `changed` follows only a pass that changed `recent()` or `lastError()`.
    void ingestNow(bool userInitiated, std::function<void()> done = {});
    // The same pass on the calling thread (tests, tools).
    Status ingestBlocking();

    // Newest first; reads the SQLite file on the calling thread.
    std::vector<HelperEvent> newest(size_t limit) const;
    // The newest kRecentLimit events as read by the last pass, off the GUI
    // thread; what windows show.
    static constexpr size_t kRecentLimit = 50;
    const std::vector<HelperEvent>& recent() const { return recent_; }
    // The last pass's failure, absent after a good pass.
    const std::optional<std::string>& lastError() const { return lastError_; }

signals:
    void changed();

private:
    // Absent when the store could not be read.
    std::optional<std::vector<HelperEvent>> readNewest(size_t limit) const;
    Status ingestLog(const SafeFS::Directory& dir, const char* cursorFileName, bool own);

    std::string directory_;
    const InstallationState* installation_;
    runtime::QueueRef queue_;
    std::optional<std::string> lastError_;
    std::vector<HelperEvent> recent_;
};

}  // namespace tr::app
