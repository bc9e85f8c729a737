// How long each listing that answers names takes a user, and the work it
// does, for names that lie only in trees of a root-only folder against names
// that exist nowhere. Shared by the installed tests and the hidden-names bench.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper/service/tests/ServiceTestSupport.hpp"

namespace tr::testing {

// The history selectors these time, and the ones they wait with.
inline constexpr const char* kIndexed = "indexedXIDsOnVolume:reply:";
inline constexpr const char* kVersions = "fileVersionsOnVolume:path:reply:";
inline constexpr const char* kUnion = "unionChildEntriesOnVolume:parentPath:reply:";
inline constexpr const char* kSearch = "searchAllVersionsOnVolume:query:requestID:reply:";
inline constexpr const char* kEntries = "getSnapshotEntriesOnVolume:xid:parentPath:reply:";
inline constexpr const char* kEntrySearch = "searchSnapshotEntriesOnVolume:xid:query:reply:";
inline constexpr const char* kSubtree = "compareSubtreeOnVolume:path:xidA:xidB:reply:";
inline constexpr const char* kRequest = "0A1B2C3D-0000-4000-8000-0000000000AA";

// Takes a snapshot of the harness's volume through the helper: its XID.
uint64_t takeXID(ServiceHarness& h, const std::string& label);
// Waits for the helper's background indexing of `xids`.
bool indexed(ServiceHarness& h, const std::set<uint64_t>& xids,
             std::chrono::seconds patience = std::chrono::seconds(90));

// The times the helper took for a run of calls on one connection, in order,
// with their replies.
using TimedCall = std::pair<std::string, nlohmann::json>;
std::vector<std::pair<double, nlohmann::json>> timedCalls(ServiceHarness& h, const std::vector<TimedCall>& list,
                                                          uid_t asUser);
double median(std::vector<double> values);

// A volume where trees of a root-only folder lie at snapshot one, and what
// became of them by the newest snapshot.
struct HiddenTreeFixture {
    const char* name;
    // Where tree i lies, and what is deleted after snapshot one.
    std::function<std::string(int)> tree;
    std::vector<std::string> closed, deleted;
    // The mode the deleted folders are made again with, if any.
    std::optional<mode_t> madeAgain;
    int trees = 20, filesPerTree = 50;
    // Snapshots taken between the two, holding what snapshot one holds.
    int snapshotsBetween = 0;
    // Whether the searches ask for a name that lies in every tree.
    bool searchesMatchEveryTree = false;
    // Whether a file is written in one of the trees before each snapshot
    // between: the trees change inside between all their snapshots.
    bool editedBetweenSnapshots = false;
    // What becomes of a folder in the trees before each snapshot between:
    // the one made before the last is deleted, or one folder is replaced,
    // so that a folder below "/secret" goes away between each two.
    enum class SubfolderChurn { none, deleted, replaced };
    SubfolderChurn subfoldersBetweenSnapshots = SubfolderChurn::none;
    // Folders "/open/c<k>" the caller sees, each with "file-v-<f>.txt" and
    // "file-v-<f>.tx_": a search matching every tree matches these too,
    // and its twin for no name matches only these.
    int visibleCopies = 0;
};

// "/secret/d<i>"
std::string inSecret(int d);

struct HiddenTreeVolume {
    std::string uuid;
    uint64_t one = 0, two = 0;
    // Whether "/secret/live/file-live.txt" stays inside a closed "/secret"
    // that stays (open folders gone below it).
    bool staysThere = false;
    static constexpr const char* kStays = "/secret/live/file-live.txt";
};
// Builds the fixture on the harness's volume (reachable by others, with
// "/open/file-open.txt" beside the trees) and waits until every snapshot is
// indexed; nothing when they were not within `patience`.
std::optional<HiddenTreeVolume> buildHiddenTreeVolume(ServiceHarness& h, const HiddenTreeFixture& fixture,
                                                      std::chrono::seconds patience = std::chrono::seconds(90));

// One listing's times at one asking: the median of 15 hidden names and of
// 15 that exist nowhere, interleaved on one connection.
struct HiddenNameTimes {
    const char* listing;
    bool later;  // asked again by the same user, in the same trees
    double hiddenMs = 0, absentMs = 0;
    // Replies that were not what a hidden or absent name answers.
    std::vector<std::string> wrongReplies;
};
// Every listing that answers names, asked for hidden names and for names
// that exist nowhere: each by `asker`, or by a new account for each listing
// (for whom no tree was judged yet); then a second name in each tree by
// the same user.
std::vector<HiddenNameTimes> timeHiddenNames(ServiceHarness& h, const HiddenTreeFixture& fixture,
                                             const HiddenTreeVolume& volume, std::optional<uid_t> asker = std::nullopt);

// The snapshot mounts the helper makes for its checks, counted by the
// folders it makes for them in its mount folder.
class MountsMade {
public:
    explicit MountsMade(ServiceHarness& h);
    ~MountsMade();
    MountsMade(const MountsMade&) = delete;
    MountsMade& operator=(const MountsMade&) = delete;
    bool watching() const { return fd_ >= 0 && watch_ >= 0; }
    // Every mount folder's name seen so far.
    const std::set<std::string>& names() const { return names_; }
    // Those made since the last call.
    int take();

private:
    int fd_;
    int watch_;
    std::set<std::string> names_;
};

// The work the helper does for a user, counted by a test installation, not
// timed: checks run for the user, thousands of SQLite instructions of the
// user's reads, and snapshot mounts made for checks (whoever they were
// for: one call at a time).
class HelperWork {
public:
    HelperWork();
    ~HelperWork();
    HelperWork(const HelperWork&) = delete;
    HelperWork& operator=(const HelperWork&) = delete;
    // What the helper's environment needs for the counts, and the verdicts'
    // minute shortened to `verdictSeconds`.
    std::vector<std::string> environment(int verdictSeconds) const;
    // Once the helper runs.
    void watch(ServiceHarness& h) { mounts_.emplace(h); }
    struct Count {
        int mounts = 0;
        uint64_t checks = 0, readThousands = 0;
    };
    // Since the last take: the user's checks and reads, everyone's mounts.
    Count take(uid_t uid);

private:
    uint64_t linesOf(const std::string& file, uid_t uid, bool withThousands) const;
    std::string checks_, steps_;
    std::map<uid_t, Count> seen_;
    std::optional<MountsMade> mounts_;
};

// The time and the work of each call of a listing that answers names, for
// a name in a tree (`hidden`) and for its twin that lies nowhere (`absent`),
// sample by sample.
struct HiddenNameWork {
    const char* listing;
    bool later;  // the same accounts asked again
    std::vector<double> hiddenMs, absentMs;
    std::vector<HelperWork::Count> hidden, absent;
    std::vector<std::string> wrongReplies;
};
// Every listing that answers names, each asked `samples` times by a new
// account for a name in a tree and by another new account for a name that
// lies nowhere, each the account's first call; then, once the verdicts'
// minute (`verdictSeconds`, as the helper was told) is over, by the same
// accounts again for another name.
std::vector<HiddenNameWork> firstCallsOfNewAccounts(ServiceHarness& h, const HiddenTreeFixture& fixture,
                                                    const HiddenTreeVolume& volume, HelperWork& work, int samples,
                                                    int verdictSeconds);
// The names `timeHiddenNames` asks, each call on a connection of its own so
// that its work is told apart: every listing by a new account, whose first
// call (for a name that lies nowhere) is left out, then 15 hidden names each
// followed by its twin that lies nowhere; then a second name in each tree by
// the same account, within the verdicts' minute.
std::vector<HiddenNameWork> workOfHiddenNames(ServiceHarness& h, const HiddenTreeFixture& fixture,
                                              const HiddenTreeVolume& volume, HelperWork& work);

}  // namespace tr::testing
