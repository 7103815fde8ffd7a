// The two 64-bit digests behind the dataset keys of the pair cache, over raw bytes in memory order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarsel::augmented_pair {

struct ByteDigest {
    std::uint64_t a;  // from 0x14650fb0739d0383: a = (a ^ byte) * 0x100000001b3
    std::uint64_t b;  // from 0x9e3778b97f4a7da6: b ^= (b << 6) + (b >> 2) + 0x9e3779b97f4a7c15 + byte; b *= 0x100000001b3
};

ByteDigest digest_bytes(const unsigned char* bytes, std::size_t n);

}  // namespace tarsel::augmented_pair
