// Four doubles at a time for the column passes, through the compiler's vector types. The compiler
// keeps a scalar loop with a floating-point condition a loop of branches (a comparison or a
// conversion might raise a floating-point exception on a lane the branch would skip); written with
// these types, every lane is computed and the condition picks, which rounds exactly as the scalar
// code does. A function using them is compiled for the wider instructions where the processor has
// them (target_clones) and for pairs of the narrower ones elsewhere. No pybind11.
#pragma once

#include <cstdint>
#include <cstring>

// The helpers take and return vectors by value and are always inlined into their callers, so the
// calling convention of a 32-byte vector, which the compiler notes differs with and without the
// wider instructions, never applies; that note is off from here to the end of the including file
// (the callers' own lines carry it too).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tarsel::vec4 {

typedef double D __attribute__((vector_size(32)));
typedef std::int64_t L __attribute__((vector_size(32)));
typedef std::int32_t I __attribute__((vector_size(16)));
typedef float F __attribute__((vector_size(16)));
typedef std::uint8_t B __attribute__((vector_size(4)));

[[gnu::always_inline]] inline D load(const double* p) {
    D v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline F load(const float* p) {
    F v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
// Four floats as doubles, exactly.
[[gnu::always_inline]] inline D widen(F v) { return __builtin_convertvector(v, D); }
// Four values as doubles, float ones widened.
[[gnu::always_inline]] inline D load_double(const double* p) { return load(p); }
[[gnu::always_inline]] inline D load_double(const float* p) { return widen(load(p)); }
[[gnu::always_inline]] inline void store(double* p, D v) { std::memcpy(p, &v, sizeof v); }
[[gnu::always_inline]] inline void store(std::int32_t* p, I v) { std::memcpy(p, &v, sizeof v); }
[[gnu::always_inline]] inline void store(std::uint32_t* p, I v) { std::memcpy(p, &v, sizeof v); }
[[gnu::always_inline]] inline void store(std::uint8_t* p, B v) { std::memcpy(p, &v, sizeof v); }

[[gnu::always_inline]] inline L bits(D v) {
    L b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}
[[gnu::always_inline]] inline D from_bits(L b) {
    D v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// All ones in the lanes holding a finite value (exponent not all ones), zeros elsewhere.
[[gnu::always_inline]] inline L finite(D v) {
    constexpr std::int64_t kExponent = 0x7ff0000000000000LL;
    return (bits(v) & kExponent) != kExponent;
}

// a where mask is set, b elsewhere (bit for bit).
[[gnu::always_inline]] inline D select(L mask, D a, D b) { return from_bits((bits(a) & mask) | (bits(b) & ~mask)); }

// A lane's mask narrowed to 32 bits.
[[gnu::always_inline]] inline I narrow(L mask) { return __builtin_convertvector(mask, I); }

}  // namespace tarsel::vec4
