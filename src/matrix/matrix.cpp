#include "matrix/matrix.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <numeric>

#include "matrix/item_index.hpp"
#include "module/guards.hpp"
#include "module/omp_region.hpp"
#include "transactions/column_coder.hpp"

namespace tarsel {

namespace {

// The largest id of the first n_scan rows, at least 0; blocks of rows handed out as threads come free.
template <class RowAt>
std::int32_t max_row_id(const RowAt& row_at, std::int64_t n_scan, bool parallel) {
    constexpr std::int64_t kRows = 16384;
    const std::int64_t n_blocks = (n_scan + kRows - 1) / kRows;
    std::vector<std::int32_t> block_max(static_cast<std::size_t>(n_blocks) + 1, 0);
    parallel_for_if(parallel, n_blocks, Schedule::Dynamic, 1, [&](std::int64_t blk) {
        std::int32_t m = 0;
        for (std::int64_t r = blk * kRows; r < std::min(n_scan, (blk + 1) * kRows); ++r) {
            for (const std::int32_t id : row_at(r)) m = std::max(m, id);
        }
        block_max[static_cast<std::size_t>(blk)] = m;
    });
    return *std::max_element(block_max.begin(), block_max.end());
}

// The matcher's memory request, sized as for one bitmap of row ids per row and per pattern (W words
// each, by the largest row id) and two index vectors for a quarter of the cells.
void ask_matcher_memory(std::int32_t max_row_id, std::int64_t n_rows, std::int64_t n_pats) {
    const std::int64_t W = (static_cast<std::int64_t>(max_row_id) + 65) / 64;
    const std::uint64_t F = static_cast<std::uint64_t>(n_rows * std::max<std::int64_t>(n_pats, 1)) / 4 * 4;
    const std::uint64_t bytes =
        8ULL * static_cast<std::uint64_t>(W) * static_cast<std::uint64_t>(n_rows + n_pats) + 2ULL * F;
    ensure_native_memory_available(static_cast<std::size_t>(bytes), "build_matrix bitmap/COO buffers", 0.9);
}

ColumnHits no_hits(std::int64_t n_pats) {
    ColumnHits h;
    h.offset.assign(static_cast<std::size_t>(std::max<std::int64_t>(n_pats, 0)) + 1, 0);
    return h;
}

// A matrix and the loop choice its assembly follows.
struct Matched {
    ColumnHits hits;
    std::int64_t n_rows = 0;
    bool parallel = false;
};

// The matrix over the first n_rows transactions (missing rows are empty).
Matched match_transactions(const std::vector<std::vector<std::int32_t>>& transactions,
                           std::span<const IdSpan> patterns, std::int32_t n_rows_in) {
    const auto n_pats = static_cast<std::int64_t>(patterns.size());
    const std::int64_t n_rows = std::max<std::int32_t>(n_rows_in, 0);
    Matched m{no_hits(n_pats), n_rows, n_rows * n_pats > kMatrixSerialMaxCells};
    if (n_pats == 0 || n_rows == 0) return m;
    const std::int64_t n_scan = std::min(static_cast<std::int64_t>(transactions.size()), n_rows);
    auto row_at = [&](std::int64_t r) { return IdSpan(transactions[static_cast<std::size_t>(r)]); };
    const std::int32_t max_id = max_row_id(row_at, n_scan, m.parallel);
    ask_matcher_memory(max_id, n_rows, n_pats);
    const PatternPlan plan = plan_patterns(patterns, max_id);
    ItemIndex ix = make_item_index(static_cast<std::int64_t>(plan.item_ids.size()), n_rows);
    const SlotOf slot_of(plan.item_ids);
    const std::int32_t* table = slot_of.table();
    const auto bound = static_cast<std::uint32_t>(slot_of.max_id());
    fill_item_index(ix, n_scan, m.parallel, [&](std::int64_t r0, std::int64_t r1, auto&& set) {
        // Copied per group: the fill's stores cannot alias locals, so these stay in registers.
        const std::int32_t* const tab = table;
        const std::uint32_t top = bound;
        const auto sink = static_cast<std::int32_t>(ix.n_items);
        for (std::int64_t r = r0; r < r1; ++r) {
            for (const std::int32_t id : row_at(r)) {
                if (static_cast<std::uint32_t>(id) - 1u >= top) continue;  // 0, negative or above every named id
                const std::int32_t s = tab != nullptr ? tab[id] : slot_of(id);
                set(r, s < 0 ? sink : s);
            }
        }
    });
    finish_item_index(ix, m.parallel);
    m.hits = match_patterns(ix, plan, m.parallel);
    return m;
}

// The categorical cells of test column c: none unless the input has one entry per column for both
// strings and presence bits and the column covers every row.
CatColumn test_cat_column(const CatStrings& strings, const CatPresent& present, std::int64_t c, std::int64_t p,
                          std::int64_t n) {
    if (static_cast<std::int64_t>(strings.size()) != p || static_cast<std::int64_t>(present.size()) != p) return {};
    const CatColumn col = cat_column(strings, present, c);
    return col.covers(n) ? col : CatColumn{};
}

// Raw test cells under a store's fitted binning: per column its coder and its categorical cells.
struct TestCoding {
    const TableView<double>& X;
    std::vector<ColumnCoder> coders;
    std::vector<CatColumn> cats;
    bool parallel = false;  // the coding loops: by the table's cell count

