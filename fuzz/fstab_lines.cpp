// /etc/fstab as the helper's editor reads it: a volume's mount point looked
// up in the file, and the line edits applied to every line of it.
#include "fuzz/FuzzSupport.hpp"
#include "helper/service/FstabEditor.hpp"

namespace {
constexpr const char* kVolume = "00000000-0000-0000-0000-000000000001";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = tr::fuzz::scratchRoot() + "/fstab";
    const std::string_view text = tr::fuzz::asText(data, size);
    tr::fuzz::writeScratchFile(path, text);
    tr::service::FstabEditor editor(path);
    (void)editor.mountpoint(kVolume);
    for (const auto& line : tr::service::fstabLinesRemovingVolume(kVolume, text)) {
        (void)tr::service::fstabLineWithBootSafeOptions(line);
        (void)tr::service::fstabLineBelongsTo(line, kVolume);
    }
    return 0;
}
