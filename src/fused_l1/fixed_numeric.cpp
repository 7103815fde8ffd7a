#include "fused_l1/fixed_numeric.hpp"

#include <malloc.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>

#include "fused_l1/l1_binning.hpp"
#include "fused_l1/l1_codes.hpp"
#include "fused_l1/l1_csr.hpp"
#include "fused_l1/l1_gather.hpp"
#include "fused_l1/l1_kernels.hpp"
#include "fused_l1/l1_select.hpp"
#include "mining/mining_common.hpp"
#include "module/guards.hpp"
#include "module/omp_region.hpp"
#include "transactions/column_coder.hpp"
#include "transactions/discretization.hpp"
#include "transactions/math.hpp"
#include "transactions/prepare_tx.hpp"
#include "transactions/store_builder.hpp"

namespace tarsel {

namespace {

constexpr const char* kColumnStage = "fixed-B L1 column preparation";

// One column as the fit prepares it; filled by one thread, then read by the serial phases.
struct FixedNumColDesc {
    std::int32_t col = 0;
    std::int32_t n_bins = 0;  // edges.size() - 1; 0 without bins
    bool is_int = false;      // values used raw, never scaled
    bool has_bins = false;
    std::vector<double> edges;        // equal-frequency, scaled units (raw for an integer column)
    std::vector<double> bin_factors;  // edges[e + 1] / the largest edge
    double col_min = 0.0;
    double col_range = 1.0;
    double corr = 0.0;                   // of the bin codes with the labels; 0 when not finite
    std::vector<double> bin_utility;     // normalised once the items exist
    std::vector<std::int32_t> bin_item;  // 0 for a bin without an item
    double original_score = 0.0;         // nats
    CachedBins bins;                     // each row's bin (kNoCachedBin: none) when below kNoCachedBin bins
    std::vector<CodeClassTable> piece_tables;  // per piece of the scan, its rows by bin and class
};

// The scan's blocks of rows, one per thread of the team (t x q + min(t, r)), each cut into a few
// pieces: the counts are taken per piece and summed per block, and the matrix is written per piece,
// the pieces handed out to threads as they come free.
struct ScanPieces {
    std::int64_t n_rows = 0;
    std::int64_t blocks = 1;
    std::int64_t per_block = 1;

    std::int64_t count() const { return blocks * per_block; }
    Block rows(std::int64_t piece) const {
        const Block b = static_block(n_rows, blocks, piece / per_block);
        const Block s = static_block(b.end - b.begin, per_block, piece % per_block);
        return {b.begin + s.begin, b.begin + s.end};
    }
};

struct ColumnInputs {
    std::int32_t B = 2;
    std::span<const std::uint8_t> is_int;
    const L1Labels* labels = nullptr;
    bool scores = false;
    ScanPieces pieces;
};

// Every row's bin kept as one byte (kNoCachedBin for a value that is not finite) and the rows of
// each piece of the scan counted by bin and class, a piece at a time while its bytes are in cache;
// the correlation of the bins' kbins codes with the labels. code(rows, out) writes the bytes of a
// piece and gives the sum of their kbins codes.
template <class Code>
void keep_bins(std::int64_t n, const L1Labels& lab, const ScanPieces& pieces, FixedNumColDesc& d, Code&& code) {
    d.bins.resize(static_cast<std::size_t>(n));
    std::int64_t code_sum = 0;
    for (std::int64_t t = 0; t < pieces.count(); ++t) {
        const Block r = pieces.rows(t);
        code_sum += code(r, d.bins.data() + r.begin);
        d.piece_tables.emplace_back(d.n_bins, lab.n_classes);
        count_cached_bins(d.bins.data(), lab.dense.ids.data(), r, d.piece_tables.back());
    }
    d.corr = kept_bins_correlation(d.bins, kbins_missing_code(d.n_bins), code_sum, lab);
}

// The same counts from the 32-bit kbins codes of a column with too many bins to keep (a value that
// is not a number has no bin); the row passes code such a column again.
void count_wide(std::span<const double> v, std::vector<std::int32_t> codes, const L1Labels& lab,
                const ScanPieces& pieces, FixedNumColDesc& d) {
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (std::isnan(v[i])) codes[i] = -1;
    }
    for (std::int64_t t = 0; t < pieces.count(); ++t) {
        d.piece_tables.emplace_back(d.n_bins, lab.n_classes);
        count_codes(codes.data(), lab.dense.ids.data(), pieces.rows(t), d.piece_tables.back());
    }
}

// The gain of the column's bins (the kept ones, or kbins codes), missing rows in no group.
double bins_gain(const FixedNumColDesc& d, std::span<const double> v, const L1Labels& lab,
                 std::vector<std::int32_t> codes) {
    if (codes.empty()) {
        codes = kept_codes(d.bins);
    } else {
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (std::isnan(v[i])) codes[i] = -1;
        }
    }
    return l1_ig_multicodes(codes, lab.dense.ids, lab.class_totals, static_cast<std::int32_t>(codes.size()),
                            lab.n_classes);
}

