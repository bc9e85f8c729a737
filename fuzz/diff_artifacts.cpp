// A comparison result as the client reads it back: the artifact file the
// helper left (a binary property list), and the same bytes as JSON.
#include "fuzz/FuzzSupport.hpp"
#include "shared/diff/DiffResult.hpp"
#include "shared/diff/DiffResultCoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = tr::fuzz::scratchRoot() + "/comparison.plist";
    const std::string_view bytes = tr::fuzz::asText(data, size);
    tr::fuzz::writeScratchFile(path, bytes);
    (void)tr::DiffResult::readTemporaryArtifact(path);
    (void)tr::decodeDiffResultJSON(bytes);
    return 0;
}
