// The sysfs files of a disk and its partition as the volume listing reads
// them, under a scratch folder laid out like /sys (class/block and
// dev/block links into devices/). The input holds the files' contents
// split at NUL bytes: the disk's size, ro, removable and device/model, the
// partition's size, ro and partition; an empty piece leaves that file out.
// A last piece, when present, is the name asked about instead of the
// partition's.
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.hpp"
#include "shared/volumes/BlockDevices.hpp"

namespace {

namespace fs = std::filesystem;
namespace blocks = tr::volumes::BlockDevices;

const std::string& sys() {
    static const std::string path = tr::fuzz::scratchRoot() + "/sys";
    return path;
}
std::string disk() { return sys() + "/devices/pci0000:00/0000:00:02.0/virtio1/block/vdx"; }
std::string partition() { return disk() + "/vdx1"; }

constexpr size_t kFiles = 7;
const std::array<std::string, kFiles>& files() {
    static const std::array<std::string, kFiles> paths{disk() + "/size",      disk() + "/ro",
                                                       disk() + "/removable", disk() + "/device/model",
                                                       partition() + "/size", partition() + "/ro",
                                                       partition() + "/partition"};
    return paths;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fs::create_directories(partition());
    fs::create_directories(disk() + "/device");
    fs::create_directories(sys() + "/class/block");
    fs::create_directories(sys() + "/dev/block");
    fs::create_symlink("../../devices/pci0000:00/0000:00:02.0/virtio1/block/vdx", sys() + "/class/block/vdx");
    fs::create_symlink("../../devices/pci0000:00/0000:00:02.0/virtio1/block/vdx/vdx1", sys() + "/class/block/vdx1");
    fs::create_symlink("../../devices/pci0000:00/0000:00:02.0/virtio1/block/vdx", sys() + "/dev/block/252:0");
    fs::create_symlink("../../devices/pci0000:00/0000:00:02.0/virtio1/block/vdx/vdx1", sys() + "/dev/block/252:1");
    blocks::setSysfsParentForTesting(tr::fuzz::scratchRoot());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest = tr::fuzz::asText(data, size);
    for (const auto& path : files()) {
        const size_t cut = rest.find('\0');
        const std::string_view piece = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        if (piece.empty()) ::unlink(path.c_str());
        else tr::fuzz::writeScratchFile(path, piece);
    }
    const std::string name = rest.empty() ? std::string("vdx1") : std::string(rest);
    (void)blocks::exists(name);
    (void)blocks::wholeDisk(name);
    (void)blocks::isRemovable(name);
    (void)blocks::isReadOnly(name);
    (void)blocks::model(name);
    (void)blocks::sizeBytes(name);
    (void)blocks::sizeBytes(blocks::wholeDisk(name));
    (void)blocks::busKind(name);
    (void)blocks::kernelName(252, 1);
    return 0;
}