// The column's values as the binning reads them: scaled (continuous) or raw (integer), NaN for a
// value that is not finite.
template <class T>
std::vector<double> binned_values(std::span<const T> x, const FixedNumColDesc& d) {
    std::vector<double> z(x.begin(), x.end());
    binning_values(z, d.col_min, d.col_range, !d.is_int);
    return z;
}

// Bins, factors, correlation and bin utilities of column j from its raw values, each row's bin kept
// for the row passes and the rows of each piece of the scan counted by bin and class.
// The raw values are binned as they are when they can be (raw_binning), else through their scaled
// copy. A column without a finite value, or whose values give no bins, keeps no bins.
template <class T>
FixedNumColDesc prepare_column(std::int64_t j, std::span<const T> x, const ColumnInputs& in) {
    const L1Labels& lab = *in.labels;
    FixedNumColDesc d;
    d.col = static_cast<std::int32_t>(j);
    d.is_int = mask_flag(in.is_int, j);
    const RawRange range = raw_range(x);
    if (range.finite == 0) return d;
    // A fixed count only needs to know whether the column has more distinct values than B.
    const std::int32_t limit = in.B < std::numeric_limits<std::int32_t>::max() ? in.B + 1 : in.B;
    const ColumnScale scale = column_scale(range, d.is_int);
    d.col_min = scale.min;
    d.col_range = scale.range;
    RawBinning raw = raw_binning(x, range, d.is_int, in.B, limit);
    std::vector<double> z;  // the scaled values, made only when the raw ones cannot be binned as they are
    std::vector<double> edges;
    if (raw.done) {
        edges = std::move(raw.edges);
    } else {
        z = binned_values(x, d);
        const std::int32_t n_distinct = count_distinct_capped(z, limit);
        if (n_distinct < 1) return d;
        const std::int32_t nb = choose_nb_cpp(z, lab.values, lab.n_cls, in.B, n_distinct);
        edges = kbins_edges(z, nb, binned_range(range, d.is_int, d.col_range, z));
    }
    const auto n_bins = static_cast<std::int32_t>(edges.size()) - 1;
    d.n_bins = n_bins;
    // The row without a finite value takes part in the correlation with the code kbins gave it.
    std::vector<std::int32_t> codes;
    const auto n = static_cast<std::int64_t>(x.size());
    if (n_bins < kNoCachedBin && raw.done) {
        keep_bins(n, lab, in.pieces, d, [&](Block r, std::uint8_t* out) {
            const CodedSum s = raw_bytes(
                x.subspan(static_cast<std::size_t>(r.begin), static_cast<std::size_t>(r.end - r.begin)), raw.thresholds,
                out);
            return s.codes + s.missing * kbins_missing_code(d.n_bins);
        });
    } else if (n_bins < kNoCachedBin) {
        keep_bins(n, lab, in.pieces, d, [&](Block r, std::uint8_t* out) {
            const std::span<const double> part(z.data() + r.begin, static_cast<std::size_t>(r.end - r.begin));
            return kbins_bytes(part, edges, out);
        });
    } else {
        if (z.empty()) z = binned_values(x, d);
        codes.resize(z.size());
        kbins_codes(edges, z, codes.data());
        d.corr = pearson_codes(codes, lab.values, lab.moments);
        count_wide(z, codes, lab, in.pieces, d);
    }
    if (in.scores) d.original_score = bins_gain(d, z, lab, std::move(codes));
    if (n_bins <= 0) {
        d.n_bins = 0;
        return d;
    }
    const auto nbu = static_cast<std::size_t>(n_bins);
    double top = edges.back();
    if (top <= 0.0) top = 1.0;
    d.bin_factors.resize(nbu);
    for (std::size_t e = 0; e < nbu; ++e) d.bin_factors[e] = edges[e + 1] / top;
    d.bin_utility = bin_utilities(d.bin_factors, d.corr, std::fabs(d.corr));
    d.bin_item.assign(nbu, 0);
    d.edges = std::move(edges);
    d.has_bins = true;
    return d;
}

