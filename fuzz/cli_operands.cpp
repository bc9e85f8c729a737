// The command line's volume and snapshot operands: "<volume>@<ref>" split,
// the volume found in the fixture's listing, the reference resolved among
// its snapshots, and paths standardized.
#include "cli/Operands.hpp"
#include "fuzz/CliFixtures.hpp"
#include "fuzz/FuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto kVolumes = tr::fuzz::cliVolumes();
    static const auto kSnapshots = tr::fuzz::cliSnapshots();
    const std::string operand(tr::fuzz::asText(data, size));
    auto split = tr::cli::splitSelector(operand);
    if (auto* parts = std::get_if<std::pair<std::string, std::string>>(&split)) {
        (void)tr::cli::resolveVolume(parts->first, kVolumes);
        (void)tr::cli::parseHeadReference(parts->second);
        (void)tr::cli::resolveSnapshot(parts->second, kSnapshots);
        (void)tr::cli::isFullOwnName(parts->second);
        (void)tr::cli::resolveSnapshotNameIn(parts->second, kSnapshots);
    }
    (void)tr::cli::resolveVolume(operand, kVolumes);
    (void)tr::cli::standardizingPath(operand);
    return 0;
}
