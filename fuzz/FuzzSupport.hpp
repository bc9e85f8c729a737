// What every fuzz target shares: a scratch root for the files a decoder
// reads from disk, made before any path is resolved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tr::fuzz {

// Makes a temporary folder, points TESSARUNE_ROOT at it and creates the
// state directory below it. The library's LLVMFuzzerInitialize calls it
// before anything resolves a path; the folder is removed when the process
// exits.
const std::string& scratchRoot();

// Replaces the file at `path` with `bytes` (no fsync: it is scratch).
void writeScratchFile(const std::string& path, std::string_view bytes);

// Replaces the state file `name` under the scratch root with `bytes`.
void writeStateFile(std::string_view name, std::string_view bytes);

inline std::string_view asText(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tr::fuzz