// Columns gathered a group at a time (the group's rows on the team; every column at once when the
// table is small enough), each group's columns prepared on the team (dynamic, chunk 1, from two
// columns); the clock is read once at the start of each column. The first error of any column ends
// the loop and is raised after it.
template <class T>
std::vector<FixedNumColDesc> prepare_columns(const TableView<T>& X, const ColumnInputs& in,
                                             const MiningDeadline& deadline) {
    std::vector<FixedNumColDesc> descs(static_cast<std::size_t>(X.n_cols));
    std::vector<std::int64_t> all(static_cast<std::size_t>(X.n_cols));
    for (std::size_t j = 0; j < all.size(); ++j) all[j] = static_cast<std::int64_t>(j);
    const bool parallel = X.n_cols >= kFixedMinParallelCols;
    const auto group = static_cast<std::size_t>(gather_group_columns(X));
    for_each_column_group(X, all, group, parallel,
                          [&](std::span<const std::int64_t> cols, ColumnBuffers<T>& gathered) {
                              parallel_for_if(parallel, static_cast<std::int64_t>(cols.size()),
                                           Schedule::Dynamic, 1, [&](std::int64_t k) {
                                               deadline.throw_if_reached(kColumnStage);
                                               const auto ku = static_cast<std::size_t>(k);
                                               descs[static_cast<std::size_t>(cols[ku])] = prepare_column<T>(
                                                   cols[ku], {gathered[ku].data(), gathered[ku].size()}, in);
                                           });
                          });
    return descs;
}

// The column phase frees each thread's gathered column and codes (about 20 bytes a row) into that
// thread's malloc arena, which keeps them mapped; handing them back before the matrix is allocated
// keeps the two phases' peaks from adding up. Below this many rows there is little to hand back.
constexpr std::int64_t kReleaseMinRows = 65536;

void release_column_buffers(std::int64_t n_rows) {
#if defined(__GLIBC__)
    if (n_rows >= kReleaseMinRows) malloc_trim(0);
#else
    (void)n_rows;
#endif
}

// The store's per-column fields and items, the active columns and the original-feature lists.
struct FixedStore {
    TransactionDataCpp td;
    std::vector<std::int32_t> active;  // columns that made an item, ascending
    std::vector<std::string> score_names;
    std::vector<double> scores;
};

// Over every bin utility of every column; the store keeps the quotients exactly.
UtilityScale utility_scale(const std::vector<FixedNumColDesc>& descs) {
    UtilityScale scale{UtilityRounding::Exact};
    for (const FixedNumColDesc& d : descs) {
        for (const double u : d.bin_utility) scale.see(u);
    }
    return scale;
}

