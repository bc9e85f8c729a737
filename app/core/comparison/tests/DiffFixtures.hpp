// Small comparison results for the window's tests.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/helper/HelperCalls.hpp"
#include "app/core/comparison/DiffPresentation.hpp"
#include "app/core/comparison/DiffRequest.hpp"
#include "app/tests/QtTestSupport.hpp"

namespace tr::app::testing {

using Kind = DiffResult::ChangeKind;
using Type = DiffResult::EntryType;

// A bare row(path) is a modified file whose sizes and old path are unset, which is different from
// a size of 0.
inline DiffResult::Row row(std::string path, Kind kind = Kind::modified, Type type = Type::file,
                           std::optional<int64_t> oldSize = std::nullopt, std::optional<int64_t> newSize = std::nullopt,
                           std::optional<std::string> oldPath = std::nullopt) {
    DiffResult::Row r;
    r.path = std::move(path);
    r.kind = kind;
    r.type = type;
    r.oldSize = oldSize;
    r.newSize = newSize;
    r.oldPath = std::move(oldPath);
    return r;
}

// Rows keep their order, so tests can refer to them by index. The XIDs are parameters because they
// are part of the filter key: the same rows with another XID count as another result.
inline std::shared_ptr<const PreparedDiff> prepared(std::vector<DiffResult::Row> rows, uint64_t xidA = 1,
                                                    uint64_t xidB = 2) {
    auto result = std::make_shared<DiffResult>();
    result->volumeUUID = "vol";
    result->xidA = xidA;
    result->xidB = xidB;
    result->rows = std::move(rows);
    return PreparedDiff::prepare(std::move(result));
}

// A window's request: "Data", snapshots "a" (XID 3) and "b" (XID 7).
inline DiffRequest someRequest() {
    DiffRequest r;
    r.volumeID = "VOL";
    r.volumeName = "Data";
    r.snapA.name = "a";
    r.snapA.xid = 3;
    r.snapB.name = "b";
    r.snapB.xid = 7;
    return r;
}

// Every row shown, no rule on.
inline DiffFilterKey showAll() {
    // A default key has the ignore rules switched on, so they are cleared here; search and kinds
    // keep their defaults.
    DiffFilterKey k;
    k.ignoreSpotlight = k.ignoreTrashes = k.ignoreFSEvents = k.ignoreDSStore = k.ignoreDocRevisions = false;
    return k;
}

// Dereferences the optional directly, since without a cancel flag the pass is expected to finish.
inline DiffPresentation present(const std::shared_ptr<const PreparedDiff>& p, const DiffFilterKey& key = showAll()) {
    return *makePresentation(p, key);
}

// The presentation holds indexes into the result; this turns them into paths in the order shown.
inline std::vector<std::string> shownPaths(const DiffPresentation& p) {
    std::vector<std::string> out;
    for (uint32_t i : p.rows) out.push_back(p.row(i).path);
    return out;
}

// The comparison queue, run by hand.
class HeldQueue final : public Offloader {
public:
    void run(std::function<void()> w) override { work.push_back(std::move(w)); }
    // The queue must not be empty, as front() on an empty deque is undefined.
    void runNext() {
        auto w = std::move(work.front());
        work.pop_front();
        w();
        pump();
    }
    void runLast() {
        // Taken out before the call because the work may append more; popping afterwards would
        // drop the new entry instead.
        auto w = std::move(work.back());
        work.pop_back();
        w();
        pump();
    }
    // Also runs what the work itself queues, such as the tree build that follows a filter pass.
    void runAll() {
        while (!work.empty()) runNext();
    }
    std::deque<std::function<void()>> work;
};

}  // namespace tr::app::testing
