// The checkout the tests were built from, wherever ctest runs them.
#pragma once

#include <string>

namespace tr::testing {

// TESSARUNE_SOURCE_DIR as ctest sets it, else this build's source folder.
std::string sourceDirectory();
// The README with every run of white space made one space, so a quote that
// runs over a line end reads as one; empty when it cannot be read.
std::string readmeProse();

}  // namespace tr::testing