// Items in column order and, within a column, in bin order; utilities relative to the largest.
// Every column is numeric, marked integer by is_int.
FixedStore build_store(std::vector<FixedNumColDesc>& descs, const std::vector<std::string>& names,
                       std::span<const std::uint8_t> is_int, std::int64_t n, bool scores) {
    const auto p = static_cast<std::int64_t>(descs.size());
    FixedStore s;
    TransactionDataCpp& td = s.td;
    td.n_transactions = static_cast<std::int32_t>(n);
    td.n_items = static_cast<std::int32_t>(p);
    td.bkey_stride = bin_key_stride(p);
    set_store_kinds(td, p, {}, is_int, {});
    td.cat_categories.assign(static_cast<std::size_t>(p), {});
    td.nb_col.reserve(static_cast<std::size_t>(p));
    td.all_edges.reserve(static_cast<std::size_t>(p));
    td.bin_factors.reserve(static_cast<std::size_t>(p));
    td.col_corr.reserve(static_cast<std::size_t>(p));
    td.col_min.reserve(static_cast<std::size_t>(p));
    td.col_range.reserve(static_cast<std::size_t>(p));
    const UtilityScale scale = utility_scale(descs);
    std::int32_t next_id = 0;
    for (std::int64_t j = 0; j < p; ++j) {
        FixedNumColDesc& d = descs[static_cast<std::size_t>(j)];
        const std::string& name = names[static_cast<std::size_t>(j)];
        td.nb_col.push_back(d.n_bins);
        td.all_edges.push_back(d.edges.empty() ? std::vector<double>{0.0, 1.0} : d.edges);
        td.bin_factors.push_back(d.bin_factors);
        td.col_corr.push_back(d.corr);
        td.col_min.push_back(d.col_min);
        td.col_range.push_back(d.col_range);
        if (!d.has_bins || d.n_bins <= 0) continue;
        check_bin_key_range(name, j, d.n_bins, td.bkey_stride);
        if (scores) {
            s.score_names.push_back(name);
            s.scores.push_back(d.original_score);
        }
        bool made = false;
        for (std::int32_t e = 1; e <= d.n_bins; ++e) {
            const auto b = static_cast<std::size_t>(e - 1);
            if (!(d.bin_utility[b] > 0.0)) continue;
            const std::int32_t id = ++next_id;
            enter_item(td, id, j, e, scaled_bin_label(name, d.edges, b, d.col_min, d.col_range));
            d.bin_item[b] = id;
            made = true;
        }
        if (made) s.active.push_back(static_cast<std::int32_t>(j));
    }
    const auto I = static_cast<std::size_t>(next_id);
    td.RIU.assign(I, 0.0);
    td.item_twu.assign(I, 0.0);
    td.item_iu.assign(I, 0.0);
    td.item_col.assign(I, 0);
    for (const std::int32_t j : s.active) {
        FixedNumColDesc& d = descs[static_cast<std::size_t>(j)];
        for (std::size_t b = 0; b < d.bin_item.size(); ++b) {
            const std::int32_t id = d.bin_item[b];
            if (id <= 0) continue;
            d.bin_utility[b] = scale.normalised(d.bin_utility[b]);
            td.item_iu[static_cast<std::size_t>(id - 1)] = d.bin_utility[b];
            td.item_col[static_cast<std::size_t>(id - 1)] = j;
        }
    }
    return s;
}

// An active column as the row passes read it: its coder, read from the finished store (cells are
// coded exactly as test-row coding does; it views td's edges), the bins its binning kept, which are
// those codes (a column without kept bins is coded again from the table), and its rows of each
// piece of the scan by code and class.
struct ActiveColumn {
    std::int32_t col = 0;
    ColumnCoder coder;
    CachedBins bins;
    std::vector<CodeClassTable> piece_tables;
};

std::vector<ActiveColumn> active_columns(const TransactionDataCpp& td, const std::vector<std::int32_t>& active,
                                         std::vector<FixedNumColDesc>& descs) {
    std::vector<ActiveColumn> cols;
    cols.reserve(active.size());
    for (const std::int32_t j : active) {
        FixedNumColDesc& d = descs[static_cast<std::size_t>(j)];
        cols.push_back({j, column_coder(td, j), std::move(d.bins), std::move(d.piece_tables)});
    }
    return cols;
}

// Per item: support and class counts (item-major, one entry per class), and the supports within
// each piece of the scan.
struct ItemCounts {
    std::vector<std::int32_t> support;
    std::vector<std::int32_t> class_counts;
    std::vector<std::vector<std::int32_t>> piece_support;
};

// The scan's pieces: from 4097 rows one block per thread of the team, each in four pieces; else one.
ScanPieces scan_pieces(std::int64_t n_rows, std::int64_t team) {
    if (n_rows < kFixedMinParallelRows) return {n_rows, 1, 1};
    const std::int64_t blocks = std::max<std::int64_t>(1, team);
    return {n_rows, blocks, blocks > 1 ? 4 : 1};
}

