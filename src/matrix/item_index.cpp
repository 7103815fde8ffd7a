#include "matrix/item_index.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <new>

namespace tarsel {

namespace {

// An item held by fewer than one row in this many also keeps its row list: walking the list then
// costs less than walking the bitset's words.
constexpr std::int64_t kListDensity = 128;
// Ids up to this bound are mapped to slots through a direct table.
constexpr std::int32_t kDirectSlotIds = 1 << 22;
// Rows per matching segment at the least (a multiple of 64).
constexpr std::int64_t kMinSegmentWords = 64;

// The distinct ids >= 0 of a pattern, ascending.
std::vector<std::int32_t> pattern_ids(IdSpan items) {
    std::vector<std::int32_t> ids;
    for (const std::int32_t id : items) {
        if (id >= 0) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// Rows gathered before they are copied out; room for one more word of them and two spare slots.
constexpr std::int64_t kEmitBuffer = 512;

// The rows of words [w_begin, w_end) whose bits word(w) sets, written to out when Emit; returns their
// number. Compiled twice, with and without the population-count instruction, and picked at load time.
template <bool Emit, class Word>
__attribute__((target_clones("popcnt", "default"))) std::int64_t scan_words(std::int64_t w_begin, std::int64_t w_end,
                                                                            std::int32_t* out, const Word& word) {
    std::int64_t k = 0;
    if constexpr (!Emit) {
        for (std::int64_t w = w_begin; w < w_end; ++w) k += __builtin_popcountll(word(w));
        return k;
    } else {
        // The first two rows of a word are written without a branch (a sparse match mostly has at
        // most two in a word, and whether it has any is unpredictable); a slot past the rows found is
        // overwritten by the next one. Both tricks keep the compiler from turning them into jumps:
        // the top bit set makes the trailing-zero count of an empty word defined, and (x | -x) >> 63
        // is whether x has a bit.
        constexpr std::uint64_t kTop = std::uint64_t{1} << 63;
        std::int32_t buf[kEmitBuffer + 66];
        std::int64_t nb = 0;
        for (std::int64_t w = w_begin; w < w_end; ++w) {
            std::uint64_t x = word(w);
            const auto base = static_cast<std::int32_t>(w * 64);
            buf[nb] = base + std::countr_zero(x | kTop);
            nb += static_cast<std::int64_t>((x | (0 - x)) >> 63);
            x &= x - 1;
            buf[nb] = base + std::countr_zero(x | kTop);
            nb += static_cast<std::int64_t>((x | (0 - x)) >> 63);
            x &= x - 1;
            for (; x != 0; x &= x - 1) buf[nb++] = base + std::countr_zero(x);
            if (nb >= kEmitBuffer) {
                std::copy(buf, buf + nb, out + k);
                k += nb;
                nb = 0;
            }
        }
        std::copy(buf, buf + nb, out + k);
        return k + nb;
    }
}

// The rows of [rows.begin, rows.end) that hold every item of `slots` (rarest first); the rows are
// written to out when Emit. Returns how many there are.
template <bool Emit>
std::int64_t scan_pattern(const ItemIndex& ix, std::span<const std::int32_t> slots, Block rows, std::int32_t* out) {
    const std::int32_t first = slots[0];
    if (ix.count[static_cast<std::size_t>(first)] == 0) return 0;
    const auto others = slots.subspan(1);
    std::int64_t k = 0;
    if (ix.has_list(first)) {
        const std::int32_t* lb = ix.lists.data() + ix.list_begin[static_cast<std::size_t>(first)];
        const std::int32_t* le = ix.lists.data() + ix.list_begin[static_cast<std::size_t>(first) + 1];
        const std::int32_t* b = std::lower_bound(lb, le, rows.begin);
        const std::int32_t* e = std::lower_bound(b, le, rows.end);
        for (; b != e; ++b) {
            const std::int32_t r = *b;
            bool held = true;
            for (const std::int32_t o : others) {
                if (((ix.words(o)[r >> 6] >> (r & 63)) & 1u) == 0) {
                    held = false;
                    break;
                }
            }
            if (!held) continue;
            if constexpr (Emit) out[k] = r;
            ++k;
        }
        return k;
    }
    const std::int64_t w_begin = rows.begin / 64;
    const std::int64_t w_end = (rows.end + 63) / 64;
    const std::uint64_t* a = ix.words(first);
    if (others.size() == 1) {
        const std::uint64_t* b = ix.words(others[0]);
        return scan_words<Emit>(w_begin, w_end, out, [&](std::int64_t w) { return a[w] & b[w]; });
    }
    std::vector<const std::uint64_t*> other_words;
    for (const std::int32_t o : others) other_words.push_back(ix.words(o));
    return scan_words<Emit>(w_begin, w_end, out, [&](std::int64_t w) {
        std::uint64_t x = a[w];
        for (auto o = other_words.begin(); x != 0 && o != other_words.end(); ++o) x &= (*o)[w];
        return x;
    });
}

// Matching work: pattern p over row segment s, for p-major, s-minor numbering.
struct Segments {
    std::int64_t n_segments = 1;
    std::int64_t words = 0;  // per segment
    std::int64_t n_rows = 0;

    Block rows(std::int64_t s) const {
        const std::int64_t b = s * words * 64;
        const std::int64_t e = std::min(n_rows, (s + 1) * words * 64);
        return {std::min(b, n_rows), e};
    }
};

// Rows are split into segments only when the patterns alone are too few to keep every thread busy.
Segments segments_for(const ItemIndex& ix, std::int64_t n_pats, bool parallel) {
    Segments seg;
    seg.n_rows = ix.n_rows;
    seg.words = std::max<std::int64_t>(ix.n_words, 1);
    if (!parallel || n_pats <= 0) return seg;
    const std::int64_t want = 16 * static_cast<std::int64_t>(omp_get_max_threads());
    const std::int64_t split = std::min((want + n_pats - 1) / n_pats, std::max<std::int64_t>(ix.n_words / kMinSegmentWords, 1));
    if (split <= 1) return seg;
    seg.words = (ix.n_words + split - 1) / split;
    seg.n_segments = (ix.n_words + seg.words - 1) / seg.words;
    return seg;
}

}  // namespace

PatternPlan plan_patterns(std::span<const IdSpan> patterns, std::int32_t max_row_id) {
    PatternPlan plan;
    const std::size_t n = patterns.size();
    plan.kind.resize(n);
    plan.begin.assign(n + 1, 0);
    for (std::size_t p = 0; p < n; ++p) {
        const std::vector<std::int32_t> ids = pattern_ids(patterns[p]);
        if (ids.empty()) {
            plan.kind[p] = PatternPlan::All;
        } else if (ids.front() == 0 || ids.back() > max_row_id) {
            plan.kind[p] = PatternPlan::None;  // id 0 is no item, and no row holds an id above its largest
        } else {
            plan.kind[p] = PatternPlan::Items;
            plan.slots.insert(plan.slots.end(), ids.begin(), ids.end());
        }
        plan.begin[p + 1] = static_cast<std::int64_t>(plan.slots.size());
    }
    plan.item_ids = plan.slots;
    std::sort(plan.item_ids.begin(), plan.item_ids.end());
    plan.item_ids.erase(std::unique(plan.item_ids.begin(), plan.item_ids.end()), plan.item_ids.end());
    for (auto& s : plan.slots) {
        s = static_cast<std::int32_t>(std::lower_bound(plan.item_ids.begin(), plan.item_ids.end(), s) -
                                      plan.item_ids.begin());
    }
    return plan;
}

SlotOf::SlotOf(const std::vector<std::int32_t>& item_ids) {
    if (item_ids.empty()) return;
    max_id_ = item_ids.back();
    if (max_id_ < kDirectSlotIds) {
        direct_.assign(static_cast<std::size_t>(max_id_) + 1, -1);
        for (std::size_t s = 0; s < item_ids.size(); ++s) direct_[static_cast<std::size_t>(item_ids[s])] = static_cast<std::int32_t>(s);
    } else {
        sparse_.reserve(item_ids.size());
        for (std::size_t s = 0; s < item_ids.size(); ++s) sparse_.emplace(item_ids[s], static_cast<std::int32_t>(s));
    }
}

ItemIndex make_item_index(std::int64_t n_items, std::int64_t n_rows) {
    ItemIndex ix;
    ix.n_rows = n_rows;
    ix.n_words = (n_rows + 63) / 64;
    ix.n_items = n_items;
    if (n_items == 0 || ix.n_words == 0) return ix;
    void* p = std::calloc(static_cast<std::size_t>(n_items * ix.n_words), sizeof(std::uint64_t));
    if (p == nullptr) throw std::bad_alloc();
    ix.bits.reset(static_cast<std::uint64_t*>(p));
    return ix;
}

void finish_item_index(ItemIndex& ix, bool parallel) {
    const std::int64_t n = ix.n_items;
    ix.list_begin.assign(static_cast<std::size_t>(n) + 1, 0);
    for (std::int64_t s = 0; s < n; ++s) {
        const std::int64_t c = ix.count[static_cast<std::size_t>(s)];
        const bool rare = c > 0 && c * kListDensity < ix.n_rows;
        ix.list_begin[static_cast<std::size_t>(s) + 1] = ix.list_begin[static_cast<std::size_t>(s)] + (rare ? c : 0);
    }
    ix.lists.resize(static_cast<std::size_t>(ix.list_begin.back()));
    if (ix.lists.empty()) return;
    parallel_for_if(parallel, n, Schedule::Dynamic, 1, [&](std::int64_t s) {
        if (!ix.has_list(s)) return;
        std::int32_t* out = ix.lists.data() + ix.list_begin[static_cast<std::size_t>(s)];
        const std::uint64_t* w = ix.words(s);
        for (std::int64_t j = 0; j < ix.n_words; ++j) {
            for (std::uint64_t x = w[j]; x != 0; x &= x - 1) *out++ = static_cast<std::int32_t>(j * 64 + std::countr_zero(x));
        }
    });
}

ColumnHits match_patterns(const ItemIndex& ix, const PatternPlan& plan, bool parallel) {
    const auto n_pats = static_cast<std::int64_t>(plan.kind.size());
    // Each pattern's items, rarest first: the first one's rows are the candidates.
    std::vector<std::int32_t> slots = plan.slots;
    for (std::int64_t p = 0; p < n_pats; ++p) {
        auto first = slots.begin() + plan.begin[static_cast<std::size_t>(p)];
        auto last = slots.begin() + plan.begin[static_cast<std::size_t>(p) + 1];
        std::sort(first, last, [&](std::int32_t a, std::int32_t b) {
            const auto ca = ix.count[static_cast<std::size_t>(a)];
            const auto cb = ix.count[static_cast<std::size_t>(b)];
            return ca < cb || (ca == cb && a < b);
        });
    }
    const Segments seg = segments_for(ix, n_pats, parallel);
    const std::int64_t S = seg.n_segments;
    const std::int64_t n_work = n_pats * S;
    auto run = [&]<bool Emit>(std::int64_t k, std::int32_t* out) -> std::int64_t {
        const std::int64_t p = k / S;
        const Block rows = seg.rows(k % S);
        switch (plan.kind[static_cast<std::size_t>(p)]) {
            case PatternPlan::None: return 0;
            case PatternPlan::All:
                if constexpr (Emit) {
                    for (std::int64_t r = rows.begin; r < rows.end; ++r) out[r - rows.begin] = static_cast<std::int32_t>(r);
                }
                return rows.end - rows.begin;
            case PatternPlan::Items: break;
        }
        const auto b = static_cast<std::size_t>(plan.begin[static_cast<std::size_t>(p)]);
        const auto e = static_cast<std::size_t>(plan.begin[static_cast<std::size_t>(p) + 1]);
        return scan_pattern<Emit>(ix, std::span<const std::int32_t>(slots.data() + b, e - b), rows, out);
    };
    const std::int64_t chunk = std::max<std::int64_t>(1, n_work / (64 * static_cast<std::int64_t>(omp_get_max_threads())));
    std::vector<std::int64_t> start(static_cast<std::size_t>(n_work) + 1, 0);
    parallel_for_if(parallel, n_work, Schedule::Dynamic, chunk, [&](std::int64_t k) {
        start[static_cast<std::size_t>(k) + 1] = run.template operator()<false>(k, nullptr);
    });
    for (std::int64_t k = 0; k < n_work; ++k) start[static_cast<std::size_t>(k) + 1] += start[static_cast<std::size_t>(k)];
    ColumnHits hits;
    hits.rows.resize(static_cast<std::size_t>(start.back()));
    parallel_for_if(parallel, n_work, Schedule::Dynamic, chunk, [&](std::int64_t k) {
        run.template operator()<true>(k, hits.rows.data() + start[static_cast<std::size_t>(k)]);
    });
    hits.offset.resize(static_cast<std::size_t>(n_pats) + 1);
    for (std::int64_t p = 0; p <= n_pats; ++p) hits.offset[static_cast<std::size_t>(p)] = start[static_cast<std::size_t>(p * S)];
    return hits;
}

}  // namespace tarsel