    TestCoding(const TableView<double>& table, const TransactionDataCpp& td, const CatStrings& strings,
               const CatPresent& present)
        : X(table) {
        const std::int64_t p = X.n_cols;
        coders.reserve(static_cast<std::size_t>(p));
        cats.reserve(static_cast<std::size_t>(p));
        for (std::int64_t c = 0; c < p; ++c) {
            coders.push_back(column_coder(td, c));
            cats.push_back(test_cat_column(strings, present, c, p, X.n_rows));
        }
        parallel = X.n_rows * p > kMatrixSerialMaxCells;
    }

    // The code of cell (r, c), -1 when it has none; row = X.row(r).
    std::int32_t code(std::int64_t r, std::int64_t c, const double* row) const {
        const ColumnCoder& cc = coders[static_cast<std::size_t>(c)];
        return cc.kind == ColKind::Categorical ? cc.code(cats[static_cast<std::size_t>(c)], r) : cc.code(row[c]);
    }
    std::int32_t item(std::int64_t r, std::int64_t c, const double* row) const {
        return coders[static_cast<std::size_t>(c)].item(code(r, c, row));
    }
    // The codes of column c for rows [r0, r1), into codes[0 ..].
    void code_group(std::int64_t c, std::int64_t r0, std::int64_t r1, std::int32_t* codes) const {
        const ColumnCoder& cc = coders[static_cast<std::size_t>(c)];
        if (cc.kind == ColKind::Categorical) {
            for (std::int64_t r = r0; r < r1; ++r) codes[r - r0] = cc.code(cats[static_cast<std::size_t>(c)], r);
        } else {
            cc.code_cells(X.row(r0) + c, X.n_cols, r1 - r0, codes);
        }
    }

    // The largest item id of column c's cells, at most top (the column's largest item): blocks of
    // rows coded as the matcher codes them; once a block holds top, the blocks not yet begun are
    // skipped, which leaves the maximum as it is.
    std::int32_t column_max_item(std::int64_t c, std::int32_t top) const {
        const ColumnCoder& cc = coders[static_cast<std::size_t>(c)];
        const std::int64_t n_blocks = (X.n_rows + kFillGroupRows - 1) / kFillGroupRows;
        std::atomic<std::int32_t> found{0};
        parallel_for_if(parallel, n_blocks, Schedule::Dynamic, 1, [&](std::int64_t blk) {
            if (found.load(std::memory_order_relaxed) >= top) return;
            std::int32_t codes[kFillGroupRows];
            const std::int64_t r0 = blk * kFillGroupRows;
            const std::int64_t r1 = std::min(X.n_rows, r0 + kFillGroupRows);
            code_group(c, r0, r1, codes);
            std::int32_t m = 0;
            for (std::int64_t k = 0; k < r1 - r0; ++k) m = std::max(m, cc.item(codes[k]));
            std::int32_t seen = found.load(std::memory_order_relaxed);
            while (m > seen && !found.compare_exchange_weak(seen, m, std::memory_order_relaxed)) {
            }
        });
        return found.load();
    }

