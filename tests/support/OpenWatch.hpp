// A fanotify permission mark on one file: every open of it waits for this
// watch's thread, which lets it through; the first open by the watched
// process first runs `atOpen`. That open has its descriptor number by then,
// so `atOpen` acts on what that process does next (the next open it makes).
// Closing the watch lets every waiting open through.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tr::testing {

class OpenWatch {
public:
    OpenWatch(const std::string& path, pid_t pid, std::function<void()> atOpen);
    ~OpenWatch();
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    // Whether the mark is in place.
    bool watching() const { return fanotify_ >= 0; }
    // Whether the watched process opened the file (and `atOpen` ran) within `timeout`.
    bool waitUntilOpened(std::chrono::milliseconds timeout);

private:
    void serve();

    pid_t pid_;
    std::function<void()> atOpen_;
    int fanotify_ = -1;
    int stop_ = -1;
    std::mutex lock_;
    std::condition_variable changed_;
    bool opened_ = false;
    std::thread thread_;
};

}  // namespace tr::testing
