// One pwrite that begins and stays inside the kernel until released: the
// tail of its source buffer is missing memory that a userfaultfd holds
// back. The file's status and modification times are set and the head is
// copied in when the write begins; the tail lands only after release().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

namespace tr::testing {

class HeldWrite {
public:
    // Writes `headBytes` of `head` then `heldBytes` of `held` at offset 0 of
    // the file (which must exist); both sizes whole pages.
    HeldWrite(const std::string& path, char head, size_t headBytes, char held, size_t heldBytes);
    ~HeldWrite();
    HeldWrite(const HeldWrite&) = delete;
    HeldWrite& operator=(const HeldWrite&) = delete;

    // Whether the write reached the held tail within `limit`.
    bool waitUntilHeld(std::chrono::milliseconds limit);
    // Supplies the tail; the write completes. Answers what pwrite answered.
    ssize_t release();

private:
    int file_ = -1;
    int faults_ = -1;
    char* buffer_ = nullptr;
    size_t headBytes_, heldBytes_;
    char held_;
    bool released_ = false;
    ssize_t written_ = -1;
    std::thread writer_;
};

}  // namespace tr::testing
