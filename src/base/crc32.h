// CRC-32 as gzip and zlib define it (the reflected polynomial 0xEDB88320),
// with the conventions of zlib's crc32(): Crc32(0, ...) starts a check, and
// Crc32(Crc32(0, a), b) == Crc32(0, a + b).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quodra::base {

// Processors with carry-less multiplication fold sixty-four bytes at a time
// (several times zlib's speed); others, and the last few bytes, go through
// zlib.
std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t size);

}  // namespace quodra::base
