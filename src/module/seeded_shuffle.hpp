// The seeded shuffle behind every random sample (rows of the adaptive bin selection, partner and
// pair subsets, pair children of the tree grower). Spelled out here instead of std::shuffle or a
// standard distribution, whose algorithms differ between standard libraries: with the same engine,
// seed and list it gives the same order everywhere. Engine: std::mt19937 or std::mt19937_64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

namespace tarsel {

namespace shuffle_detail {

__extension__ typedef unsigned __int128 u128;

template <int W>
struct Wide;
template <>
struct Wide<32> {
    using word = std::uint32_t;
    using dword = std::uint64_t;
};
template <>
struct Wide<64> {
    using word = std::uint64_t;
    using dword = u128;
};

}  // namespace shuffle_detail

// An integer in 0 .. k, from the double-width product of an engine output and k + 1, with the
// rejection that makes every value equally likely. k + 1 must fit in the engine's word.
template <class Engine>
typename Engine::result_type seeded_draw(Engine& g, typename Engine::result_type k) {
    constexpr int w = static_cast<int>(Engine::word_size);
    using word = typename shuffle_detail::Wide<w>::word;
    using dword = typename shuffle_detail::Wide<w>::dword;
    static_assert(sizeof(typename Engine::result_type) >= sizeof(word));
    const word r = static_cast<word>(k) + 1;
    dword p = static_cast<dword>(static_cast<word>(g())) * r;
    word low = static_cast<word>(p);
    if (low < r) {
        const word t = static_cast<word>(static_cast<word>(0) - r) % r;  // (2^w - r) mod r
        while (low < t) {
            p = static_cast<dword>(static_cast<word>(g())) * r;
            low = static_cast<word>(p);
        }
    }
    return static_cast<typename Engine::result_type>(p >> w);
}

// Shuffles a (a std::vector, std::span or any sized range with operator[]) in place. When m x m
// fits in the engine's word, one draw serves two swaps.
template <class Engine, class Range>
void seeded_shuffle(Range&& a, Engine& g) {
    using R = typename Engine::result_type;
    constexpr int w = static_cast<int>(Engine::word_size);
    using word = typename shuffle_detail::Wide<w>::word;
    const std::size_t m = a.size();
    if (m < 2) return;
    const word max_word = std::numeric_limits<word>::max();
    if (max_word / m < m) {
        for (std::size_t i = 1; i < m; ++i)
            std::swap(a[i], a[static_cast<std::size_t>(seeded_draw(g, static_cast<R>(i)))]);
        return;
    }
    std::size_t i = 1;
    if (m % 2 == 0) {
        std::swap(a[1], a[static_cast<std::size_t>(seeded_draw(g, static_cast<R>(1)))]);
        i = 2;
    }
    while (i < m) {
        const auto span2 = static_cast<R>(i + 2);
        const R x = seeded_draw(g, static_cast<R>(static_cast<R>(i + 1) * span2 - 1));
        std::swap(a[i], a[static_cast<std::size_t>(x / span2)]);
        std::swap(a[i + 1], a[static_cast<std::size_t>(x % span2)]);
        i += 2;
    }
}

}  // namespace tarsel
