// Reading back the diagnostics file a test's host wrote.
#pragma once

#include <fstream>
#include <string>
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

}  // namespace tr::findersync::testing
