/*
 * A thread sleeps in poll on two descriptors, the fanotify group and an eventfd, and answers each
 * permission event with FAN_ALLOW, which releases the opener. The first open by the watched pid
 * runs the callback before that answer, then sets the flag waitUntilOpened() sleeps on. The
 * destructor signals the eventfd, joins the thread and then closes both descriptors.
 */
#include "tests/support/OpenWatch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cstdint>

namespace tr::testing {

OpenWatch::OpenWatch(const std::string& path, pid_t pid, std::function<void()> atOpen)
    : pid_(pid), atOpen_(std::move(atOpen)) {
    fanotify_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    // On failure no thread starts and fanotify_ is -1 again, so watching() is false; stop_ is left
    // to the destructor.
    if (fanotify_ < 0 || stop_ < 0 || ::fanotify_mark(fanotify_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()) != 0) {
        if (fanotify_ >= 0) ::close(fanotify_);
        fanotify_ = -1;
        return;
    }
    thread_ = std::thread([this] { serve(); });
}

OpenWatch::~OpenWatch() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);
        thread_.join();
    }
    // Any open still waiting is let through.
    if (fanotify_ >= 0) ::close(fanotify_);
    if (stop_ >= 0) ::close(stop_);
}

bool OpenWatch::waitUntilOpened(std::chrono::milliseconds timeout) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, timeout, [this] { return opened_; });
}

void OpenWatch::serve() {
    alignas(fanotify_event_metadata) char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{fanotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        const ssize_t n = ::read(fanotify_, buffer, sizeof buffer);
        if (n <= 0) continue;
        auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
        for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
            if (event->pid == pid_ && (event->mask & FAN_OPEN_PERM)) {
                // The callback runs with the mutex held, so it must not call waitUntilOpened().
                std::lock_guard lock(lock_);
                if (!opened_) {
                    atOpen_();
                    opened_ = true;
                    changed_.notify_all();
                }
            }
            if (event->mask & FAN_OPEN_PERM) {
                const fanotify_response allow{event->fd, FAN_ALLOW};
                (void)!::write(fanotify_, &allow, sizeof allow);
            }
            // Each event brings its own descriptor, and the answer names it by number, so it is
            // closed only after the answer.
            if (event->fd >= 0) ::close(event->fd);
        }
    }
}

}  // namespace tr::testing
