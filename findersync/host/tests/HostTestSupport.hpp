// Reading back the diagnostics file a test's host wrote; helper calls on
// threads of their own.
#pragma once

#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include <nlohmann/json.hpp>

namespace tr::findersync::testing {

inline std::vector<nlohmann::json> readRecords(const std::string& file) {
    std::vector<nlohmann::json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
}

inline void ensureApplication() {
    static int argc = 1;
    static char name[] = "findersync-host-tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

inline void pump() {
    for (int i = 0; i < 20; ++i) QCoreApplication::sendPostedEvents();
}

// Each call on a thread of its own, so answers race each other and the
// test's thread as the lookup queue's workers do.
class CallThreads {
public:
    ~CallThreads() { joinAll(); }
    void start(std::function<void()> body) {
        std::lock_guard guard(lock_);
        threads_.emplace_back(std::move(body));
    }
    // Joins every thread, those started meanwhile too.
    void joinAll() {
        for (;;) {
            std::vector<std::thread> taken;
            {
                std::lock_guard guard(lock_);
                taken.swap(threads_);
            }
            if (taken.empty()) return;
            for (auto& t : taken) t.join();
        }
    }

private:
    std::mutex lock_;
    std::vector<std::thread> threads_;
};

}  // namespace tr::findersync::testing
