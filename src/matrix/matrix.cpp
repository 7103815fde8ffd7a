#include "matrix/matrix.hpp"

#include <omp.h>

#include <algorithm>
#include <limits>

#include "module/guards.hpp"
#include "module/omp_region.hpp"
#include "transactions/column_coder.hpp"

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

// The serial/parallel choice of the matcher's loops is made once, by the cell count.
std::int64_t min_parallel_if(bool parallel) { return parallel ? 0 : std::numeric_limits<std::int64_t>::max(); }

// The largest id of the first n_scan rows, at least 0; one block of rows per thread.
template <class RowAt>
std::int32_t max_row_id(const RowAt& row_at, std::int64_t n_scan, bool parallel) {
    const std::int64_t T = omp_get_max_threads();
    std::vector<std::int32_t> block_max(static_cast<std::size_t>(T), 0);
    parallel_for(T, min_parallel_if(parallel), Schedule::Static, 1, [&](std::int64_t t) {
        const Block b = static_block(n_scan, T, t);
        std::int32_t m = 0;
        for (std::int64_t r = b.begin; r < b.end; ++r) {
            for (const std::int32_t id : row_at(r)) m = std::max(m, id);
        }
        block_max[static_cast<std::size_t>(t)] = m;
    });
    return *std::max_element(block_max.begin(), block_max.end());
}

// n_rows x W words, row-major; row r has bit (id mod 64) of word (id div 64) set for each id >= 1.
template <class RowAt>
std::vector<std::uint64_t> row_bitmaps(const RowAt& row_at, std::int64_t n_scan, std::int64_t n_rows, std::int64_t W,
                                       bool parallel) {
    std::vector<std::uint64_t> bits(static_cast<std::size_t>(n_rows * W), 0);
    parallel_for(n_scan, min_parallel_if(parallel), Schedule::Static, 1, [&](std::int64_t r) {
        std::uint64_t* bm = bits.data() + r * W;
        for (const std::int32_t id : row_at(r)) {
            if (id >= 1) bm[id / 64] |= std::uint64_t{1} << (id % 64);
        }
    });
    return bits;
}

// The rows of `rows` (n_rows x W words) that hold each pattern.
struct Matcher {
    const std::uint64_t* rows;
    std::int64_t n_rows;
    std::int64_t W;
    const PatternWords& pw;

    const WordMask* begin(std::int64_t p) const { return pw.words.data() + pw.offset[static_cast<std::size_t>(p)]; }
    const WordMask* end(std::int64_t p) const { return pw.words.data() + pw.offset[static_cast<std::size_t>(p) + 1]; }

    // Appends to h the rows r0 .. r1 - 1 that hold pattern p, ascending.
    void hits(std::int64_t p, std::int64_t r0, std::int64_t r1, std::vector<std::int32_t>& h) const {
        if (pw.never[static_cast<std::size_t>(p)]) return;
        const WordMask* wb = begin(p);
        const WordMask* we = end(p);
        if (wb == we) {
            for (std::int64_t r = r0; r < r1; ++r) h.push_back(static_cast<std::int32_t>(r));
        } else if (we - wb == 1) {
            const std::int64_t j = wb->word;
            const std::uint64_t m = wb->mask;
            for (std::int64_t r = r0; r < r1; ++r) {
                if ((rows[r * W + j] & m) == m) h.push_back(static_cast<std::int32_t>(r));
            }
        } else {
            for (std::int64_t r = r0; r < r1; ++r) {
                if (row_holds(rows + r * W, wb, we)) h.push_back(static_cast<std::int32_t>(r));
            }
        }
    }
};

// Pattern-major, rows ascending within each pattern.
CooPair match_serial(const Matcher& m, std::int64_t n_pats) {
    CooPair coo;
    coo.rows.reserve(static_cast<std::size_t>(m.n_rows));
    coo.cols.reserve(static_cast<std::size_t>(m.n_rows));
    std::vector<std::int32_t> h;
    for (std::int64_t p = 0; p < n_pats; ++p) {
        h.clear();
        m.hits(p, 0, m.n_rows, h);
        coo.rows.insert(coo.rows.end(), h.begin(), h.end());
        coo.cols.insert(coo.cols.end(), h.size(), static_cast<std::int32_t>(p));
    }
    return coo;
}

