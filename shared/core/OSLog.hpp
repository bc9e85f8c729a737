// The unified log of every process: the journal with subsystem and category
// fields, falling back to standard error where no journal runs.
#pragma once

#include <string_view>

namespace tr::oslog {

enum class Level { debug, info, notice, error, fault };

void write(std::string_view subsystem, std::string_view category, Level level, std::string_view message);

// A handle bound to one subsystem and category.
class Logger {
public:
    Logger(std::string_view subsystem, std::string_view category) : subsystem_(subsystem), category_(category) {}
    void info(std::string_view m) const { write(subsystem_, category_, Level::info, m); }
    void notice(std::string_view m) const { write(subsystem_, category_, Level::notice, m); }
    void error(std::string_view m) const { write(subsystem_, category_, Level::error, m); }
    void debug(std::string_view m) const { write(subsystem_, category_, Level::debug, m); }

private:
    std::string_view subsystem_;
    std::string_view category_;
};

}  // namespace tr::oslog
