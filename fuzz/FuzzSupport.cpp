#include "fuzz/FuzzSupport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "shared/core/Paths.hpp"
#include "shared/core/UniqueFd.hpp"

namespace tr::fuzz {

const std::string& scratchRoot() {
    static const std::string root = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tessarune-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        ::setenv("TESSARUNE_ROOT", pattern.c_str(), 1);
        std::filesystem::create_directories(paths::stateDirectory());
        static const std::string removed = pattern;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(removed, ignored);
        });
        return pattern;
    }();
    return root;
}

void writeScratchFile(const std::string& path, std::string_view bytes) {
    // A new file each time: ext4 flushes a file truncated and rewritten on
    // close, which would cost milliseconds per input.
    ::unlink(path.c_str());
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) throw std::runtime_error("cannot write " + path);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n <= 0) throw std::runtime_error("cannot write " + path);
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void writeStateFile(std::string_view name, std::string_view bytes) {
    writeScratchFile(paths::stateDirectory() + "/" + std::string(name), bytes);
}

}  // namespace tr::fuzz

// Every target gets its scratch root before its first input; a target that
// prepares more defines its own (and calls scratchRoot itself).
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int*, char***) {
    (void)tr::fuzz::scratchRoot();
    return 0;
}
