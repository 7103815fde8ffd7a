#include "pairs/byte_digest.hpp"

#include <cstring>

namespace tarsel::augmented_pair {

namespace {

constexpr std::uint64_t kPrime = 0x100000001b3ULL;
constexpr std::uint64_t kPrimeShifted = kPrime << 6;  // (x * kPrime) << 6, modulo 2^64
constexpr std::uint64_t kMix = 0x9e3779b97f4a7c15ULL;

// Both chains are serial in their bytes and run side by side; b's is the longer one. It is carried
// as f, the value b is multiplied from, so that b << 6 comes from f * (kPrime << 6) alongside
// b = f * kPrime rather than after it: a byte then costs the multiply, b >> 2, one add and the xor.
struct Chains {
    std::uint64_t a;
    std::uint64_t f;

    void step(std::uint64_t byte) {
        a = (a ^ byte) * kPrime;
        const std::uint64_t b = f * kPrime;
        f = b ^ ((f * kPrimeShifted + (kMix + byte)) + (b >> 2));
    }
};

}  // namespace

ByteDigest digest_bytes(const unsigned char* bytes, std::size_t n) {
    std::uint64_t a = 0x14650fb0739d0383ULL;
    const std::uint64_t b = 0x9e3778b97f4a7da6ULL;
    if (n == 0) return {a, b};
    a = (a ^ bytes[0]) * kPrime;
    Chains c{a, b ^ ((b << 6) + (b >> 2) + kMix + bytes[0])};
    std::size_t i = 1;
    for (; i + 8 <= n; i += 8) {  // eight bytes a load, in memory order
        unsigned char word[8];
        std::memcpy(word, bytes + i, 8);
        for (const unsigned char byte : word) c.step(byte);
    }
    for (; i < n; ++i) c.step(bytes[i]);
    return {c.a, c.f * kPrime};
}

}  // namespace tarsel::augmented_pair