    // The largest item id of any cell. Columns are visited from the one with the largest possible
    // item down, and a column that cannot beat what was found is not coded: usually one column is.
    std::int32_t max_item() const {
        const auto p = static_cast<std::size_t>(X.n_cols);
        std::vector<std::int32_t> top(p, 0);
        for (std::size_t c = 0; c < p; ++c) {
            for (const std::int32_t id : coders[c].bin_item) top[c] = std::max(top[c], id);
        }
        std::vector<std::size_t> order(p);
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return top[a] > top[b]; });
        std::int32_t found = 0;
        for (const std::size_t c : order) {
            if (top[c] <= found) break;
            found = std::max(found, column_max_item(static_cast<std::int64_t>(c), top[c]));
        }
        return found;
    }
};

// The test matrix: the cells of the columns that hold a pattern's item are coded once, straight into
// the matcher's per-item rows.
Matched match_test_rows(const TableView<double>& X, const TransactionDataCpp& td, const CatStrings& cat_strings,
                        const CatPresent& cat_present, std::span<const IdSpan> patterns) {
    const std::int64_t n = X.n_rows;
    const std::int64_t p = X.n_cols;
    const auto n_pats = static_cast<std::int64_t>(patterns.size());
    const TestCoding coding(X, td, cat_strings, cat_present);
    const std::uint64_t bytes =
        4ULL * static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(std::max<std::int64_t>(p, 1) + 8);
    ensure_native_memory_available(static_cast<std::size_t>(bytes), "build_test_matrix temporary transactions", 0.9);
    Matched m{no_hits(n_pats), n, n * n_pats > kMatrixSerialMaxCells};
    if (n_pats == 0 || n == 0) return m;
    const std::int32_t max_id = coding.max_item();
    ask_matcher_memory(max_id, n, n_pats);
    const PatternPlan plan = plan_patterns(patterns, max_id);
    const SlotOf slot_of(plan.item_ids);
    // Per column, the slot of each code's item at code + 1 (the sink for no item, code -1 included);
    // only columns with a slot are coded.
    const auto sink = static_cast<std::int32_t>(plan.item_ids.size());
    std::vector<std::int64_t> columns;
    std::vector<std::vector<std::int32_t>> code_slot(static_cast<std::size_t>(p));
    for (std::int64_t c = 0; c < p; ++c) {
        const auto& bin_item = coding.coders[static_cast<std::size_t>(c)].bin_item;
        auto& slots = code_slot[static_cast<std::size_t>(c)];
        slots.assign(bin_item.size() + 1, sink);
        bool any = false;
        for (std::size_t b = 0; b < bin_item.size(); ++b) {
            const std::int32_t s = slot_of(bin_item[b]);
            if (s >= 0) slots[b + 1] = s;
            any = any || s >= 0;
        }
        if (any) columns.push_back(c);
    }
    ItemIndex ix = make_item_index(static_cast<std::int64_t>(plan.item_ids.size()), n);
    fill_item_index(ix, n, coding.parallel, [&](std::int64_t r0, std::int64_t r1, auto&& set) {
        std::int32_t codes[kFillGroupRows];
        for (const std::int64_t c : columns) {
            coding.code_group(c, r0, r1, codes);
            const std::int32_t* slots = code_slot[static_cast<std::size_t>(c)].data() + 1;
            for (std::int64_t r = r0; r < r1; ++r) set(r, slots[codes[r - r0]]);
        }
    });
    finish_item_index(ix, m.parallel);
    m.hits = match_patterns(ix, plan, m.parallel);
    return m;
}

// Pattern-major entries, rows ascending within each pattern.
CooPair coo_from(Matched&& m) {
    CooPair coo;
    const auto& offset = m.hits.offset;
    coo.rows = std::move(m.hits.rows);
    coo.cols.resize(coo.rows.size());
    const auto n_pats = static_cast<std::int64_t>(offset.size()) - 1;
    parallel_for_if(m.parallel, n_pats, Schedule::Dynamic, 16, [&](std::int64_t p) {
        std::fill(coo.cols.begin() + offset[static_cast<std::size_t>(p)],
                  coo.cols.begin() + offset[static_cast<std::size_t>(p) + 1], static_cast<std::int32_t>(p));
    });
    return coo;
}

