// Byte counts as people read them, in decimal units (1 kB = 1000 bytes):
// "30 GB", "5 GB", "1.5 MB", "512 bytes". The tool and the helper's notices
// print sizes with this one formatter.
#pragma once

#include <cstdint>
#include <string>

namespace tr {

std::string byteCountText(int64_t bytes);

}  // namespace tr