// The counts of the scan from the tables its columns counted while binning. Counts are exact for
// any team size; an item's utility sum is, block after block in block order, the sum of its
// utility added once per row of the block that holds it.
ItemCounts count_items(const std::vector<ActiveColumn>& cols, const L1Labels& lab, const ScanPieces& pieces,
                       TransactionDataCpp& td) {
    const std::size_t I = td.item_iu.size();
    const auto K = static_cast<std::size_t>(lab.n_classes);
    ItemCounts out;
    out.support.assign(I, 0);
    out.class_counts.assign(I * K, 0);
    out.piece_support.assign(static_cast<std::size_t>(pieces.count()), std::vector<std::int32_t>(I, 0));
    for (const ActiveColumn& a : cols) {
        for (std::size_t t = 0; t < a.piece_tables.size(); ++t) {
            const CodeClassTable& table = a.piece_tables[t];
            for (std::size_t b = 0; b < a.coder.bin_item.size(); ++b) {
                const std::int32_t id = a.coder.bin_item[b];
                if (id <= 0) continue;
                const auto at = static_cast<std::size_t>(id - 1);
                const std::int32_t* r = table.row(static_cast<std::int32_t>(b));
                out.piece_support[t][at] += table.rows(static_cast<std::int32_t>(b));
                for (std::size_t k = 0; k < K; ++k) out.class_counts[at * K + k] += r[k + 1];
            }
        }
    }
    for (std::int64_t b = 0; b < pieces.blocks; ++b) {
        for (std::size_t a = 0; a < I; ++a) {
            std::int32_t in_block = 0;
            for (std::int64_t k = 0; k < pieces.per_block; ++k) {
                in_block += out.piece_support[static_cast<std::size_t>(b * pieces.per_block + k)][a];
            }
            out.support[a] += in_block;
            td.RIU[a] += repeated_sum(td.item_iu[a], in_block);
        }
    }
    td.item_twu = td.RIU;
    return out;
}

// An active column holding a pattern, and the position of each code's pattern (-1 for none).
struct PatternColumn {
    const ActiveColumn* column = nullptr;
    std::vector<std::int32_t> position;
    std::array<std::int32_t, 256> kept_position{};  // the same by kept bin (kNoCachedBin: -1)
};

std::vector<PatternColumn> pattern_columns(const std::vector<ActiveColumn>& cols,
                                           const std::vector<std::int32_t>& position) {
    std::vector<PatternColumn> out;
    for (const ActiveColumn& a : cols) {
        PatternColumn pc{&a, std::vector<std::int32_t>(a.coder.bin_item.size(), -1), {}};
        bool any = false;
        for (std::size_t c = 0; c < pc.position.size(); ++c) {
            const std::int32_t id = a.coder.bin_item[c];
            pc.position[c] = id > 0 ? position[static_cast<std::size_t>(id - 1)] : -1;
            any = any || pc.position[c] >= 0;
        }
        if (!any) continue;
        pc.kept_position = code_lookup<std::int32_t>(pc.position, -1);
        out.push_back(std::move(pc));
    }
    return out;
}

