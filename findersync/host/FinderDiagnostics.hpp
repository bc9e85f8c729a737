// The extension's own diagnostics file: one JSON object per line, keys
// sorted, every value a string. Writers only enqueue; one serial queue
// appends, and rotates the file to ".previous" at 2 MiB.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "shared/core/Error.hpp"
#include "shared/core/InstallationState.hpp"
#include "shared/runtime/Clock.hpp"
#include "shared/runtime/DispatchQueue.hpp"

namespace tr::findersync {

using DiagnosticFields = std::map<std::string, std::string>;

// An error as a record names it: its domain and code, never its sentence.
std::string diagnosticErrorName(const Error& error);

class FinderDiagnostics {
public:
    static constexpr uint64_t kRotationSize = 2 * 1024 * 1024;
    static constexpr const char* kFileName = "finder-diagnostics.jsonl";
    static constexpr const char* kPreviousFileName = "finder-diagnostics.previous.jsonl";

    struct Options {
        std::string folder;  // empty: <user data>/Tessarune
        runtime::Clock* clock = nullptr;
        std::string version;  // empty: the build's version
        // Where a failed write is reported; empty: the journal.
        std::function<void(const std::string&)> log;
        // Once gone, nothing is written: the folder stays removed.
        const InstallationState* installation = nullptr;
    };
    explicit FinderDiagnostics(Options options);
    // Pending records still reach the file.
    ~FinderDiagnostics();

    // Returns at once; records are written in the order of the calls.
    void record(const std::string& event, DiagnosticFields fields = {});
    // Waits until every record submitted so far is written.
    void flush();

    const std::string& folder() const { return options_.folder; }
    static std::string defaultFolder();

private:
    void write(const std::string& event, DiagnosticFields fields);

    Options options_;
    std::shared_ptr<runtime::DispatchQueue> queue_;
};

}  // namespace tr::findersync
