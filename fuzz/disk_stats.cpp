// /proc/diskstats text as the activity monitor sums it: the input is the
// file's contents, read for three disk names.
#include <cstdint>
#include <cstdlib>

#include "app/platform/DiskIOCounters.hpp"
#include "fuzz/FuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<std::string> disks{"sda", "nvme0n1", "loop0"};
    const auto text = tr::fuzz::asText(data, size);
    auto sum = tr::app::sumDiskstats(text, disks);
    // Nothing listed, nothing summed.
    if (sum && text.find("sda") == std::string_view::npos && text.find("nvme0n1") == std::string_view::npos &&
        text.find("loop0") == std::string_view::npos)
        std::abort();
    return 0;
}
