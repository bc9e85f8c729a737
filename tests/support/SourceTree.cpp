/*
 * Looks up the source folder afresh on each call and flattens the README for tests that search it.
 */
#include "tests/support/SourceTree.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>

namespace tr::testing {

std::string sourceDirectory() {
    if (const char* s = std::getenv("TESSARUNE_SOURCE_DIR")) return s;
    return TR_SOURCE_DIR;
}

std::string readmeProse() {
    std::ifstream file(sourceDirectory() + "/README.md");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // "one\n  two" becomes "one two".
    return std::regex_replace(text, std::regex(R"(\s+)"), " ");
}

}  // namespace tr::testing
