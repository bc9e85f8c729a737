// Pieces the command files share and nobody outside the tool needs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/CLI.hpp"
#include "cli/Operands.hpp"
#include "cli/Terminal.hpp"

namespace tr::cli {

// The spinner over one helper call, shown only when standard error is a
// terminal; stop() before anything else is printed.
class SpinnerScope {
public:
    SpinnerScope(bool isTerminal, ErrWriter err, std::string message) {
        if (isTerminal) spinner_ = std::make_unique<Spinner>(std::move(err), std::move(message));
    }
    void stop() {
        if (spinner_) spinner_->stop();
    }

private:
    std::unique_ptr<Spinner> spinner_;
};

inline bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// The words that do not begin with "-", in order.
inline std::vector<std::string> operandsOf(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (auto& a : args)
        if (!startsWith(a, "-")) out.push_back(a);
    return out;
}

// "<volume name in lower case>@<snapshot name>"
std::string snapshotLabel(const APFSVolume& volume, const std::string& name);
std::string lowercasedName(const APFSVolume& volume);

}  // namespace tr::cli