// One thread's share of the parallel match: its entries, and per pattern of the current chunk its rows.
struct ThreadHits {
    std::vector<std::int32_t> rows;
    std::vector<std::int32_t> cols;
    std::vector<std::vector<std::int32_t>> chunk;
};

// Chunks of patterns handed out dynamically; a block of rows is tested against every pattern of the
// chunk while its bitmaps are in cache. Each pattern's entries stay one ascending block; the order of
// the blocks follows the schedule.
CooPair match_parallel(const Matcher& m, std::int64_t n_pats) {
    const int T = omp_get_max_threads();
    std::vector<ThreadHits> per_thread(static_cast<std::size_t>(T));
    const auto reserve = static_cast<std::size_t>(n_pats * m.n_rows / T / 4);
    for (auto& th : per_thread) {
        th.rows.reserve(reserve);
        th.cols.reserve(reserve);
        th.chunk.resize(static_cast<std::size_t>(kMatrixPatternChunk));
    }
    const std::int64_t n_chunks = (n_pats + kMatrixPatternChunk - 1) / kMatrixPatternChunk;
    parallel_for(n_chunks, 0, Schedule::Dynamic, 1, [&](std::int64_t chunk) {
        ThreadHits& th = per_thread[static_cast<std::size_t>(omp_get_thread_num())];
        const std::int64_t p0 = chunk * kMatrixPatternChunk;
        const std::int64_t p1 = std::min(n_pats, p0 + kMatrixPatternChunk);
        for (auto& h : th.chunk) h.clear();
        for (std::int64_t r0 = 0; r0 < m.n_rows; r0 += kRowBlock) {
            const std::int64_t r1 = std::min(m.n_rows, r0 + kRowBlock);
            for (std::int64_t p = p0; p < p1; ++p) m.hits(p, r0, r1, th.chunk[static_cast<std::size_t>(p - p0)]);
        }
        for (std::int64_t p = p0; p < p1; ++p) {
            const auto& h = th.chunk[static_cast<std::size_t>(p - p0)];
            th.rows.insert(th.rows.end(), h.begin(), h.end());
            th.cols.insert(th.cols.end(), h.size(), static_cast<std::int32_t>(p));
        }
    });
    CooPair coo;
    std::size_t total = 0;
    for (const auto& th : per_thread) total += th.rows.size();
    coo.rows.reserve(total);
    coo.cols.reserve(total);
    for (auto& th : per_thread) {  // thread order
        coo.rows.insert(coo.rows.end(), th.rows.begin(), th.rows.end());
        coo.cols.insert(coo.cols.end(), th.cols.begin(), th.cols.end());
        th = ThreadHits{};
    }
    return coo;
}

