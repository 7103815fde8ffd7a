#include "trees/drex_root_sweep.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "trees/drex_scoring.hpp"

namespace tarsel::drex_core {

namespace {

constexpr std::int64_t kPendingMax = 65535;  // rows a 16-bit counter can take
// Up to this many thresholds the rows are counted per band, reading the pool in row order
// instead of in the order of the values.
constexpr std::size_t kMaxBands = 16;

}  // namespace

BaseCellCounts pool_counts(const std::uint8_t* pool, std::int64_t n, std::int64_t m, const std::int8_t* y) {
    BaseCellCounts all = make_base_cell_counts(1, m);
    for (std::int64_t r = 0; r < n; ++r) drex_core::add_row(all, 0, y[r] != 0, pool + r * m);
    return all;
}

RootSweep::RootSweep(const std::uint8_t* pool, std::int64_t n, std::int64_t m, const std::int8_t* y, std::int64_t msl,
                     const BaseCellCounts& all)
    : pool_(pool),
      n_(n),
      m_(m),
      y_(y),
      msl_(msl),
      all_(all),
      above_ones_(static_cast<std::size_t>(2 * m), 0),
      pending_(static_cast<std::size_t>(2 * m), 0),
      cells_(make_base_cell_counts(2, m)),
      scores_(static_cast<std::size_t>(m)) {
    finite_.reserve(static_cast<std::size_t>(n));
}

void RootSweep::add_row(std::int64_t r) {
    const int cls = y_[r] != 0 ? 1 : 0;
    ++above_tot_[cls];
    const std::uint8_t* bits = pool_ + r * m_;
    std::uint16_t* acc = pending_.data() + cls * m_;
    for (std::int64_t j = 0; j < m_; ++j) acc[j] = static_cast<std::uint16_t>(acc[j] + bits[j]);
    if (++pending_rows_ == kPendingMax) fold();
}

void RootSweep::fold() {
    if (pending_rows_ == 0) return;
    for (std::size_t k = 0; k < above_ones_.size(); ++k) {
        above_ones_[k] += pending_[k];
        pending_[k] = 0;
    }
    pending_rows_ = 0;
}

void RootSweep::score(double t, const std::function<void(double, const std::vector<double>&)>& visit) {
    const std::int64_t up = above_tot_[0] + above_tot_[1];
    if (static_cast<double>(std::min(up, n_ - up)) < 2.0 * static_cast<double>(msl_)) return;
    fold();
    for (int c = 0; c < 2; ++c) {
        cells_.tot[static_cast<std::size_t>(c)] = all_.tot[static_cast<std::size_t>(c)] - above_tot_[c];
        cells_.tot[static_cast<std::size_t>(2 + c)] = above_tot_[c];
        const std::int64_t* all = all_.ones.data() + c * m_;
        const std::int64_t* up_ones = above_ones_.data() + c * m_;
        std::int64_t* below_out = cells_.ones.data() + c * m_;
        std::int64_t* above_out = cells_.ones.data() + (2 + c) * m_;
        for (std::int64_t j = 0; j < m_; ++j) {
            below_out[j] = all[j] - up_ones[j];
            above_out[j] = up_ones[j];
        }
    }
    score_columns(cells_.tot.data(), cells_.ones.data(), 2, m_, msl_, scores_.data());
    visit(t, scores_);
}

void RootSweep::sweep(const double* values, int max_thresholds,
                      const std::function<void(double, const std::vector<double>&)>& visit) {
    // Rows of finite value sorted by it; +inf rows are above every threshold, NaN and -inf rows
    // above none.
    finite_.clear();
    infinite_.clear();
    for (std::int64_t r = 0; r < n_; ++r) {
        const double v = values[r];
        if (std::isfinite(v)) {
            finite_.push_back({v, r});
        } else if (v > 0) {
            infinite_.push_back(r);
        }
    }
    sort_by_value(finite_, scratch_);
    distinct_sorted_values(finite_, distinct_);
    const std::vector<double> thr = thresholds_from_distinct(distinct_, max_thresholds);
    if (thr.empty()) return;
    above_tot_[0] = above_tot_[1] = 0;
    std::fill(above_ones_.begin(), above_ones_.end(), 0);
    std::fill(pending_.begin(), pending_.end(), 0);
    pending_rows_ = 0;
    if (thr.size() <= kMaxBands) {
        sweep_bands(thr, visit);
        return;
    }
    for (const std::int64_t r : infinite_) add_row(r);
    std::size_t e = finite_.size();
    for (std::size_t k = thr.size(); k-- > 0;) {
        while (e > 0 && finite_[e - 1].value > thr[k]) add_row(finite_[--e].row);
        score(thr[k], visit);
    }
}

void RootSweep::sweep_bands(const std::vector<double>& thr,
                            const std::function<void(double, const std::vector<double>&)>& visit) {
    const std::size_t K = thr.size();
    // Band b of a row: value above thr[0 .. b-1] and not above thr[b]; +inf rows are above all.
    band_.assign(static_cast<std::size_t>(n_), 0);
    for (const std::int64_t r : infinite_) band_[static_cast<std::size_t>(r)] = static_cast<std::uint8_t>(K);
    std::size_t e = finite_.size();
    for (std::size_t k = K; k-- > 0;) {
        while (e > 0 && finite_[e - 1].value > thr[k]) {
            band_[static_cast<std::size_t>(finite_[--e].row)] = static_cast<std::uint8_t>(k + 1);
        }
    }
    const auto cells = static_cast<std::size_t>(2 * (K + 1));
    const auto m = static_cast<std::size_t>(m_);
    band_tot_.assign(cells, 0);
    band_ones_.assign(cells * m, 0);
    band_pending_.assign(cells * m, 0);
    auto fold_bands = [&] {
        for (std::size_t k = 0; k < band_ones_.size(); ++k) {
            band_ones_[k] += band_pending_[k];
            band_pending_[k] = 0;
        }
    };
    std::int64_t pending = 0;
    for (std::int64_t r = 0; r < n_; ++r) {
        const std::uint8_t b = band_[static_cast<std::size_t>(r)];
        if (b == 0) continue;
        const std::size_t cell = 2 * std::size_t{b} + (y_[r] != 0 ? 1 : 0);
        ++band_tot_[cell];
        const std::uint8_t* bits = pool_ + r * m_;
        std::uint16_t* acc = band_pending_.data() + cell * m;
        for (std::size_t j = 0; j < m; ++j) acc[j] = static_cast<std::uint16_t>(acc[j] + bits[j]);
        if (++pending == kPendingMax) {
            fold_bands();
            pending = 0;
        }
    }
    fold_bands();
    for (std::size_t k = K; k-- > 0;) {
        for (std::size_t c = 0; c < 2; ++c) {
            const std::size_t cell = 2 * (k + 1) + c;
            above_tot_[c] += band_tot_[cell];
            const std::int64_t* add = band_ones_.data() + cell * m;
            std::int64_t* up = above_ones_.data() + c * m;
            for (std::size_t j = 0; j < m; ++j) up[j] += add[j];
        }
        score(thr[k], visit);
    }
}

}  // namespace tarsel::drex_core
