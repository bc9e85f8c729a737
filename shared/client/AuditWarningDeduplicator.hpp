// Each distinct audit-warning text is reported once per process (the newest
// 64 texts are remembered).
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace tr::client {

class AuditWarningDeduplicator {
public:
    static constexpr size_t kCapacity = 64;
    static AuditWarningDeduplicator& shared();

    bool shouldReport(const std::string& text);

private:
    std::mutex lock_;
    std::deque<std::string> messages_;
};

}  // namespace tr::client
