#include "matrix/matrix.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <unordered_map>

#include "module/guards.hpp"

namespace tarsel {

namespace {

using IdSpan = std::span<const std::int32_t>;

// Rows per block of the parallel match: a block of row bitmaps stays in cache while every pattern
// of a chunk is tested against it.
constexpr std::int64_t kRowBlock = 2048;

// One word of a pattern bitmap that has bits set. Words where the pattern has no bit cannot fail
// the containment test, so only these are compared.
struct WordMask {
    std::int64_t word;
    std::uint64_t mask;
};

// The patterns as lists of nonzero bitmap words; `never[p]` marks a pattern holding an id above
// every row id, which no row can hold.
struct PatternWords {
    std::vector<std::int64_t> offset;  // n_pats + 1
    std::vector<WordMask> words;
    std::vector<char> never;
};

inline bool row_holds(const std::uint64_t* row, const WordMask* w, const WordMask* end) {
    for (; w != end; ++w) {
        if ((row[w->word] & w->mask) != w->mask) return false;
    }
    return true;
}

PatternWords pattern_words(const std::vector<IdSpan>& patterns, std::int32_t max_row_id, std::int64_t W) {
    const auto n_pats = static_cast<std::int64_t>(patterns.size());
    std::vector<std::uint64_t> bitmaps(static_cast<std::size_t>(n_pats * W), 0);
    PatternWords out;
    out.offset.assign(static_cast<std::size_t>(n_pats) + 1, 0);
    out.never.assign(static_cast<std::size_t>(n_pats), 0);
    for (std::int64_t p = 0; p < n_pats; ++p) {
        std::uint64_t* bm = bitmaps.data() + p * W;
        for (const std::int32_t id : patterns[static_cast<std::size_t>(p)]) {
            if (id < 0) continue;
            if (id > max_row_id) {
                out.never[static_cast<std::size_t>(p)] = 1;
                continue;
            }
            bm[id / 64] |= std::uint64_t{1} << (id % 64);
        }
        if (!out.never[static_cast<std::size_t>(p)]) {
            for (std::int64_t j = 0; j < W; ++j) {
                if (bm[j] != 0) out.words.push_back({j, bm[j]});
            }
        }
        out.offset[static_cast<std::size_t>(p) + 1] = static_cast<std::int64_t>(out.words.size());
    }
    return out;
}

// The matcher over any row source: row_at(r) gives row r's ids for r < n_avail.
template <class RowAt>
CooPair match_rows(RowAt row_at, std::int64_t n_avail, const std::vector<IdSpan>& patterns, std::int32_t n_rows_in) {
    const auto n_pats = static_cast<std::int64_t>(patterns.size());
    const std::int64_t n_rows = n_rows_in;
    CooPair coo;
    if (n_pats == 0 || n_rows <= 0) return coo;
    const std::int64_t n_scan = std::min(n_avail, n_rows);
    const std::int64_t cells = n_rows * n_pats;
    const bool parallel = cells > kMatrixSerialMaxCells;

    // Only row ids size the bitmaps: a pattern id above all of them can never be held anyway.
    std::int32_t max_id = 0;
#pragma omp parallel for schedule(static) reduction(max : max_id) if (parallel)
    for (std::int64_t r = 0; r < n_scan; ++r) {
        for (const std::int32_t id : row_at(r)) max_id = std::max(max_id, id);
    }
    const std::int64_t W = (static_cast<std::int64_t>(max_id) + 65) / 64;

    const std::uint64_t F = static_cast<std::uint64_t>(n_rows * std::max<std::int64_t>(n_pats, 1)) / 4 * 4;
    const std::uint64_t bytes = 8ULL * static_cast<std::uint64_t>(W) * static_cast<std::uint64_t>(n_rows + n_pats) + 2ULL * F;
    ensure_native_memory_available(static_cast<std::size_t>(bytes), "build_matrix bitmap/COO buffers", 0.9);

    std::vector<std::uint64_t> row_bits(static_cast<std::size_t>(n_rows * W), 0);
#pragma omp parallel for schedule(static) if (parallel)
    for (std::int64_t r = 0; r < n_scan; ++r) {
        std::uint64_t* bm = row_bits.data() + r * W;
        for (const std::int32_t id : row_at(r)) {
            if (id >= 1) bm[id / 64] |= std::uint64_t{1} << (id % 64);
        }
    }
    const PatternWords pw = pattern_words(patterns, max_id, W);
    const WordMask* words = pw.words.data();

    if (!parallel) {
        coo.rows.reserve(static_cast<std::size_t>(n_rows));
        coo.cols.reserve(static_cast<std::size_t>(n_rows));
        for (std::int64_t p = 0; p < n_pats; ++p) {
            if (pw.never[static_cast<std::size_t>(p)]) continue;
            const WordMask* wb = words + pw.offset[static_cast<std::size_t>(p)];
            const WordMask* we = words + pw.offset[static_cast<std::size_t>(p) + 1];
            for (std::int64_t r = 0; r < n_rows; ++r) {
                if (row_holds(row_bits.data() + r * W, wb, we)) {
                    coo.rows.push_back(static_cast<std::int32_t>(r));
                    coo.cols.push_back(static_cast<std::int32_t>(p));
                }
            }
        }
        return coo;
    }

    const int T = omp_get_max_threads();
    std::vector<std::vector<std::int32_t>> t_rows(static_cast<std::size_t>(T));
    std::vector<std::vector<std::int32_t>> t_cols(static_cast<std::size_t>(T));
    const std::int64_t n_chunks = (n_pats + kMatrixPatternChunk - 1) / kMatrixPatternChunk;
    std::exception_ptr first_error;
    std::atomic<bool> stop{false};
#pragma omp parallel
    {
        const auto t = static_cast<std::size_t>(omp_get_thread_num());
        // Per pattern of the current chunk, its rows in ascending order; appended in pattern order
        // once the chunk is done, so each pattern's entries stay one ascending block.
        std::vector<std::vector<std::int32_t>> hits;
        try {
            const auto per_thread = static_cast<std::size_t>(n_pats * n_rows / T / 4);
            t_rows[t].reserve(per_thread);
            t_cols[t].reserve(per_thread);
            hits.resize(static_cast<std::size_t>(kMatrixPatternChunk));
        } catch (...) {
#pragma omp critical(tarsel_build_matrix_error)
            {
                if (!first_error) first_error = std::current_exception();
            }
            stop.store(true, std::memory_order_relaxed);
        }
#pragma omp for schedule(nonmonotonic : dynamic, 1)
        for (std::int64_t chunk = 0; chunk < n_chunks; ++chunk) {
            if (stop.load(std::memory_order_relaxed)) continue;
            try {
                const std::int64_t p0 = chunk * kMatrixPatternChunk;
                const std::int64_t p1 = std::min(n_pats, p0 + kMatrixPatternChunk);
                for (auto& h : hits) h.clear();
                for (std::int64_t r0 = 0; r0 < n_rows; r0 += kRowBlock) {
                    const std::int64_t r1 = std::min(n_rows, r0 + kRowBlock);
                    for (std::int64_t p = p0; p < p1; ++p) {
                        if (pw.never[static_cast<std::size_t>(p)]) continue;
                        const WordMask* wb = words + pw.offset[static_cast<std::size_t>(p)];
                        const WordMask* we = words + pw.offset[static_cast<std::size_t>(p) + 1];
                        auto& h = hits[static_cast<std::size_t>(p - p0)];
                        if (wb == we) {
                            for (std::int64_t r = r0; r < r1; ++r) h.push_back(static_cast<std::int32_t>(r));
                        } else if (we - wb == 1) {
                            const std::int64_t j = wb->word;
                            const std::uint64_t m = wb->mask;
                            for (std::int64_t r = r0; r < r1; ++r) {
                                if ((row_bits[static_cast<std::size_t>(r * W + j)] & m) == m) {
                                    h.push_back(static_cast<std::int32_t>(r));
                                }
                            }
                        } else {
                            for (std::int64_t r = r0; r < r1; ++r) {
                                if (row_holds(row_bits.data() + r * W, wb, we)) h.push_back(static_cast<std::int32_t>(r));
                            }
                        }
                    }
                }
                for (std::int64_t p = p0; p < p1; ++p) {
                    const auto& h = hits[static_cast<std::size_t>(p - p0)];
                    t_rows[t].insert(t_rows[t].end(), h.begin(), h.end());
                    t_cols[t].insert(t_cols[t].end(), h.size(), static_cast<std::int32_t>(p));
                }
            } catch (...) {
#pragma omp critical(tarsel_build_matrix_error)
                {
                    if (!first_error) first_error = std::current_exception();
                }
                stop.store(true, std::memory_order_relaxed);
            }
        }
    }
    if (first_error) std::rethrow_exception(first_error);

    std::size_t total = 0;
    for (const auto& v : t_rows) total += v.size();
    coo.rows.reserve(total);
    coo.cols.reserve(total);
    for (std::size_t t = 0; t < t_rows.size(); ++t) {
        coo.rows.insert(coo.rows.end(), t_rows[t].begin(), t_rows[t].end());
        coo.cols.insert(coo.cols.end(), t_cols[t].begin(), t_cols[t].end());
        std::vector<std::int32_t>().swap(t_rows[t]);
        std::vector<std::int32_t>().swap(t_cols[t]);
    }
    return coo;
}

std::vector<IdSpan> item_spans(const ItemLists& patterns) {
    std::vector<IdSpan> out;
    out.reserve(patterns.size());
    for (const auto& p : patterns) out.emplace_back(p);
    return out;
}

std::vector<IdSpan> item_spans(const std::vector<PatternEntry>& patterns) {
    std::vector<IdSpan> out;
    out.reserve(patterns.size());
    for (const auto& p : patterns) out.emplace_back(p.items);
    return out;
}

CooPair match_transactions(const std::vector<std::vector<std::int32_t>>& transactions,
                           const std::vector<IdSpan>& patterns, std::int32_t n_rows) {
    return match_rows([&](std::int64_t r) { return IdSpan(transactions[static_cast<std::size_t>(r)]); },
                      static_cast<std::int64_t>(transactions.size()), patterns, n_rows);
}

// ---- test-row coding ----

enum class ColKind { categorical, precoded, integer, continuous };

// Everything the coder needs of one column, read once (bounds-checked) from the store's tables.
struct ColumnCoder {
    ColKind kind = ColKind::continuous;
    std::int32_t nb = 0;
    std::span<const double> edges;
    double min = 0.0;
    double range = 1.0;
    std::span<const std::int32_t> bin_items;
    bool has_bin_items = false;
    const std::unordered_map<std::string, std::int32_t>* labels = nullptr;
    const std::vector<std::string>* cat_strings = nullptr;  // null: the column's cells give no item
    const std::vector<bool>* cat_present = nullptr;
};

template <class T>
const T* at_or_null(const std::vector<T>& v, std::int64_t c) {
    return c < static_cast<std::int64_t>(v.size()) ? &v[static_cast<std::size_t>(c)] : nullptr;
}

bool bit_at(const std::vector<bool>& v, std::int64_t c) {
    return c < static_cast<std::int64_t>(v.size()) && v[static_cast<std::size_t>(c)];
}

std::int32_t item_of_bin(const ColumnCoder& cc, const TransactionDataCpp& td, std::int64_t c, std::int64_t b) {
    std::int64_t id = 0;
    if (cc.has_bin_items && b < static_cast<std::int64_t>(cc.bin_items.size())) {
        id = cc.bin_items[static_cast<std::size_t>(b)];
    } else {
        const std::int64_t key = b * static_cast<std::int64_t>(td.bkey_stride) + c;
        if (key < std::numeric_limits<std::int32_t>::min() || key > std::numeric_limits<std::int32_t>::max()) return 0;
        const auto it = td.bn2id.find(static_cast<std::int32_t>(key));
        if (it == td.bn2id.end()) return 0;
        id = it->second;
    }
    return id < 1 ? 0 : static_cast<std::int32_t>(id);
}

std::int32_t code_cell(const ColumnCoder& cc, const TransactionDataCpp& td, const double* row, std::int64_t r,
                       std::int64_t c) {
    std::int64_t b = 0;
    if (cc.kind == ColKind::categorical) {
        if (cc.cat_strings == nullptr || !(*cc.cat_present)[static_cast<std::size_t>(r)]) return 0;
        const auto it = cc.labels->find((*cc.cat_strings)[static_cast<std::size_t>(r)]);
        if (it == cc.labels->end()) return 0;
        b = static_cast<std::int64_t>(it->second) + 1;
    } else {
        double x = row[c];
        if (!std::isfinite(x) || cc.nb <= 0) return 0;
        if (cc.kind == ColKind::precoded) {
            // Clamped while still floating point: 1e300 must not overflow the integer conversion.
            const double t = std::clamp(std::trunc(x), 0.0, static_cast<double>(cc.nb - 1));
            b = static_cast<std::int64_t>(t) + 1;
        } else {
            if (cc.kind == ColKind::continuous) x = (x - cc.min) / cc.range;
            if (cc.edges.size() < 3) {
                b = 1;
            } else {
                // Interior edges <= x are counted, so a value on an edge goes to the upper bin.
                const auto first = cc.edges.begin() + 1;
                const auto last = cc.edges.end() - 1;
                b = 1 + (std::upper_bound(first, last, x) - first);
                b = std::clamp<std::int64_t>(b, 1, cc.nb);
            }
        }
    }
    return item_of_bin(cc, td, c, b);
}

}  // namespace

CooPair build_matrix_cpp(const std::vector<std::vector<std::int32_t>>& transactions,
                         const std::vector<PatternEntry>& patterns, std::int32_t n_rows) {
    return match_transactions(transactions, item_spans(patterns), n_rows);
}

CooPair build_matrix_cpp(const std::vector<std::vector<std::int32_t>>& transactions, const ItemLists& patterns,
                         std::int32_t n_rows) {
    return match_transactions(transactions, item_spans(patterns), n_rows);
}

CooPair build_train_matrix_cpp(const TransactionDataCpp& td, const std::vector<PatternEntry>& patterns) {
    return build_matrix_cpp(td.transactions, patterns, static_cast<std::int32_t>(td.transactions.size()));
}

CooPair build_train_matrix_cpp(const TransactionDataCpp& td, const ItemLists& patterns) {
    return build_matrix_cpp(td.transactions, patterns, static_cast<std::int32_t>(td.transactions.size()));
}

std::vector<std::int32_t> code_test_rows(RawTable X, const TransactionDataCpp& td, const CatStrings& cat_strings,
                                         const CatPresent& cat_present) {
    const std::int64_t n = X.n_rows;
    const std::int64_t p = X.n_cols;
    std::vector<std::unordered_map<std::string, std::int32_t>> labels(static_cast<std::size_t>(p));
    const bool cat_ok = static_cast<std::int64_t>(cat_strings.size()) == p;
    const bool present_ok = static_cast<std::int64_t>(cat_present.size()) == p;
    std::vector<ColumnCoder> coders(static_cast<std::size_t>(p));
    for (std::int64_t c = 0; c < p; ++c) {
        ColumnCoder& cc = coders[static_cast<std::size_t>(c)];
        if (const auto* nb = at_or_null(td.nb_col, c)) cc.nb = *nb;
        if (const auto* e = at_or_null(td.all_edges, c)) cc.edges = *e;
        if (const auto* m = at_or_null(td.col_min, c)) cc.min = *m;
        if (const auto* rg = at_or_null(td.col_range, c)) cc.range = *rg;
        if (const auto* bi = at_or_null(td.col_bin_items, c)) {
            cc.bin_items = *bi;
            cc.has_bin_items = true;
        }
        if (bit_at(td.is_cat_v, c)) {
            cc.kind = ColKind::categorical;
            auto& map = labels[static_cast<std::size_t>(c)];
            if (const auto* cats = at_or_null(td.cat_categories, c)) {
                map.reserve(cats->size());
                for (std::size_t j = 0; j < cats->size(); ++j) map.insert_or_assign((*cats)[j], static_cast<std::int32_t>(j));
            }
            cc.labels = &map;
            const auto sc = static_cast<std::size_t>(c);
            if (cat_ok && present_ok && static_cast<std::int64_t>(cat_strings[sc].size()) >= n &&
                static_cast<std::int64_t>(cat_present[sc].size()) >= n && !cat_strings[sc].empty()) {
                cc.cat_strings = &cat_strings[sc];
                cc.cat_present = &cat_present[sc];
            }
        } else if (bit_at(td.is_precoded_v, c)) {
            cc.kind = ColKind::precoded;
        } else if (bit_at(td.is_int_v, c)) {
            cc.kind = ColKind::integer;
        }
    }

    const std::uint64_t bytes = 4ULL * static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(std::max<std::int64_t>(p, 1) + 8);
    ensure_native_memory_available(static_cast<std::size_t>(bytes), "build_test_matrix temporary transactions", 0.9);

    std::vector<std::int32_t> ids(static_cast<std::size_t>(n * p), 0);
    // Coding touches no allocator (lookups only), so nothing here can throw inside the region.
#pragma omp parallel for schedule(static) if (n * p > kMatrixSerialMaxCells)
    for (std::int64_t r = 0; r < n; ++r) {
        const double* row = X.data + r * p;
        std::int32_t* out = ids.data() + r * p;
        for (std::int64_t c = 0; c < p; ++c) out[c] = code_cell(coders[static_cast<std::size_t>(c)], td, row, r, c);
    }
    return ids;
}

namespace {

CooPair match_test_rows(RawTable X_raw, const TransactionDataCpp& td, const CatStrings& cat_strings,
                        const CatPresent& cat_present, const std::vector<IdSpan>& patterns) {
    const std::vector<std::int32_t> ids = code_test_rows(X_raw, td, cat_strings, cat_present);
    const std::int64_t p = X_raw.n_cols;
    // Each row is its p coded slots; a slot of 0 is no item, and a row of only zeros is empty.
    return match_rows([&](std::int64_t r) { return IdSpan(ids.data() + r * p, static_cast<std::size_t>(p)); },
                      X_raw.n_rows, patterns, static_cast<std::int32_t>(X_raw.n_rows));
}

}  // namespace

CooPair build_test_matrix_cpp(RawTable X_raw, const TransactionDataCpp& td, CatStrings cat_strings,
                              CatPresent cat_present, const std::vector<PatternEntry>& patterns) {
    return match_test_rows(X_raw, td, cat_strings, cat_present, item_spans(patterns));
}

CooPair build_test_matrix_cpp(RawTable X_raw, const TransactionDataCpp& td, CatStrings cat_strings,
                              CatPresent cat_present, const ItemLists& patterns) {
    return match_test_rows(X_raw, td, cat_strings, cat_present, item_spans(patterns));
}

}  // namespace tarsel