// The training matrix, row by row and, within a row, by column, written by the blocks of rows the
// scan counted: each block's entries are its supports of the selected items, so every block knows
// where its entries start and the blocks are written side by side.
template <class T>
void write_matrix(const TableView<T>& X, const std::vector<ActiveColumn>& cols, const ScanPieces& pieces,
                  const std::vector<PatternEntry>& patterns, const ItemCounts& counts, L1FitResult& out) {
    std::vector<std::int32_t> position(counts.support.size(), -1);
    const std::int64_t n_blocks = pieces.count();
    std::vector<std::size_t> start(static_cast<std::size_t>(n_blocks) + 1, 0);
    for (std::size_t m = 0; m < patterns.size(); ++m) {
        const auto a = static_cast<std::size_t>(patterns[m].items[0] - 1);
        position[a] = static_cast<std::int32_t>(m);
        for (std::int64_t b = 0; b < n_blocks; ++b) {
            start[static_cast<std::size_t>(b) + 1] +=
                static_cast<std::size_t>(counts.piece_support[static_cast<std::size_t>(b)][a]);
        }
    }
    for (std::size_t b = 0; b < static_cast<std::size_t>(n_blocks); ++b) start[b + 1] += start[b];
    const std::vector<PatternColumn> with = pattern_columns(cols, position);
    std::int32_t top_col = -1;
    for (std::size_t m = 0; m < patterns.size(); ++m) {
        if (counts.support[static_cast<std::size_t>(patterns[m].items[0] - 1)] > 0)
            top_col = static_cast<std::int32_t>(m);
    }
    out.coo_rows.resize(start.back());
    out.coo_cols.resize(start.back());
    // A tile of rows at a time: each column's positions for the tile first (a run of one column's
    // bytes, not one byte of every column per row, which would keep a line of every column open at
    // the same offset of equally aligned buffers), then the tile's rows in order. Every cell is
    // written at the block's next free slot, which only an entry takes: the slot of a cell without
    // a pattern is written again by the next entry (or, once the block is full, the cell goes to a
    // slot of its own), so no branch waits on the cell.
    constexpr std::int64_t kTile = 64;
    const std::size_t width = with.size();
    parallel_for_if(start.back() >= kParallelEntries, n_blocks, Schedule::Dynamic, 1, [&](std::int64_t b) {
        const Block rows = pieces.rows(b);
        std::size_t at = start[static_cast<std::size_t>(b)];
        const std::size_t end = start[static_cast<std::size_t>(b) + 1];
        std::int32_t spare[2];
        std::vector<std::int32_t> tile(static_cast<std::size_t>(kTile) * width);
        for (std::int64_t i0 = rows.begin; i0 < rows.end; i0 += kTile) {
            const std::int64_t len = std::min(kTile, rows.end - i0);
            for (std::size_t c = 0; c < width; ++c) {
                const PatternColumn& pc = with[c];
                const ActiveColumn& a = *pc.column;
                for (std::int64_t r = 0; r < len; ++r) {
                    const std::int64_t i = i0 + r;
                    std::int32_t m = -1;
                    if (!a.bins.empty()) {
                        m = pc.kept_position[a.bins[static_cast<std::size_t>(i)]];
                    } else {
                        const std::int32_t code = a.coder.code(X.row(i)[a.col]);
                        if (code >= 0) m = pc.position[static_cast<std::size_t>(code)];
                    }
                    tile[static_cast<std::size_t>(r) * width + c] = m;
                }
            }
            for (std::int64_t r = 0; r < len; ++r) {
                const auto i = static_cast<std::int32_t>(i0 + r);
                const std::int32_t* ms = tile.data() + static_cast<std::size_t>(r) * width;
                for (std::size_t c = 0; c < width; ++c) {
                    const std::int32_t m = ms[c];
                    const bool room = at < end;
                    *(room ? &out.coo_rows[at] : &spare[0]) = i;
                    *(room ? &out.coo_cols[at] : &spare[1]) = m;
                    at += m >= 0 ? 1 : 0;
                }
            }
        }
    });
    out.coo_order = coo_order_by_row(out.coo_rows, top_col);
}

}  // namespace

template <class T>
L1FitResult prepare_and_mine_l1_fixed_numeric_cpp(const TableView<T>& X, std::span<const std::int64_t> y,
                                                  std::int32_t B, std::vector<std::string> col_names,
                                                  std::span<const std::uint8_t> is_int, std::int32_t K, double G,
                                                  double timeout_s, bool compute_original_scores) {
    const MiningDeadline deadline(timeout_s);
    const std::int64_t n = X.n_rows;
    const std::int64_t p = X.n_cols;
    if (B < 2) throw std::invalid_argument("B must be >= 2 for fixed-B L1 hotpath");
    const std::vector<std::string> names = l1_column_names(std::move(col_names), p);
    const L1Labels labels = l1_labels(y, n);

    const ScanPieces pieces = scan_pieces(n, omp_get_max_threads());
    std::vector<FixedNumColDesc> descs =
        prepare_columns(X, ColumnInputs{B, is_int, &labels, compute_original_scores, pieces}, deadline);
    FixedStore store = build_store(descs, names, is_int, n, compute_original_scores);
    std::vector<ActiveColumn> cols = active_columns(store.td, store.active, descs);
    descs = {};
    release_column_buffers(n);
    const ItemCounts counts = count_items(cols, labels, pieces, store.td);

    L1FitResult out;
    out.patterns = select_single_item_patterns(store.td.RIU, counts.support, counts.class_counts, labels.class_totals,
                                               static_cast<std::int32_t>(n), K, G);
    write_matrix(X, cols, pieces, out.patterns, counts, out);
    cols = {};
    out.td = std::move(store.td);
    out.original_feature_names = std::move(store.score_names);
    out.original_feature_scores = std::move(store.scores);
    return out;
}

template L1FitResult prepare_and_mine_l1_fixed_numeric_cpp<float>(
    const TableView<float>&, std::span<const std::int64_t>, std::int32_t, std::vector<std::string>,
    std::span<const std::uint8_t>, std::int32_t, double, double, bool);
template L1FitResult prepare_and_mine_l1_fixed_numeric_cpp<double>(
    const TableView<double>&, std::span<const std::int64_t>, std::int32_t, std::vector<std::string>,
    std::span<const std::uint8_t>, std::int32_t, double, double, bool);

}  // namespace tarsel
