// A whole tree's entries in path order, held compactly: each path is kept as
// the length it shares with the path before it plus the rest, so a tree of a
// million deep paths takes tens of megabytes instead of hundreds. Read in
// order only; built by appending, then shared read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "shared/rules/SnapshotIndex.hpp"

namespace tr::SnapshotIndex {

class SortedEntryList {
public:
    SortedEntryList() = default;
    explicit SortedEntryList(const std::vector<Entry>& entries);

    // Room for `count` entries, so the list never holds two copies of its
    // records while it grows.
    void reserve(size_t count) { records_.reserve(count); }
    // Any order is kept as given; ascending paths keep it small.
    void push_back(const Entry& entry);

    size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }

    // Each entry in order; the entry lives until the next call.
    void forEach(const std::function<void(const Entry&)>& visit) const;
    std::vector<Entry> entries() const;


private:
    struct Record {
        uint64_t inode = 0;
        uint64_t parentInode = 0;
        int64_t size = 0;
        int64_t mtimeNS = 0;
        int64_t metaBits = 0;
        int64_t generation = 0;
        uint32_t sharedLength = 0;  // bytes taken over from the path before
        uint32_t restLength = 0;    // bytes that follow in `rest_`
        EntryType type = EntryType::file;
    };
    // The rests in blocks of kBlockBytes, each record's rest whole in one
    // block (a longer rest gets a block of its own): a grown single string
    // would copy everything at each doubling and hold both copies meanwhile.
    static constexpr size_t kBlockBytes = size_t(1) << 20;
    std::vector<Record> records_;
    std::vector<std::string> blocks_;
    std::string lastPath_;
};

}  // namespace tr::SnapshotIndex
