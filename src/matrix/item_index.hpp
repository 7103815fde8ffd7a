// The pattern matcher by item lists: for every item the patterns name, the rows that hold it (a bitset
// over all rows, and for a rare item also its ascending row list); a pattern's rows are its rarest
// item's rows checked against its other items, so the work grows with the hits, not with rows x
// patterns. The result is the matrix by columns: per pattern its rows, ascending. No Python here.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "matrix/csr.hpp"
#include "module/omp_region.hpp"

namespace tarsel {

using IdSpan = std::span<const std::int32_t>;

// The items the patterns name, numbered densely (slots), and per pattern what it asks for.
struct PatternPlan {
    enum Kind : std::uint8_t { None, All, Items };
    std::vector<std::int32_t> item_ids;  // ascending; an item's slot is its position here
    std::vector<Kind> kind;              // per pattern: held by no row, by every row, or by its items' rows
    std::vector<std::int64_t> begin;     // per pattern + 1: its slots in `slots`
    std::vector<std::int32_t> slots;     // distinct per pattern
};

// A pattern with an id of 0 or an id above max_row_id is held by no row; one without an id >= 0
// (negative ids are ignored) by every row.
PatternPlan plan_patterns(std::span<const IdSpan> patterns, std::int32_t max_row_id);

// Item id -> slot of a plan (-1 for an id it does not name): a direct table unless the largest id
// would make that table large.
class SlotOf {
public:
    explicit SlotOf(const std::vector<std::int32_t>& item_ids);
    std::int32_t operator()(std::int32_t id) const {
        if (id < 1 || id > max_id_) return -1;
        if (!direct_.empty()) return direct_[static_cast<std::size_t>(id)];
        const auto it = sparse_.find(id);
        return it == sparse_.end() ? -1 : it->second;
    }
    // For hot loops: the direct table (null when the map is used) and the largest id it covers.
    const std::int32_t* table() const { return direct_.empty() ? nullptr : direct_.data(); }
    std::int32_t max_id() const { return max_id_; }

private:
    std::int32_t max_id_ = 0;
    std::vector<std::int32_t> direct_;
    std::unordered_map<std::int32_t, std::int32_t> sparse_;
};

// Frees what calloc gave.
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

struct ItemIndex {
    std::int64_t n_rows = 0;
    std::int64_t n_words = 0;  // 64-row words per bitset
    std::int64_t n_items = 0;
    std::unique_ptr<std::uint64_t[], FreeDeleter> bits;  // n_items x n_words, item-major, zeroed
    std::vector<std::int64_t> count;        // rows per item
    std::vector<std::int64_t> list_begin;   // per item + 1 into lists; an empty range: no list kept
    std::vector<std::int32_t> lists;

