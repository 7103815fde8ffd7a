// One value, one bin: the training row pass and test-row coding put every cell of every column
// kind in the same bin, and the coder reads float32 values as their float64 twins.
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "check.hpp"
#include "matrix/matrix.hpp"
#include "transactions/column_coder.hpp"
#include "transactions/prepare_tx.hpp"

using namespace tarsel;

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kRows = 60;
constexpr std::int64_t kCols = 5;

// Columns: 0 continuous (scaled from 100 up, with NaN and +inf cells), 1 integer (with -inf),
// 2 pre-coded (fractional and negative codes, NaN), 3 categorical (a, b, c, some missing),
// 4 continuous whose range overflows the double range (its top value scales to NaN), kept in the
// items by a pair floor with column 0.
struct Fitted {
    std::vector<double> x;
    CatStrings strings;
    CatPresent present;
    TransactionDataCpp td;

    TableView<double> table() const { return {x.data(), kRows, kCols}; }
};

Fitted fit() {
    Fitted f;
    f.x.resize(static_cast<std::size_t>(kRows * kCols));
    f.strings.assign(kCols, {});
    f.present.assign(kCols, {});
    f.strings[3].resize(kRows);
    f.present[3].resize(kRows);
    std::vector<std::int64_t> y(kRows);
    const double precoded[] = {0.0, 1.7, 2.0, 3.0, -1.5, 0.2};
    const double huge[] = {-1e308, 0.0, 1e308, 5.0};
    const char* words[] = {"a", "b", "c"};
    for (std::int64_t i = 0; i < kRows; ++i) {
        double* row = f.x.data() + i * kCols;
        row[0] = i % 13 == 5 ? kNan : (i % 17 == 3 ? kInf : 100.0 + 0.5 * static_cast<double>(i));
        row[1] = i % 19 == 4 ? -kInf : static_cast<double>((i * 7) % 11);
        row[2] = i % 23 == 7 ? kNan : precoded[i % 6];
        row[4] = huge[i % 4];
        const auto iu = static_cast<std::size_t>(i);
        f.present[3][iu] = i % 9 != 4;
        if (f.present[3][iu]) f.strings[3][iu] = words[i % 3];
        y[iu] = (i * 7) % 11 > 5 || i % 3 == 0 ? 1 : 0;
    }
    const std::vector<std::uint8_t> is_cat{0, 0, 0, 1, 0}, is_int{0, 1, 0, 0, 0};
    const std::vector<bool> is_precoded{false, false, true, false, false};
    const std::vector<std::int32_t> left{4}, right{0};
    f.td = prepare_transactions_cpp(f.table(), y, 4, {}, is_cat, is_int, is_precoded, f.strings, f.present, &left,
                                    &right);
    return f;
}

// Row r of coded test ids without its empty slots, in column order.
std::vector<std::int32_t> items_of(const std::vector<std::int32_t>& ids, std::int64_t r) {
    std::vector<std::int32_t> out;
    for (std::int64_t c = 0; c < kCols; ++c) {
        const std::int32_t id = ids[static_cast<std::size_t>(r * kCols + c)];
        if (id != 0) out.push_back(id);
    }
    return out;
}

// The item of column c's 0-based code, read from the bin-key map; 0 for none or code -1.
std::int32_t item_by_key(const TransactionDataCpp& td, std::int64_t c, std::int32_t code) {
    if (code < 0) return 0;
    const auto it = td.bn2id.find(static_cast<std::int32_t>((code + 1) * td.bkey_stride + c));
    return it == td.bn2id.end() ? 0 : it->second;
}

}  // namespace

TEST(tx_coder_training_rows_code_as_test_rows) {
    const Fitted f = fit();
    bool every_column = true;
    for (std::int32_t c = 0; c < kCols; ++c) {
        bool has = false;
        for (const auto col : f.td.item_col) has = has || col == c;
        every_column = every_column && has;
    }
    CHECK(every_column);
    CHECK(f.td.col_range[4] == kInf);
    const std::vector<std::int32_t> ids = code_test_rows(f.table(), f.td, f.strings, f.present);
    for (std::int64_t r = 0; r < kRows; ++r) {
        const auto& tx = f.td.transactions[static_cast<std::size_t>(r)];
        const std::vector<std::int32_t> got = items_of(ids, r);
        if (tx == std::vector<std::int32_t>{-1}) {
            double tu = 0.0;
            for (const auto id : got) tu += f.td.item_iu[static_cast<std::size_t>(id - 1)];
            CHECK(tu <= 0.0);
        } else {
            CHECK(got == tx);
        }
    }
    // The top value of column 4 scales to NaN: no item at fit time, none at test time.
    CHECK(ids[static_cast<std::size_t>(2 * kCols + 4)] == 0);
    CHECK(ids[static_cast<std::size_t>(0 * kCols + 4)] != 0);
}

