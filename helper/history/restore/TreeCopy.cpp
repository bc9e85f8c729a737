/*
 * Runs the shared tree copy for one restore. An adapter passes the walk's counts, cancel checks
 * and per-item calls to the job and hooks; the walk's own errors are made anew as restore errors,
 * while errors of other domains go back unchanged.
 */
#include "helper/history/restore/TreeCopy.hpp"

#include "helper/history/restore/RestoreErrors.hpp"
#include "shared/safefs/TreeCopy.hpp"

namespace tr::history {

namespace {

class JobProgress final : public TreeCopyProgress {
public:
    JobProgress(RestoreJob& job, const TreeCopyHooks& hooks) : job_(job), hooks_(hooks) {}
    bool cancelRequested() const override { return job_.cancelRequested(); }
    void addCopied(int64_t items, int64_t bytes) override { job_.addCopied(items, bytes); }
    void beforeItem() override {
        // A default TreeCopyHooks holds an empty std::function, and calling that would throw
        // std::bad_function_call.
        if (hooks_.beforeItem) hooks_.beforeItem();
    }

private:
    // Job and hooks are borrowed: the adapter lives on copyRestoreTree's stack and is gone before
    // the caller's references end.
    RestoreJob& job_;
    const TreeCopyHooks& hooks_;
};

}  // namespace

Status copyRestoreTree(const SafeFS::Directory& sourceFolder, std::string_view sourceName,
                       const SafeFS::Directory& targetFolder, std::string_view targetName, RestoreJob& job,
                       const TreeCopyHooks& hooks, std::optional<SafeFS::Owner> owner) {
    JobProgress progress(job, hooks);
    auto copied = copyTree(sourceFolder, sourceName, targetFolder, targetName, progress,
                           SafeFS::MetadataOptions{.clearSetID = true, .owner = owner});
    // The walk's own sentences travel as the restore's general error.
    if (!copied && copied.error().domain == kTreeCopyErrorDomain) return restoreError(copied.error().description);
    return copied;
}

}  // namespace tr::history