// The matcher over any row source: row_at(r) gives row r's ids for r < n_avail.
template <class RowAt>
CooPair match_rows(RowAt row_at, std::int64_t n_avail, const std::vector<IdSpan>& patterns, std::int32_t n_rows_in) {
    const auto n_pats = static_cast<std::int64_t>(patterns.size());
    const std::int64_t n_rows = n_rows_in;
    if (n_pats == 0 || n_rows <= 0) return {};
    const std::int64_t n_scan = std::min(n_avail, n_rows);
    const bool parallel = n_rows * n_pats > kMatrixSerialMaxCells;

    // Only row ids size the bitmaps: a pattern id above all of them can never be held anyway.
    const std::int32_t max_id = max_row_id(row_at, n_scan, parallel);
    const std::int64_t W = (static_cast<std::int64_t>(max_id) + 65) / 64;
    const std::uint64_t F = static_cast<std::uint64_t>(n_rows * std::max<std::int64_t>(n_pats, 1)) / 4 * 4;
    const std::uint64_t bytes =
        8ULL * static_cast<std::uint64_t>(W) * static_cast<std::uint64_t>(n_rows + n_pats) + 2ULL * F;
    ensure_native_memory_available(static_cast<std::size_t>(bytes), "build_matrix bitmap/COO buffers", 0.9);

    const std::vector<std::uint64_t> rows = row_bitmaps(row_at, n_scan, n_rows, W, parallel);
    const PatternWords pw = pattern_words(patterns, max_id, W);
    const Matcher m{rows.data(), n_rows, W, pw};
    return parallel ? match_parallel(m, n_pats) : match_serial(m, n_pats);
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

// The categorical cells of test column c: none unless the input has one entry per column for both
// strings and presence bits and the column covers every row.
CatColumn test_cat_column(const CatStrings& strings, const CatPresent& present, std::int64_t c, std::int64_t p,
                          std::int64_t n) {
    if (static_cast<std::int64_t>(strings.size()) != p || static_cast<std::int64_t>(present.size()) != p) return {};
    const CatColumn col = cat_column(strings, present, c);
    return col.covers(n) ? col : CatColumn{};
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

std::vector<std::int32_t> code_test_rows(const TableView<double>& X, const TransactionDataCpp& td,
                                         const CatStrings& cat_strings, const CatPresent& cat_present) {
    const std::int64_t n = X.n_rows;
    const std::int64_t p = X.n_cols;
    std::vector<ColumnCoder> coders;
    std::vector<CatColumn> cats;
    coders.reserve(static_cast<std::size_t>(p));
    cats.reserve(static_cast<std::size_t>(p));
    for (std::int64_t c = 0; c < p; ++c) {
        coders.push_back(column_coder(td, c));
        cats.push_back(test_cat_column(cat_strings, cat_present, c, p, n));
    }

    const std::uint64_t bytes =
        4ULL * static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(std::max<std::int64_t>(p, 1) + 8);
    ensure_native_memory_available(static_cast<std::size_t>(bytes), "build_test_matrix temporary transactions", 0.9);

    std::vector<std::int32_t> ids(static_cast<std::size_t>(n * p), 0);
    // Parallel once the table has more cells than the serial matrix limit.
    const std::int64_t min_rows = p > 0 ? kMatrixSerialMaxCells / p + 1 : std::numeric_limits<std::int64_t>::max();
    parallel_for(n, min_rows, Schedule::Static, 1, [&](std::int64_t r) {
        const double* row = X.row(r);
        std::int32_t* out = ids.data() + r * p;
        for (std::int64_t c = 0; c < p; ++c) {
            const ColumnCoder& cc = coders[static_cast<std::size_t>(c)];
            const std::int32_t code =
                cc.kind == ColKind::Categorical ? cc.code(cats[static_cast<std::size_t>(c)], r) : cc.code(row[c]);
            out[c] = cc.item(code);
        }
    });
    return ids;
}

namespace {

CooPair match_test_rows(const TableView<double>& X_raw, const TransactionDataCpp& td, const CatStrings& cat_strings,
                        const CatPresent& cat_present, const std::vector<IdSpan>& patterns) {
    const std::vector<std::int32_t> ids = code_test_rows(X_raw, td, cat_strings, cat_present);
    const std::int64_t p = X_raw.n_cols;
    // Each row is its p coded slots; a slot of 0 is no item, and a row of only zeros is empty.
    return match_rows([&](std::int64_t r) { return IdSpan(ids.data() + r * p, static_cast<std::size_t>(p)); },
                      X_raw.n_rows, patterns, static_cast<std::int32_t>(X_raw.n_rows));
}

}  // namespace

CooPair build_test_matrix_cpp(const TableView<double>& X_raw, const TransactionDataCpp& td, CatStrings cat_strings,
                              CatPresent cat_present, const std::vector<PatternEntry>& patterns) {
    return match_test_rows(X_raw, td, cat_strings, cat_present, item_spans(patterns));
}

CooPair build_test_matrix_cpp(const TableView<double>& X_raw, const TransactionDataCpp& td, CatStrings cat_strings,
                              CatPresent cat_present, const ItemLists& patterns) {
    return match_test_rows(X_raw, td, cat_strings, cat_present, item_spans(patterns));
}

}  // namespace tarsel
