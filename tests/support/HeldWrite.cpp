/*
 * Keeps one pwrite suspended in the kernel by giving it a source buffer whose tail has no pages
 * behind it. The constructor fills the head, registers the tail with a userfaultfd and starts a
 * thread that writes the whole buffer; copying the tail raises a fault that stays unanswered.
 * waitUntilHeld reads the message of that fault, and release supplies the pages and joins the
 * writer.
 */
#include "tests/support/HeldWrite.hpp"

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace tr::testing {

HeldWrite::HeldWrite(const std::string& path, char head, size_t headBytes, char held, size_t heldBytes)
    : headBytes_(headBytes), heldBytes_(heldBytes), held_(held) {
    // The destructor does not run for a constructor that throws, so what was acquired is given
    // back here. The text is built first, as the cleanup calls may change errno.
    const auto fail = [&](const char* what) {
        const std::string text = std::string(what) + ": " + std::strerror(errno);
        if (buffer_) ::munmap(buffer_, headBytes_ + heldBytes_);
        if (faults_ >= 0) ::close(faults_);
        if (file_ >= 0) ::close(file_);
        throw std::runtime_error(text);
    };
    file_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (file_ < 0) fail("open");
    // Root may hold faults the kernel takes while copying from the buffer.
    faults_ = static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
    if (faults_ < 0) fail("userfaultfd");
    uffdio_api api{};
    api.api = UFFD_API;
    if (::ioctl(faults_, UFFDIO_API, &api) != 0) fail("UFFDIO_API");
    void* mapped = ::mmap(nullptr, headBytes_ + heldBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) fail("mmap");
    buffer_ = static_cast<char*>(mapped);
    std::memset(buffer_, head, headBytes_);
    uffdio_register reg{};
    reg.range.start = reinterpret_cast<uintptr_t>(buffer_ + headBytes_);
    reg.range.len = heldBytes_;
    reg.mode = UFFDIO_REGISTER_MODE_MISSING;
    if (::ioctl(faults_, UFFDIO_REGISTER, &reg) != 0) fail("UFFDIO_REGISTER");
    // Started only once the tail is registered: before that the kernel would fill it with zero
    // pages and nothing would hold the write.
    writer_ = std::thread([this] { written_ = ::pwrite(file_, buffer_, headBytes_ + heldBytes_, 0); });
}

// Takes the message off the descriptor, so another call after a true one waits for a further
// fault.
bool HeldWrite::waitUntilHeld(std::chrono::milliseconds limit) {
    pollfd p{faults_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    uffd_msg message{};
    return ::read(faults_, &message, sizeof message) == sizeof message && message.event == UFFD_EVENT_PAGEFAULT;
}

ssize_t HeldWrite::release() {
    if (released_) return written_;
    released_ = true;
    std::vector<char> tail(heldBytes_, held_);
    uffdio_copy copy{};
    copy.dst = reinterpret_cast<uintptr_t>(buffer_ + headBytes_);
    copy.src = reinterpret_cast<uintptr_t>(tail.data());
    copy.len = heldBytes_;
    if (::ioctl(faults_, UFFDIO_COPY, &copy) != 0) {
        // Nothing may stay held: unregistering lets the write fault in zeros.
        uffdio_range range{copy.dst, heldBytes_};
        ::ioctl(faults_, UFFDIO_UNREGISTER, &range);
    }
    // The writer thread sets written_, so it is read only after the join.
    writer_.join();
    return written_;
}

HeldWrite::~HeldWrite() {
    release();
    ::munmap(buffer_, headBytes_ + heldBytes_);
    ::close(faults_);
    ::close(file_);
}

}  // namespace tr::testing
