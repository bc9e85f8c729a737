// The comparison result the benchmarks share: `count` rows over a few deep
// folders, every fiftieth name not ASCII, every kind in turn, moves with
// their old paths.
#pragma once

#include <string>
#include <vector>

#include "shared/diff/DiffResult.hpp"

namespace tr::bench {

inline DiffResult makeDiffResult(size_t count) {
    using Kind = DiffResult::ChangeKind;
    std::vector<DiffResult::Row> rows;
    rows.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        std::string path = "/home/user" + std::to_string(i % 7) + "/Projects/p" + std::to_string(i % 113) +
                           "/src/module" + std::to_string(i % 997) + "/file" + std::to_string(i) +
                           (i % 50 == 0 ? "-r\xC3\xA9sum\xC3\xA9.txt" : ".txt");
        Kind kind = static_cast<Kind>(i % 5);
        DiffResult::Row row{path, kind, DiffResult::EntryType::file, std::nullopt, std::nullopt,
                            std::nullopt, std::nullopt, std::nullopt};
        if (kind != Kind::added) {
            row.oldSize = static_cast<int64_t>(i * 17);
            row.oldMTimeNS = 1700000000000000000 + static_cast<int64_t>(i);
        }
        if (kind != Kind::deleted) {
            row.newSize = static_cast<int64_t>(i * 19);
            row.newMTimeNS = 1700000100000000000 + static_cast<int64_t>(i);
        }
        if (kind == Kind::moved) row.oldPath = path + ".old";
        rows.push_back(std::move(row));
    }
    return DiffResult("1b4e28ba-2fa1-11d2-883f-0016d3cca427", 1200, 1850, std::move(rows), {}, true,
                      static_cast<int64_t>(count) + 50000);
}

}  // namespace tr::bench