TEST(tx_coder_values_only_test_rows_hold) {
    const Fitted f = fit();
    const auto& int_edges = f.td.all_edges[1];
    CHECK(int_edges.size() >= 3);
    struct Probe {
        std::int64_t col;
        double x;
        std::int32_t code;
    };
    const std::int32_t top0 = f.td.nb_col[0] - 1;
    const std::vector<Probe> probes{
        {0, 50.0, 0},       {0, 1e6, top0},  {0, -kInf, -1}, {0, kNan, -1},  // scaled below / above the range
        {1, int_edges[1], 1}, {1, -1000.0, 0},                              // raw units; an edge is the upper bin
        {2, 7.0, 3},        {2, 1e300, 3},   {2, 2.9, 2},    {2, -0.5, 0},   {2, -kInf, -1},
        {4, 1e308, -1},     {4, -1e308, 0},
    };
    std::vector<double> x(probes.size() * kCols, kNan);
    for (std::size_t k = 0; k < probes.size(); ++k)
        x[k * kCols + static_cast<std::size_t>(probes[k].col)] = probes[k].x;
    const TableView<double> table{x.data(), static_cast<std::int64_t>(probes.size()), kCols};
    const auto ids = code_test_rows(table, f.td, {}, {});
    for (std::size_t k = 0; k < probes.size(); ++k) {
        const Probe& pr = probes[k];
        const ColumnCoder coder = column_coder(f.td, pr.col);
        CHECK(coder.code(pr.x) == pr.code);
        CHECK(ids[k * kCols + static_cast<std::size_t>(pr.col)] == item_by_key(f.td, pr.col, pr.code));
        if (static_cast<double>(static_cast<float>(pr.x)) == pr.x || std::isnan(pr.x)) {
            CHECK(coder.code(static_cast<float>(pr.x)) == pr.code);
        }
    }
    // Categories: the sorted vocabulary's index; an unseen or missing one gives no item.
    const ColumnCoder cats = column_coder(f.td, 3);
    CHECK(cats.code_category("b") == 1 && cats.code_category("c") == 2 && cats.code_category("zzz") == -1);
    const CatStrings s{{}, {}, {}, {"b", "zzz", "a"}, {}};
    const CatPresent pr{{}, {}, {}, {true, true, false}, {}};
    const TableView<double> three{x.data(), 3, kCols};
    const auto cat_ids = code_test_rows(three, f.td, s, pr);
    CHECK(cat_ids[3] == item_by_key(f.td, 3, 1) && cat_ids[3] != 0);
    CHECK(cat_ids[kCols + 3] == 0 && cat_ids[2 * kCols + 3] == 0);
}

TEST(tx_coder_float32_table_codes_as_float64) {
    const Fitted f = fit();
    // Columns 0 to 2 hold float-exact values; each cell read as float32 lands in the same bin.
    for (std::int64_t c = 0; c < 3; ++c) {
        const ColumnCoder coder = column_coder(f.td, c);
        for (std::int64_t r = 0; r < kRows; ++r) {
            const double v = f.x[static_cast<std::size_t>(r * kCols + c)];
            CHECK(coder.code(static_cast<float>(v)) == coder.code(v));
        }
    }
}

TEST(tx_coder_test_rows_independent_of_threads) {
    const Fitted f = fit();
    // 25020 rows x 5 columns: above the serial cell limit, so the coding runs in parallel.
    constexpr std::int64_t kTimes = 417;
    std::vector<double> x;
    CatStrings s(kCols);
    CatPresent pr(kCols);
    for (std::int64_t t = 0; t < kTimes; ++t) {
        x.insert(x.end(), f.x.begin(), f.x.end());
        s[3].insert(s[3].end(), f.strings[3].begin(), f.strings[3].end());
        pr[3].insert(pr[3].end(), f.present[3].begin(), f.present[3].end());
    }
    const TableView<double> table{x.data(), kRows * kTimes, kCols};
    CHECK(table.n_rows * table.n_cols > kMatrixSerialMaxCells);
    const auto once = code_test_rows(f.table(), f.td, f.strings, f.present);
    const int saved = omp_get_max_threads();
    for (const int threads : {1, 2, 4}) {
        omp_set_num_threads(threads);
        const auto ids = code_test_rows(table, f.td, s, pr);
        bool tiled = ids.size() == once.size() * kTimes;
        for (std::size_t k = 0; tiled && k < ids.size(); ++k) tiled = ids[k] == once[k % once.size()];
        CHECK(tiled);
    }
    omp_set_num_threads(saved);
}
