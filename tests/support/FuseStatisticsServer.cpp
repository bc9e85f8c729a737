/*
 * Plays the user-space side of a FUSE connection, so that a test decides when a file system's
 * statistics are answered. One thread reads the kernel's requests, answers the handshake and
 * attribute queries at once and queues statistics requests until they are released and their delay
 * has passed. The other methods steer that thread through flags under the shared lock, and it must
 * be joined before the device is closed.
 */
#include "tests/support/FuseStatisticsServer.hpp"

#include <linux/fuse.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

namespace tr::testing {
namespace {

// Header and payload go out in a single write, because the kernel takes one write as one whole
// reply. The length covers both: 16 bytes of header and 80 of statistics make 96. `unique` ties
// the reply to its request.
template <typename Payload>
void reply(int device, uint64_t unique, const Payload& payload) {
    std::vector<char> out(sizeof(fuse_out_header) + sizeof(Payload));
    fuse_out_header header{};
    header.len = static_cast<uint32_t>(out.size());
    header.unique = unique;
    std::memcpy(out.data(), &header, sizeof header);
    std::memcpy(out.data() + sizeof header, &payload, sizeof payload);
    (void)!::write(device, out.data(), out.size());
}

void fail(int device, uint64_t unique, int error) {
    fuse_out_header header{};
    header.len = sizeof header;
    // The protocol wants a negated errno, and an error reply carries no payload.
    header.error = -error;
    header.unique = unique;
    (void)!::write(device, &header, sizeof header);
}

}  // namespace

FuseStatisticsServer::FuseStatisticsServer(UnansweredFuseMount& mount, Figures figures, bool held,
                                           std::chrono::milliseconds delay)
    : mount_(mount), figures_(figures), delay_(delay), released_(!held) {
    // Started in the body, when the members that the thread reads have been initialised.
    thread_ = std::thread([this] { serve(); });
}

FuseStatisticsServer::~FuseStatisticsServer() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    // The thread notices the flag after its current poll, which lasts 20 ms at most. The device is
    // left open here.
    if (thread_.joinable()) thread_.join();
}

void FuseStatisticsServer::release() {
    {
        std::lock_guard guard(lock_);
        released_ = true;
    }
    changed_.notify_all();
}

void FuseStatisticsServer::endConnection() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    // Closing first could let the thread read from a descriptor number that has been reused. After
    // this join the destructor finds nothing left to join.
    if (thread_.joinable()) thread_.join();
    // The last descriptor of the connection: the kernel fails what it holds.
    if (mount_.device >= 0) ::close(std::exchange(mount_.device, -1));
}

bool FuseStatisticsServer::statisticsAsked(int count, std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    // `count` is the total since construction, and requests count on arrival, answered or not.
    // False means the limit ran out.
    return changed_.wait_for(guard, limit, [&] { return statisticsRequests_ >= count; });
}

void FuseStatisticsServer::serve() {
    const int device = mount_.device;
    std::vector<char> buffer(1 << 20);
    // Statistics asked and not yet answered: their request ids and arrival.
    std::deque<std::pair<uint64_t, std::chrono::steady_clock::time_point>> asked;
    for (;;) {
        {
            std::unique_lock guard(lock_);
            if (stopping_) return;
            // The delay is the same for all requests, so the oldest is due first and the loop can
            // stop at one that is not. With a delay of 100 ms, a request is answered at the first
            // round after 100 ms.
            while (released_ && !asked.empty() && std::chrono::steady_clock::now() >= asked.front().second + delay_) {
                fuse_statfs_out out{};
                out.st.blocks = figures_.blocks;
                out.st.bfree = figures_.freeBlocks;
                out.st.bavail = figures_.availableBlocks;
                out.st.bsize = out.st.frsize = figures_.blockSize;
                out.st.namelen = 255;
                reply(device, asked.front().first, out);
                asked.pop_front();
            }
        }
        pollfd readable{device, POLLIN, 0};
        // The short timeout brings the loop back to the stop flag and the queue when no request
        // arrives; a blocking read would hold up both.
        if (::poll(&readable, 1, 20) <= 0 || !(readable.revents & POLLIN)) continue;
        const ssize_t n = ::read(device, buffer.data(), buffer.size());
        if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) {
            // An interrupted read, nothing to read or a request withdrawn meanwhile (ENOENT) is
            // passed over.
            if (n < 0 && errno != EINTR && errno != EAGAIN && errno != ENOENT) return;  // the connection ended
            continue;
        }
        fuse_in_header in{};
        std::memcpy(&in, buffer.data(), sizeof in);
        switch (in.opcode) {
            case FUSE_INIT: {
                fuse_init_in init{};
                // An older kernel sends a shorter structure, so just the bytes that arrived are
                // copied and the rest stays zero.
                std::memcpy(&init, buffer.data() + sizeof in,
                            std::min<size_t>(sizeof init, static_cast<size_t>(n) - sizeof in));
                fuse_init_out out{};
                out.major = FUSE_KERNEL_VERSION;
                // Both sides speak the lower minor version: a kernel at 31 and headers at 38
                // settle on 31.
                out.minor = std::min<uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
                out.max_readahead = init.max_readahead;
                out.max_write = 4096;
                out.time_gran = 1;
                reply(device, in.unique, out);
                break;
            }
            case FUSE_GETATTR: {
                // Whatever node is asked about is described as a directory. The zeroed validity
                // time keeps the kernel from caching the answer.
                fuse_attr_out out{};
                out.attr.ino = in.nodeid;
                out.attr.mode = S_IFDIR | 0755;
                out.attr.nlink = 2;
                out.attr.blksize = figures_.blockSize;
                reply(device, in.unique, out);
                break;
            }
            case FUSE_STATFS: {
                std::lock_guard guard(lock_);
                // Queued instead of answered; the top of the loop replies. The notification wakes
                // statisticsAsked.
                asked.emplace_back(in.unique, std::chrono::steady_clock::now());
                ++statisticsRequests_;
                changed_.notify_all();
                break;
            }
            case FUSE_INTERRUPT:
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
                break;  // no answer expected
            default:
                // Refusing an unsupported request keeps its caller from waiting for a reply.
                fail(device, in.unique, ENOSYS);
        }
    }
}

}  // namespace tr::testing
