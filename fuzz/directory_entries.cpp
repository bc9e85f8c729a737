// One getdents64 batch as the scanner parses it: records walked, each name
// looked up in the listed folder (a scratch folder holding "a" and "b"),
// the children built.
#include <fcntl.h>

#include <cstring>
#include <filesystem>

#include "fuzz/FuzzSupport.hpp"
#include "helper/history/scanner/DirectoryListing.hpp"
#include "helper/history/scanner/SnapshotScanner.hpp"
#include "shared/core/UniqueFd.hpp"

namespace {
std::string folderPath() { return tr::fuzz::scratchRoot() + "/listed"; }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::filesystem::create_directories(folderPath() + "/a");
    tr::fuzz::writeScratchFile(folderPath() + "/b", "b");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const tr::UniqueFd folder(::open(folderPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    static tr::history::ScanStats stats;
    tr::history::listing::Context ctx;
    ctx.root = folderPath();
    ctx.stats = &stats;
    tr::history::listing::Folder listed;
    listed.relative = "";
    std::vector<tr::history::listing::Child> children;
    // The kernel fills an aligned buffer; so does the scanner's worker.
    std::vector<uint64_t> batch((size + 7) / 8);
    if (size) std::memcpy(batch.data(), data, size);
    (void)tr::history::listing::parseBatch(ctx, listed, folder.get(),
                                           std::span<const char>(reinterpret_cast<const char*>(batch.data()), size),
                                           children);
    return 0;
}
