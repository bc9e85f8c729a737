// Linked into every test and benchmark program: the programs it runs are
// those of its own build, never an installation that happens to be on the
// machine (which may be missing, or older than the code under test).
#include "shared/core/Paths.hpp"

namespace {

const bool kUsesBuildTreePrograms = [] {
    tr::paths::setInstallPrefixForTesting(TR_BUILD_TREE_PREFIX);
    return true;
}();

}  // namespace
