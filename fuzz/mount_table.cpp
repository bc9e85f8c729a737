// A mount table as the kernel's mountinfo file gives it: read from a file,
// parsed, and every fact the callers take from an entry.
#include "fuzz/FuzzSupport.hpp"
#include "shared/mounts/MountTable.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = tr::fuzz::scratchRoot() + "/mountinfo";
    tr::fuzz::writeScratchFile(path, tr::fuzz::asText(data, size));
    for (const auto& entry : tr::MountTable::read(path)) {
        (void)entry.isReadOnly();
        (void)entry.btrfsSubvolumeID();
        (void)entry.qualifiedSource();
        (void)tr::mountOptionValue(entry.superOptions, "subvol");
    }
    return 0;
}
