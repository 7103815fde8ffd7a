// The two 64-bit digests behind the dataset keys of the pair cache, over raw bytes in memory order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarsel::augmented_pair {

// Per byte, modulo 2^64 with logical shifts: a = (a ^ byte) * 0x100000001b3 from 0x14650fb0739d0383;
// b = (b ^ ((b << 6) + (b >> 2) + 0x9e3779b97f4a7c15 + byte)) * 0x100000001b3 from 0x9e3778b97f4a7da6.
struct ByteDigest {
    std::uint64_t a;
    std::uint64_t b;
};

ByteDigest digest_bytes(const unsigned char* bytes, std::size_t n);

}  // namespace tarsel::augmented_pair