    std::uint64_t* words(std::int64_t slot) { return bits.get() + slot * n_words; }
    const std::uint64_t* words(std::int64_t slot) const { return bits.get() + slot * n_words; }
    bool has_list(std::int64_t slot) const {
        return list_begin[static_cast<std::size_t>(slot) + 1] > list_begin[static_cast<std::size_t>(slot)];
    }
};

// Bits set in x, without the library call that std::popcount becomes on the baseline instruction set
// (for the few words where a call would cost more than this).
inline std::int64_t bit_count(std::uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555ULL;
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<std::int64_t>((x * 0x0101010101010101ULL) >> 56);
}

// Zeroed bitsets for n_items items over n_rows rows. Fresh pages are zeroed by the system when first
// touched, which the filling threads do.
ItemIndex make_item_index(std::int64_t n_items, std::int64_t n_rows);

// Rows per visit of fill_item_index: eight bitset words.
inline constexpr std::int64_t kFillGroupWords = 8;
inline constexpr std::int64_t kFillGroupRows = 64 * kFillGroupWords;

// Sets the bits and counts each item's rows: visit(r0, r1, set) calls set(r, slot) for every item
// slot of every row r in [r0, r1) (a group of at most kFillGroupRows rows starting on a word,
// r1 <= n_scan); set(r, n_items) does nothing, so a visitor can pass a cell without an item along
// instead of branching on it. The bits of a group gather in a few per-task words per item, and each
// touched item's words are stored once: found by noting each word as it is first set, or, after a
// group that touched a quarter of them or more, by a sweep over all of them (which costs less than
// noting when most are touched). Groups are handed out in chunks, so that a thread held up elsewhere
// delays no one.
template <class Visit>
void fill_item_index(ItemIndex& ix, std::int64_t n_scan, bool parallel, const Visit& visit) {
    constexpr std::int64_t kChunkWords = 256;
    const auto n_items = static_cast<std::size_t>(ix.n_items);
    ix.count.assign(n_items, 0);
    if (n_items == 0 || n_scan <= 0) return;
    const std::int64_t scan_words = (n_scan + 63) / 64;
    const std::int64_t n_chunks = (scan_words + kChunkWords - 1) / kChunkWords;
    const auto T = static_cast<std::size_t>(omp_get_max_threads());
    std::vector<std::int64_t> partial(n_items * T, 0);  // per thread its counts
    const std::size_t n_group = (n_items + 1) * kFillGroupWords;  // per item (the last one is the sink)
    parallel_for_if(parallel, n_chunks, Schedule::Dynamic, 1, [&](std::int64_t chunk) {
        // Per item its words of the group, and the words set so far.
        std::vector<std::uint64_t> word(n_group, 0);
        std::vector<std::int64_t> touched(n_group + 1);  // a word is written before it counts
        std::uint64_t* wd = word.data();
        std::int64_t* tc = touched.data();
        std::int64_t* cnt = partial.data() + n_items * static_cast<std::size_t>(omp_get_thread_num());
        const auto store = [&](std::int64_t w0, std::size_t at) {
            const std::size_t slot = at / kFillGroupWords;
            if (slot < n_items) {
                ix.words(static_cast<std::int64_t>(slot))[w0 + static_cast<std::int64_t>(at % kFillGroupWords)] = wd[at];
                cnt[slot] += bit_count(wd[at]);
            }
            wd[at] = 0;
        };
        const std::int64_t w_end = std::min(scan_words, (chunk + 1) * kChunkWords);
        bool sweep = false;
        for (std::int64_t w0 = chunk * kChunkWords; w0 < w_end; w0 += kFillGroupWords) {
            const std::int64_t r0 = w0 * 64;
            const std::int64_t r1 = std::min(n_scan, r0 + kFillGroupRows);
            if (sweep) {
                visit(r0, r1, [wd, r0](std::int64_t r, std::int32_t slot) {
                    wd[slot * kFillGroupWords + ((r - r0) >> 6)] |= std::uint64_t{1} << (r & 63);
                });
                std::size_t stored = 0;
                for (std::size_t at = 0; at < n_group; ++at) {
                    if (wd[at] == 0) continue;
                    store(w0, at);
                    ++stored;
                }
                sweep = 4 * stored >= n_group;
                continue;
            }
            std::int64_t nt = 0;
            visit(r0, r1, [wd, tc, &nt, r0](std::int64_t r, std::int32_t slot) {
                const std::int64_t at = slot * kFillGroupWords + ((r - r0) >> 6);
                const std::uint64_t v = wd[at];
                tc[nt] = at;  // kept only when the word is new to this group
                nt += v == 0 ? 1 : 0;
                wd[at] = v | (std::uint64_t{1} << (r & 63));
            });
            for (std::int64_t k = 0; k < nt; ++k) store(w0, static_cast<std::size_t>(tc[k]));
            sweep = 4 * static_cast<std::size_t>(nt) >= n_group;
        }
    });
    for (std::size_t t = 0; t < T; ++t) {
        for (std::size_t s = 0; s < n_items; ++s) ix.count[s] += partial[n_items * t + s];
    }
}

// The row lists of the rare items.
void finish_item_index(ItemIndex& ix, bool parallel);

// The matrix by columns: pattern p's rows are rows[offset[p] .. offset[p + 1]), ascending.
struct ColumnHits {
    std::vector<std::int64_t> offset;
    IndexVector<std::int32_t> rows;
};

ColumnHits match_patterns(const ItemIndex& ix, const PatternPlan& plan, bool parallel);

}  // namespace tarsel
