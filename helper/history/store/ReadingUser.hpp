// Whose history reads the current thread makes: a user who is not an
// administrator (for a comparison or any other read), or nobody, which is
// root, an administrator or the helper's own work. The read pool keeps one
// reader that no user can take and lends each user one at a time (one more
// for that user's comparison), so a few users' long reads cannot hold up
// everyone else's.
#pragma once

#include <cstdint>
#include <optional>

namespace tr::history {

struct ReadingUser {
    uint32_t uid = 0;
    bool comparison = false;
    auto operator<=>(const ReadingUser&) const = default;
};

// A call's key among the reads waiting for a reader, taken when its first
// read comes; each later read of the call waits by the same key. Kept by the
// store that gave it; it holds no reader and no place between two reads.
struct CallPlace {
    const void* store = nullptr;
    double place = 0;  // seconds on the steady clock
    double use = 0;
    uint64_t call = 0;
};

// Names the reader for the reads of this thread while it lives, one call's;
// the previous one comes back after. Ends before the store it read from.
class ReadingUserScope {
public:
    explicit ReadingUserScope(std::optional<ReadingUser> user);
    ~ReadingUserScope();
    ReadingUserScope(const ReadingUserScope&) = delete;
    ReadingUserScope& operator=(const ReadingUserScope&) = delete;

private:
    std::optional<ReadingUser> saved_;
    CallPlace place_;
    CallPlace* savedPlace_;
};

// While it lives, the pooled reader the current thread reads through (if
// any) counts as given back: its place is free for others' reads, and a
// connection is opened in its stead when one is needed. For a thread that
// waits on something slow in the middle of its read (a permission check
// into a mount that may never answer); its read goes on afterwards, over
// the pool's size until it ends.
class ReaderSetAside {
public:
    ReaderSetAside();
    ~ReaderSetAside();
    ReaderSetAside(const ReaderSetAside&) = delete;
    ReaderSetAside& operator=(const ReaderSetAside&) = delete;

private:
    void* store_ = nullptr;  // the SnapshotHistoryStore whose reader it is
};

}  // namespace tr::history
