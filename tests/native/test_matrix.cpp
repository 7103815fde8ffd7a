#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "check.hpp"
#include "matrix/csr.hpp"
#include "matrix/matrix.hpp"
#include "module/guards.hpp"

using namespace tarsel;

namespace {

using Cells = std::vector<std::pair<std::int32_t, std::int32_t>>;

Cells sorted_cells(const CooPair& coo) {
    Cells out;
    for (std::size_t k = 0; k < coo.rows.size(); ++k) out.emplace_back(coo.rows[k], coo.cols[k]);
    std::sort(out.begin(), out.end());
    return out;
}

// Independent reference: a row holds a pattern when every id >= 0 of the pattern is an id >= 1 of the row.
Cells reference_cells(const std::vector<std::vector<std::int32_t>>& rows, const ItemLists& pats) {
    Cells out;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::set<std::int32_t> have;
        for (const auto id : rows[r]) {
            if (id >= 1) have.insert(id);
        }
        for (std::size_t p = 0; p < pats.size(); ++p) {
            bool ok = true;
            for (const auto id : pats[p]) {
                if (id >= 0 && !have.count(id)) ok = false;
            }
            if (ok) out.emplace_back(static_cast<std::int32_t>(r), static_cast<std::int32_t>(p));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A result's index vector as a plain vector, for comparisons.
template <class V>
std::vector<typename V::value_type> plain(const V& v) {
    return {v.begin(), v.end()};
}

// A small deterministic generator (no dependence on the standard library's distributions).
struct Lcg {
    std::uint64_t s;
    std::uint32_t next(std::uint32_t m) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>((s >> 33) % m);
    }
};

}  // namespace

TEST(csr_index_bits_boundaries) {
    CHECK(csr_index_bits(2147483647, 5, 10, 64) == 32);
    CHECK(csr_index_bits(5, 2147483647, 10, 64) == 32);
    CHECK(csr_index_bits(5, 5, 2147483647ULL, 64) == 32);
    CHECK(csr_index_bits(2147483648LL, 5, 10, 64) == 64);
    CHECK(csr_index_bits(5, 2147483648LL, 10, 64) == 64);
    CHECK(csr_index_bits(5, 5, 2147483648ULL, 64) == 64);
    CHECK(csr_index_bits(0, 0, 0, 32) == 32);
    CHECK_THROWS(std::overflow_error, "CSR structure requires 64-bit indexing in a 64-bit process",
                 csr_index_bits(2147483648LL, 5, 10, 32));
    CHECK_THROWS(std::invalid_argument, "Address width must be 32 or 64", csr_index_bits(1, 1, 1, 48));
    CHECK_THROWS(std::invalid_argument, "CSR dimensions must be nonnegative", csr_index_bits(-1, 1, 1, 64));
    CHECK_THROWS(std::invalid_argument, "CSR dimensions must be nonnegative", csr_index_bits(1, -1, 1, 48));
    // 32-bit addresses with 4-byte indices: rows must stay below 2147483647 / 4.
    CHECK(csr_index_bits(536870910, 1, 536870911, 32) == 32);
    CHECK_THROWS(std::overflow_error, "CSR index arrays exceed the process address range",
                 csr_index_bits(536870911, 1, 1, 32));
    CHECK_THROWS(std::overflow_error, "CSR index arrays exceed the process address range",
                 csr_index_bits(1, 1, 536870912, 32));
    CHECK_THROWS(std::overflow_error, "CSR index arrays exceed the process address range",
                 csr_index_bits(1152921504606846975LL, 1, 1, 64));
}

TEST(csr_checks_in_order) {
    const std::vector<std::int32_t> r2{0, 1}, c1{0};
    CHECK_THROWS(std::invalid_argument, "COO row/column vectors must have equal length",
                 check_coo_for_csr<std::int32_t>(r2, c1, 2, 2));
    const std::vector<std::int32_t> rows{0, 5}, cols{9, 0};
    // The first entry's bad column is met before the second entry's bad row.
    CHECK_THROWS(std::out_of_range, "COO column out of CSR bounds", check_coo_for_csr<std::int32_t>(rows, cols, 2, 2));
    const std::vector<std::int32_t> one{0};
    CHECK_THROWS(std::out_of_range, "COO row out of CSR bounds", check_coo_for_csr<std::int32_t>(one, one, 0, 1));
    const std::vector<std::int32_t> neg{-1};
    CHECK_THROWS(std::out_of_range, "COO column out of CSR bounds", check_coo_for_csr<std::int64_t>(one, neg, 1, 1));
    CHECK_THROWS(std::overflow_error, "CSR structure exceeds the selected index width",
                 check_coo_for_csr<std::int32_t>(one, one, 2147483648LL, 1));
    check_coo_for_csr<std::int64_t>(one, one, 2147483648LL, 1);
}

TEST(csr_fill_sorts_within_rows) {
    // Pattern-major input: (1,0), (0,1), (1,1), then (1, 0) out of order for row 2 cases.
    const std::vector<std::int32_t> rows{1, 0, 1, 2, 2, 2}, cols{0, 1, 1, 3, 0, 2};
    std::vector<std::int64_t> indptr(4), indices(6);
    csr_fill<std::int64_t>(rows, cols, 3, indptr.data(), indices.data());
    CHECK((indptr == std::vector<std::int64_t>{0, 1, 3, 6}));
    CHECK((indices == std::vector<std::int64_t>{1, 0, 1, 0, 2, 3}));
}

TEST(csr_from_coo_picks_width_and_owns_its_arrays) {
    // Pattern-major entries in; per row the columns ascending, 32-bit indices for ordinary sizes.
    CooPair coo{{1, 0, 1}, {0, 1, 1}};
    const CsrStructure csr = coo_to_csr(std::move(coo), 2, 2);
    const auto* a32 = std::get_if<CsrArrays<std::int32_t>>(&csr);
    CHECK(a32 != nullptr);
    if (a32 != nullptr) {
        CHECK((plain(a32->indptr) == std::vector<std::int32_t>{0, 1, 3}));
        CHECK((plain(a32->indices) == std::vector<std::int32_t>{1, 0, 1}));
    }
    // A column count past the 32-bit range switches both arrays to 64-bit indices, with the same
    // layout; the rows stay few, so the structure itself is small.
    CooPair wide{{1, 0, 1}, {2147483647, 1, 0}};
    const CsrStructure csr64 = coo_to_csr(std::move(wide), 2, 2147483648LL);
    const auto* a64 = std::get_if<CsrArrays<std::int64_t>>(&csr64);
    CHECK(a64 != nullptr);
    if (a64 != nullptr) {
        CHECK((plain(a64->indptr) == std::vector<std::int64_t>{0, 1, 3}));
        CHECK((plain(a64->indices) == std::vector<std::int64_t>{1, 0, 2147483647}));
    }
    const auto empty = std::get<CsrArrays<std::int32_t>>(csr_from_coo({}, {}, 3, 0));
    CHECK((plain(empty.indptr) == std::vector<std::int32_t>{0, 0, 0, 0}) && empty.indices.empty());
    CHECK(plain(std::get<CsrArrays<std::int32_t>>(csr_from_coo({}, {}, 0, 5)).indptr) == std::vector<std::int32_t>{0});
    // The checks come before anything is allocated, with their own kinds and texts.
    const std::vector<std::int32_t> one{0};
    CHECK_THROWS(std::out_of_range, "COO row out of CSR bounds", csr_from_coo(one, one, 0, 1));
    CHECK_THROWS(std::invalid_argument, "COO row/column vectors must have equal length", csr_from_coo(one, {}, 1, 1));
    CHECK_THROWS(std::invalid_argument, "CSR dimensions must be nonnegative", csr_from_coo({}, {}, -1, 1));
}

TEST(build_matrix_empty_inputs) {
    const std::vector<std::vector<std::int32_t>> rows{{1, 2}};
    CHECK(build_matrix_cpp(rows, ItemLists{}, 1).rows.empty());
    CHECK(build_matrix_cpp({}, ItemLists{{1}}, 0).rows.empty());
    // No guard, no allocation: even a zero budget does not refuse.
    setenv("TARSEL_MAX_NATIVE_BYTES", "1", 1);
    CHECK(build_matrix_cpp(rows, ItemLists{}, 1).rows.empty());
    CHECK(build_matrix_cpp({}, ItemLists{{1}}, 0).cols.empty());
    // The resident size can cross a MiB boundary between the guard's reading and ours (under ASan it
    // often does): the message must name a figure between the readings taken before and after.
    const auto refusal = [](std::uint64_t rss_mib) {
        return "TARSEL native OOM guard: refusing allocation/request of 0 MiB for build_matrix bitmap/COO buffers "
               "because current RSS is " + std::to_string(rss_mib) +
               " MiB and the configured address-space budget is 0 MiB. Reduce n/p/topK/B, use adaptive "
               "binning/hotpath, or raise TARSEL_MAX_NATIVE_BYTES / the process memory limit.";
    };
    const std::uint64_t rss_before = current_rss_bytes() >> 20;
    bool refused = false;
    try {
        build_matrix_cpp(rows, ItemLists{{1}}, 1);
    } catch (const NativeMemoryError& e) {
        refused = true;
        const std::uint64_t rss_after = current_rss_bytes() >> 20;
        bool named = false;
        for (auto mib = std::min(rss_before, rss_after); mib <= std::max(rss_before, rss_after); ++mib) {
            named = named || e.what() == refusal(mib);
        }
        CHECK(named);
    }
    CHECK(refused);
    unsetenv("TARSEL_MAX_NATIVE_BYTES");
}

TEST(build_matrix_edge_patterns) {
    const std::vector<std::vector<std::int32_t>> rows{{-1}, {1, 64, 64}, {63, 127}, {0, 2}, {}};
    const ItemLists pats{{}, {-3, -1}, {0}, {64}, {63}, {127, 63}, {1, 1, 64}, {2}, {-5, 2}};
    const Cells got = sorted_cells(build_matrix_cpp(rows, pats, 5));
    const Cells want{{0, 0}, {0, 1}, {1, 0}, {1, 1}, {1, 3}, {1, 6}, {2, 0}, {2, 1}, {2, 4}, {2, 5},
                     {3, 0}, {3, 1}, {3, 7}, {3, 8}, {4, 0}, {4, 1}};
    CHECK(got == want);
    CHECK(got == reference_cells(rows, pats));
    // n_rows beyond the list: the missing rows are empty and held only by the item-free patterns.
    const Cells more = sorted_cells(build_matrix_cpp({{5}}, ItemLists{{5}, {}}, 3));
    CHECK((more == Cells{{0, 0}, {0, 1}, {1, 1}, {2, 1}}));
}

TEST(build_matrix_pattern_id_above_rows_does_not_widen) {
    // An id of 2e9 can never be held; with a budget of a few MiB the bitmaps still fit. The guard
    // counts the resident size in, so the share of the budget it allows (0.9) ends 100 MB above
    // that size, whatever the build's own size: far below the ~1.2 GB of bitmaps 2e9 bits wide.
    const std::vector<std::vector<std::int32_t>> rows{{1, 2}, {2}};
    const std::string budget = std::to_string(static_cast<std::uint64_t>((current_rss_bytes() + 100'000'000) / 0.9));
    setenv("TARSEL_MAX_NATIVE_BYTES", budget.c_str(), 1);
    const Cells got = sorted_cells(build_matrix_cpp(rows, ItemLists{{2000000000}, {2}, {1, 2000000000}}, 2));
    unsetenv("TARSEL_MAX_NATIVE_BYTES");
    CHECK((got == Cells{{0, 1}, {1, 1}}));
}

TEST(build_matrix_serial_parallel_boundary) {
    // 1000 rows x 100 patterns = 100000 cells (serial), x 101 patterns... = 100001 cells needs a
    // product of 100001 = 11 x 9091: 9091 rows x 11 patterns.
    Lcg g{7};
    auto make_rows = [&](int n) {
        std::vector<std::vector<std::int32_t>> rows(static_cast<std::size_t>(n));
        for (auto& row : rows) {
            for (int c = 0; c < 6; ++c) {
                if (g.next(5) != 0) row.push_back(static_cast<std::int32_t>(c * 30 + 1 + static_cast<int>(g.next(30))));
            }
        }
        return rows;
    };
    auto make_pats = [&](int n) {
        ItemLists pats(static_cast<std::size_t>(n));
        for (auto& p : pats) {
            const int len = static_cast<int>(g.next(3));
            for (int k = 0; k < len; ++k) p.push_back(static_cast<std::int32_t>(1 + g.next(180)));
        }
        return pats;
    };
    const auto rows_a = make_rows(1000);
    const auto pats_a = make_pats(100);
    const CooPair serial = build_matrix_cpp(rows_a, pats_a, 1000);
    // Serial order: pattern-major, rows ascending.
    bool ordered = true;
    for (std::size_t k = 1; k < serial.rows.size(); ++k) {
        const auto a = std::make_pair(serial.cols[k - 1], serial.rows[k - 1]);
        const auto b = std::make_pair(serial.cols[k], serial.rows[k]);
        if (!(a < b)) ordered = false;
    }
    CHECK(ordered);
    CHECK(sorted_cells(serial) == reference_cells(rows_a, pats_a));

    const auto rows_b = make_rows(9091);
    const auto pats_b = make_pats(11);
    const Cells want = reference_cells(rows_b, pats_b);
    CHECK(!want.empty());
    const CooPair par = build_matrix_cpp(rows_b, pats_b, 9091);
    CHECK(sorted_cells(par) == want);
    // Each pattern's entries form one ascending block.
    std::set<std::int32_t> seen;
    bool blocks = true;
    for (std::size_t k = 0; k < par.rows.size(); ++k) {
        if (k > 0 && par.cols[k] == par.cols[k - 1]) {
            if (par.rows[k] <= par.rows[k - 1]) blocks = false;
        } else if (!seen.insert(par.cols[k]).second) {
            blocks = false;
        }
    }
    CHECK(blocks);
    // Several chunks of patterns spread over the threads.
    const auto pats_c = make_pats(70);
    CHECK(sorted_cells(build_matrix_cpp(rows_b, pats_c, 9091)) == reference_cells(rows_b, pats_c));
}

namespace {

// Column 0 continuous (min 10, range 10, edges 0, .25, .5, 1 -> 3 bins, items 1..3),
// column 1 integer (raw edges 0, 5, 10 -> 2 bins, items 4, 5), column 2 pre-coded (4 bins, items
// 6..9, bin 2 without item), column 3 categorical ("a", "b", "c": items 10..12).
TransactionDataCpp coding_store() {
    TransactionDataCpp td;
    td.nb_col = {3, 2, 4, 3};
    td.all_edges = {{0.0, 0.25, 0.5, 1.0}, {0.0, 5.0, 10.0}, {0.0, 1.0, 2.0, 3.0, 4.0}, {0.0, 1.0}};
    td.col_min = {10.0, 0.0, 0.0, 0.0};
    td.col_range = {10.0, 1.0, 1.0, 1.0};
    td.is_cat_v = {false, false, false, true};
    td.is_int_v = {false, true, false, false};
    td.is_precoded_v = {false, false, true, false};
    td.cat_categories = {{}, {}, {}, {"a", "b", "c"}};
    td.col_bin_items = {{0, 1, 2, 3}, {0, 4, 5}, {0, 6, 0, 8, 9}, {0, 10, 11, 12}};
    for (std::int32_t c = 0; c < 4; ++c) {
        for (std::int32_t b = 1; b < static_cast<std::int32_t>(td.col_bin_items[static_cast<std::size_t>(c)].size());
             ++b) {
            const auto id = td.col_bin_items[static_cast<std::size_t>(c)][static_cast<std::size_t>(b)];
            if (id > 0) td.bn2id[b * td.bkey_stride + c] = id;
        }
    }
    return td;
}

std::vector<std::int32_t> code(const TransactionDataCpp& td, const std::vector<double>& x, std::int64_t p,
                               const CatStrings& s = {}, const CatPresent& pr = {}) {
    const TableView<double> X{x.data(), static_cast<std::int64_t>(x.size()) / std::max<std::int64_t>(p, 1), p};
    return code_test_rows(X, td, s, pr);
}

}  // namespace

TEST(test_coding_numeric_rules) {
    const TransactionDataCpp td = coding_store();
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // Continuous 12.5 scales to .25 (an interior edge: upper bin 2); 10 -> bin 1; 30 -> bin 3; 15 -> edge .5 -> bin 3.
    // Integer 5 is an interior edge in raw units -> bin 2; -100 -> bin 1.
    // Pre-coded 0.9 -> bin 1, -5 -> bin 1, 2.7 -> bin 3, 1e300 -> bin 4, 1.0 -> bin 2 (no item).
    const std::vector<double> x{12.5, 5.0, 0.9, 0.0,  10.0, -100.0, -5.0, 0.0,  30.0, 4.999, 2.7, 0.0,
                                15.0, 1e9, 1e300, 0.0, nan, inf, 1.0, 0.0,    -inf, nan, nan, 0.0};
    const std::vector<std::int32_t> want{2, 5, 6, 0, 1, 4, 6, 0, 3, 4, 8, 0, 3, 5, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    CHECK(code(td, x, 4) == want);
    // Without col_bin_items the bin-key map gives the same ids.
    TransactionDataCpp no_table = td;
    no_table.col_bin_items.clear();
    CHECK(code(no_table, x, 4) == want);
}

TEST(test_coding_categorical_and_missing_tables) {
    const TransactionDataCpp td = coding_store();
    const std::vector<double> x(4 * 4, 0.0);
    const CatStrings s{{}, {}, {}, {"c", "zzz", "a", ""}};
    const CatPresent pr{{}, {}, {}, {true, true, true, false}};
    const auto ids = code(td, x, 4, s, pr);
    CHECK(ids[3] == 12 && ids[7] == 0 && ids[11] == 10 && ids[15] == 0);
    // Numeric cells beside it are coded as usual (pre-coded 0 -> item 6).
    CHECK(ids[2] == 6);
    // Outputs of the wrong shape: every categorical cell gives no item.
    const auto none = code(td, x, 4, CatStrings{{"c"}}, CatPresent{{true}});
    CHECK(none[3] == 0 && none[11] == 0);
    // A listed label twice keeps its last index.
    TransactionDataCpp dup = td;
    dup.cat_categories[3] = {"a", "b", "a"};
    CHECK(code(dup, x, 4, s, pr)[11] == 12);
}

TEST(test_coding_zero_bins_and_short_tables) {
    TransactionDataCpp td = coding_store();
    td.nb_col = {0, 2, 0, 3};
    // Bin count 0: no item for continuous and pre-coded values, whatever the value.
    const auto ids = code(td, {12.5, 7.0, 3.0, 0.0}, 4);
    CHECK((ids == std::vector<std::int32_t>{0, 5, 0, 0}));
    // A column past every per-column table gives no item and reads nothing.
    TransactionDataCpp empty;
    CHECK((code(empty, {1.0, 2.0}, 2) == std::vector<std::int32_t>{0, 0}));
}

TEST(test_matrix_matches_coded_rows) {
    const TransactionDataCpp td = coding_store();
    const std::vector<double> x{12.5, 5.0, 0.9, 0.0, std::nan(""), 0.0, 1.0, 0.0};
    const CatStrings s{{}, {}, {}, {"b", "q"}};
    const CatPresent pr{{}, {}, {}, {true, true}};
    const TableView<double> X{x.data(), 2, 4};
    const ItemLists pats{{2, 11}, {4}, {}, {0}, {2, 5, 6}};
    const Cells got = sorted_cells(build_test_matrix_cpp(X, td, s, pr, pats));
    // Row 0 codes to {2, 5, 6, 11}; row 1 to {4} (pre-coded 1.0 is bin 2, without item).
    CHECK((got == Cells{{0, 0}, {0, 2}, {0, 4}, {1, 1}, {1, 2}}));
    // No columns: every row is empty and only item-free patterns hold.
    const TableView<double> none{x.data(), 3, 0};
    CHECK((sorted_cells(build_test_matrix_cpp(none, td, {}, {}, ItemLists{{1}, {}})) == Cells{{0, 1}, {1, 1}, {2, 1}}));
}

namespace {

// The text of the memory-guard refusal that fn raises under a budget of 1 byte ("" when none).
template <class F>
std::string refusal_under_tiny_budget(F fn) {
    setenv("TARSEL_MAX_NATIVE_BYTES", "1", 1);
    std::string text;
    try {
        fn();
    } catch (const NativeMemoryError& e) {
        text = e.what();
    }
    unsetenv("TARSEL_MAX_NATIVE_BYTES");
    return text;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

TEST(guard_estimates_in_mib) {
    // 65536 rows of ids up to 70 give W = 2 words; 40 patterns (one with an id no row holds, which
    // must not widen the bitmaps): 8 x 2 x (65536 + 40) + 2 x 65536 x 40 = 6292096 bytes = 6 MiB.
    const std::vector<std::vector<std::int32_t>> rows(65536, std::vector<std::int32_t>{1, 70});
    ItemLists pats(40, std::vector<std::int32_t>{1});
    pats[7] = {2000000000};
    const std::string matcher = refusal_under_tiny_budget([&] { (void)build_matrix_cpp(rows, pats, 65536); });
    CHECK(starts_with(matcher, "TARSEL native OOM guard: refusing allocation/request of 6 MiB for build_matrix "
                               "bitmap/COO buffers because current RSS is "));
    // Test rows: 4 x n x (max(p, 1) + 8) bytes, asked before any coding: 262144 rows without
    // columns ask for 9 MiB (not 8: an empty row still counts one slot).
    const TransactionDataCpp td;
    const TableView<double> X{nullptr, 262144, 0};
    const std::string coder = refusal_under_tiny_budget([&] { (void)build_test_matrix_cpp(X, td, {}, {}, pats); });
    CHECK(starts_with(coder, "TARSEL native OOM guard: refusing allocation/request of 9 MiB for build_test_matrix "
                             "temporary transactions because current RSS is "));
}

TEST(csr_from_columns_equals_csr_from_coo) {
    // Columns of ascending rows over 200000 rows (several windows per thread block), some empty,
    // one holding every row; the CSR equals the counting sort of the same entries, serial and split.
    Lcg g{21};
    const std::int64_t n_rows = 200000;
    std::vector<std::int64_t> offset{0};
    std::vector<std::int32_t> rows;
    IndexVector<std::int32_t> coo_rows, coo_cols;
    for (std::int32_t c = 0; c < 40; ++c) {
        const std::uint32_t every = c == 7 ? 1 : (c % 5 == 0 ? 0 : 1 + g.next(60));
        for (std::int32_t r = 0; every != 0 && r < n_rows;
             r += static_cast<std::int32_t>(every + (every > 1 ? g.next(every) : 0))) {
            rows.push_back(r);
            coo_rows.push_back(r);
            coo_cols.push_back(c);
        }
        offset.push_back(static_cast<std::int64_t>(rows.size()));
    }
    const auto want = std::get<CsrArrays<std::int32_t>>(csr_from_coo(coo_rows, coo_cols, n_rows, 40));
    for (const bool parallel : {false, true}) {
        const auto got = std::get<CsrArrays<std::int32_t>>(csr_from_columns(offset, rows, n_rows, parallel));
        CHECK(plain(got.indptr) == plain(want.indptr));
        CHECK(plain(got.indices) == plain(want.indices));
    }
    // No rows, or no entries.
    const auto none = std::get<CsrArrays<std::int32_t>>(csr_from_columns(std::vector<std::int64_t>{0, 0}, {}, 0, true));
    CHECK(plain(none.indptr) == std::vector<std::int32_t>{0} && none.indices.empty());
    const auto empty =
        std::get<CsrArrays<std::int32_t>>(csr_from_columns(std::vector<std::int64_t>{0, 0, 0}, {}, 3, true));
    CHECK((plain(empty.indptr) == std::vector<std::int32_t>{0, 0, 0, 0}) && empty.indices.empty());
}
