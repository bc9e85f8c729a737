// Copies out of a mounted snapshot into the user's own folders, made by the
// application as the user. An item is reached from its mount root by
// descriptors and copied into a temporary sibling of its destination, then
// placed with one rename: a failed or cancelled copy leaves the item it
// would replace as it was and no half copy behind.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QString>

#include "app/core/helper/HelperCalls.hpp"
#include "shared/core/Result.hpp"
#include "shared/safefs/SafeFS.hpp"
#include "shared/safefs/TreeCopy.hpp"

namespace tr::app {

inline constexpr const char* kComparisonErrorDomain = "Tessarune";
enum class ComparisonErrorCode : int64_t {
    sourceNotFound = 2,
    destinationTaken = 6,
    noValidName = 7,
};

// A row path the window may act on: absolute, every component a real name
// (no empty, "." or ".." one), no NUL, and no U+FFFD (a name that was not
// UTF-8 cannot be named again from its decoded text).
bool isActionableRowPath(std::string_view rowPath);
// The alert for a row path that is not.
QString cannotOpenFromSnapshotText(std::string_view rowPath);

// One item of a mounted snapshot: its folder, held open, and its name.
struct SnapshotItem {
    SafeFS::Directory folder;
    std::string name;
    struct ::stat status {};
};

// Opens the row's folder below the mount root confined (no link followed,
// no mount crossed) and looks at the item without following it. Anything
// missing on the way, a link or a mount included, is "not found" (ENOENT);
// the process's own rights decide the rest.
Result<SnapshotItem> openSnapshotItem(const std::string& mountRoot, std::string_view rowPath);

// Progress of one copy, shared between the worker and the GUI thread.
class CopyProgress final : public TreeCopyProgress {
public:
    void cancel() { cancelled_ = true; }
    bool cancelRequested() const override { return cancelled_; }
    void addCopied(int64_t items, int64_t bytes) override {
        items_ += items;
        bytes_ += bytes;
    }
    void beforeItem() override {
        if (beforeItemHook) beforeItemHook();
    }
    int64_t items() const { return items_; }
    int64_t bytes() const { return bytes_; }

    // Tests change the destination or cancel mid-copy here.
    std::function<void()> beforeItemHook;
    // Tests put a link in a folder's place here, after it was opened and
    // before its mode changes, while a temporary or replaced item is removed.
    std::function<void(const std::string& name)> beforeModeChangeHook;

private:
    std::atomic<bool> cancelled_{false};
    std::atomic<int64_t> items_{0};
    std::atomic<int64_t> bytes_{0};
};

struct PlacedItem {
    std::string path;
    // The replaced item, under its temporary name, when removing it failed.
    std::optional<std::string> leftover;
};

// The temporary sibling's name for `name`: ".<name>.trn-restore-<random>".
std::string restoreTemporaryName(std::string_view name);

// Copies `item` to the absolute path `destination`, whose folders are walked
// to following no link (ELOOP when one is on the way). With `replaceExisting`
// (the user chose to replace what is there) an existing item is exchanged
// with the copy and then removed; otherwise the copy only takes a free name
// (code 6 when one appeared meanwhile). Blocking: run it on a worker.
Result<PlacedItem> restoreItem(const SnapshotItem& item, const std::string& destination, bool replaceExisting,
                               CopyProgress& progress);

// The path the user chose in a panel, with the links in its folders
// resolved once, at the choice (a /home that is a link stays usable); the
// last name is kept as chosen. Only links of root or of the chooser are
// followed: a path through another user's link, or one that cannot be
// resolved, stays as it is, and the copy refuses it.
// The copy then walks to that folder following no link, so a folder swapped
// for a link after the choice fails the copy instead of redirecting it.
std::string resolvedChoice(const std::string& path, bool isFolder);
// Tests swap a link here, after its owner was checked and before it is read.
using LinkCheckedHook = std::function<void(const std::string& link)>;
std::string resolvedChoice(const std::string& path, bool isFolder, const LinkCheckedHook& afterLinkChecked);

// Starts a copy on the offloader's worker and hands back its progress, which
// the GUI thread shows and may cancel; `done` gets the copy's value on the
// GUI thread unless `context` has gone. A cancelled copy removes its own
// temporary before it ends.
template <class R>
std::shared_ptr<CopyProgress> startCopy(Offloader& offloader, QObject* context,
                                        std::function<R(CopyProgress&)> work, std::function<void(R)> done) {
    auto progress = std::make_shared<CopyProgress>();
    offloader.call<R>(
        context, [progress, work = std::move(work)] { return work(*progress); }, std::move(done));
    return progress;
}

// Where a restore's panel opens: the live folder the rows' items are in on
// the volume (for several, the deepest one holding them all), or the nearest
// one above it that is still there, never one reached through a link; the
// home folder while the volume is not mounted.
QString restoreStartFolder(const std::optional<std::string>& volumeMountPath,
                           const std::vector<std::string>& rowPaths);

// The alert naming a replaced item that could not be removed.
QString leftoverText(const std::string& leftover);

// A restore of several files into one folder: each row stands by itself.
struct FileToRestore {
    std::string rowPath;
    // The mount root of the row's snapshot, or the lease's failure.
    Result<std::string> mountRoot;
};
struct SeveralFilesOutcome {
    int64_t restored = 0;
    std::vector<std::string> failures;  // "<row path>: <error>"
    bool cancelled = false;
    std::string folder;  // where they went, the chosen folder's links resolved
};
SeveralFilesOutcome restoreFiles(const std::vector<FileToRestore>& rows, const std::string& folder,
                                 CopyProgress& progress);
// "Restored <n> file(s) to <folder>", the count grouped for the locale; empty
// when nothing was restored.
QString severalFilesNotice(const SeveralFilesOutcome& outcome, const std::string& folder);
// The summary alert; empty without failures.
QString severalFilesAlert(const SeveralFilesOutcome& outcome);

}  // namespace tr::app
