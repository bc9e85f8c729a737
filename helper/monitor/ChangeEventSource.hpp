// Where the change monitor's events come from: recursive inotify in the
// helper, a fake in tests. Batches may arrive on any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/inotify/TreeWatch.hpp"

namespace tr::monitor {

using inotify::ChangeEvent;

class ChangeEventSource {
public:
    enum class Start { started, createFailed, startFailed };
    using Deliver = std::function<void(std::vector<ChangeEvent>)>;

    virtual ~ChangeEventSource() = default;
    // Replaces whatever ran before.
    virtual Start start(const std::vector<std::string>& roots, Deliver deliver) = 0;
    // No batch is delivered once this returns.
    virtual void stop() = 0;
};

class InotifyEventSource final : public ChangeEventSource {
public:
    struct Options {
        size_t watchCap = 0;  // 0: TreeWatch's default
        std::shared_ptr<std::atomic<bool>> holdReader;
        std::function<bool(const std::string&)> skip;  // null: the helper's mount folders
    };
    InotifyEventSource() = default;
    explicit InotifyEventSource(Options options) : options_(std::move(options)) {}
    Start start(const std::vector<std::string>& roots, Deliver deliver) override;
    void stop() override { watch_.reset(); }
    // Why the last start failed.
    const std::string& failureDetail() const { return detail_; }

private:
    Options options_;
    std::unique_ptr<inotify::TreeWatch> watch_;
    std::string detail_;
};

}  // namespace tr::monitor
