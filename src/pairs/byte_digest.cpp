#include "pairs/byte_digest.hpp"

namespace tarsel::augmented_pair {

ByteDigest digest_bytes(const unsigned char* bytes, std::size_t n) {
    constexpr std::uint64_t kPrime = 0x100000001b3ULL;
    std::uint64_t a = 0x14650fb0739d0383ULL, b = 0x9e3778b97f4a7da6ULL;
    // One loop for both chains: each is serial in its bytes, but the two run side by side.
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t byte = bytes[i];
        a = (a ^ byte) * kPrime;
        b = (b ^ ((b << 6) + (b >> 2) + 0x9e3779b97f4a7c15ULL + byte)) * kPrime;
    }
    return {a, b};
}

}  // namespace tarsel::augmented_pair