CsrStructure csr_from(Matched&& m) {
    const Matched owned = std::move(m);
    return csr_from_columns(owned.hits.offset, owned.hits.rows, owned.n_rows, owned.parallel);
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

std::int32_t row_count(const TransactionDataCpp& td) { return static_cast<std::int32_t>(td.transactions.size()); }

}  // namespace

CooPair build_matrix_cpp(const std::vector<std::vector<std::int32_t>>& transactions,
                         const std::vector<PatternEntry>& patterns, std::int32_t n_rows) {
    return coo_from(match_transactions(transactions, item_spans(patterns), n_rows));
}

CooPair build_matrix_cpp(const std::vector<std::vector<std::int32_t>>& transactions, const ItemLists& patterns,
                         std::int32_t n_rows) {
    return coo_from(match_transactions(transactions, item_spans(patterns), n_rows));
}

CooPair build_train_matrix_cpp(const TransactionDataCpp& td, const std::vector<PatternEntry>& patterns) {
    return build_matrix_cpp(td.transactions, patterns, row_count(td));
}

CooPair build_train_matrix_cpp(const TransactionDataCpp& td, const ItemLists& patterns) {
    return build_matrix_cpp(td.transactions, patterns, row_count(td));
}

CsrStructure build_train_matrix_csr_cpp(const TransactionDataCpp& td, const std::vector<PatternEntry>& patterns) {
    return csr_from(match_transactions(td.transactions, item_spans(patterns), row_count(td)));
}

CsrStructure build_train_matrix_csr_cpp(const TransactionDataCpp& td, const ItemLists& patterns) {
    return csr_from(match_transactions(td.transactions, item_spans(patterns), row_count(td)));
}

std::vector<std::int32_t> code_test_rows(const TableView<double>& X, const TransactionDataCpp& td,
                                         const CatStrings& cat_strings, const CatPresent& cat_present) {
    const std::int64_t n = X.n_rows;
    const std::int64_t p = X.n_cols;
    const TestCoding coding(X, td, cat_strings, cat_present);
    const std::uint64_t bytes =
        4ULL * static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(std::max<std::int64_t>(p, 1) + 8);
    ensure_native_memory_available(static_cast<std::size_t>(bytes), "build_test_matrix temporary transactions", 0.9);
    std::vector<std::int32_t> ids(static_cast<std::size_t>(n * p), 0);
    parallel_for_if(coding.parallel, n, Schedule::Static, 1, [&](std::int64_t r) {
        const double* row = X.row(r);
        for (std::int64_t c = 0; c < p; ++c) ids[static_cast<std::size_t>(r * p + c)] = coding.item(r, c, row);
    });
    return ids;
}

CooPair build_test_matrix_cpp(const TableView<double>& X_raw, const TransactionDataCpp& td, CatStrings cat_strings,
                              CatPresent cat_present, const std::vector<PatternEntry>& patterns) {
    return coo_from(match_test_rows(X_raw, td, cat_strings, cat_present, item_spans(patterns)));
}

CooPair build_test_matrix_cpp(const TableView<double>& X_raw, const TransactionDataCpp& td, CatStrings cat_strings,
                              CatPresent cat_present, const ItemLists& patterns) {
    return coo_from(match_test_rows(X_raw, td, cat_strings, cat_present, item_spans(patterns)));
}

CsrStructure build_test_matrix_csr_cpp(const TableView<double>& X_raw, const TransactionDataCpp& td,
                                       CatStrings cat_strings, CatPresent cat_present,
                                       const std::vector<PatternEntry>& patterns) {
    return csr_from(match_test_rows(X_raw, td, cat_strings, cat_present, item_spans(patterns)));
}

CsrStructure build_test_matrix_csr_cpp(const TableView<double>& X_raw, const TransactionDataCpp& td,
                                       CatStrings cat_strings, CatPresent cat_present, const ItemLists& patterns) {
    return csr_from(match_test_rows(X_raw, td, cat_strings, cat_present, item_spans(patterns)));
}

}  // namespace tarsel
