#include "pairs/pair_bins.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <map>
#include <memory>
#include <span>

#include "pairs/augmented_pair.hpp"
#include "pairs/cell_entropy.hpp"
#include "pairs/column_blocks.hpp"
#include "pairs/quantile_select.hpp"
#include "pairs/quantile_view.hpp"

namespace tarsel::augmented_pair {

namespace {

std::size_t idx(std::int64_t i) { return static_cast<std::size_t>(i); }

// The bin counts a column tries: all candidates, or for a column with partners those within the
// partner cap (all again when none is).
std::vector<std::int64_t> tried_counts(const BinChoiceRules& rules, bool has_partners) {
    if (!has_partners) return rules.candidates;
    std::vector<std::int64_t> within;
    for (const auto b : rules.candidates) {
        if (b <= rules.max_bins) within.push_back(b);
    }
    return within.empty() ? rules.candidates : within;
}

// A column's own gain and its code count at one bin count.
struct CodedGain {
    double gain = 0.0;
    std::int32_t n_codes = 1;
};

using Gains = std::map<std::int64_t, CodedGain>;
// Pairs of bin counts (the first column's, the second's), and the joint information of each with
// the cells numbered by the first column's code first, then by the second's first.
using CountPairs = std::vector<std::pair<std::int64_t, std::int64_t>>;
using JointPair = std::pair<double, double>;

struct Labels {
    const std::int64_t* y;  // 0 .. k - 1, or negative for a row in no class
    std::int64_t n;
    std::int64_t k;
};

// Coded columns kept from the step that codes them to the later steps that read them, at most
// `capacity` unless one step needs more; the column needed again farthest ahead (or never) makes
// room. uses[j]: the ascending steps that need column j.
template <class Form>
class ColumnCache {
public:
    ColumnCache(const std::vector<std::vector<std::int64_t>>& uses, std::size_t capacity)
        : uses_(uses), capacity_(capacity) {}

    Form* find(std::int64_t j) {
        for (auto& e : entries_) {
            if (e.column == j) return e.form.get();
        }
        return nullptr;
    }

    // The entry to code column j into at step now, sparing the columns this step reads.
    Form& make(std::int64_t j, std::int64_t now, const std::vector<std::int64_t>& pinned) {
        Entry* room = nullptr;
        if (entries_.size() >= capacity_) {
            std::int64_t farthest = -1;
            for (auto& e : entries_) {
                if (std::find(pinned.begin(), pinned.end(), e.column) != pinned.end()) continue;
                const std::int64_t next = next_use(e.column, now);
                if (next > farthest) {
                    farthest = next;
                    room = &e;
                }
            }
        }
        if (room == nullptr) room = &entries_.emplace_back(Entry{-1, std::make_unique<Form>()});
        room->column = j;
        return *room->form;
    }

private:
    struct Entry {
        std::int64_t column;
        std::unique_ptr<Form> form;  // a stable address while entries_ grows
    };

    std::int64_t next_use(std::int64_t j, std::int64_t now) const {
        const auto& u = uses_[idx(j)];
        const auto it = std::upper_bound(u.begin(), u.end(), now);
        return it == u.end() ? std::numeric_limits<std::int64_t>::max() : *it;
    }

    const std::vector<std::vector<std::int64_t>>& uses_;
    std::size_t capacity_;
    std::vector<Entry> entries_;
};

// The gains of a dense joint table (cells code_i * cq + code_q) and of the same counts with the
// cells numbered the other way round.
JointPair joint_both_ways(const std::vector<std::int64_t>& table, const std::vector<std::int64_t>& totals,
                          std::int64_t ci, std::int64_t cq, std::int64_t n_classes) {
    const auto k = idx(n_classes);
    std::vector<std::int64_t> flipped(table.size()), flipped_totals(totals.size());
    for (std::int64_t a = 0; a < ci; ++a) {
        for (std::int64_t b = 0; b < cq; ++b) {
            const std::size_t from = idx(a * cq + b), to = idx(b * ci + a);
            flipped_totals[to] = totals[from];
            std::copy_n(table.begin() + static_cast<std::ptrdiff_t>(from * k), k,
                        flipped.begin() + static_cast<std::ptrdiff_t>(to * k));
        }
    }
    return {gain_from_table(table, totals, n_classes), gain_from_table(flipped, flipped_totals, n_classes)};
}

// The sorted view of a column: its codes at any bin count follow without sorting again.
class ViewColumn {
public:
    // Buffers shared by the views of one call (fresh pages cost a fault each).
    struct Scratch {
        QuantileBuildBuffers buffers;
        std::vector<std::int64_t> per_distinct, running;
        std::vector<std::int32_t> code_of_i, code_of_q;
    };

    void assign(std::span<const double> values, const std::vector<std::int64_t>& /*counts*/, bool /*for_pairs*/,
                const Labels& /*labels*/, Scratch& s) {
        view_.assign(values, 0, s.buffers);
    }

    // The column's own gain at each count. Its codes are ranges of its distinct values, so each
    // code's class counts are differences of running class counts over the distinct values: one
    // pass over the rows serves every count (a pass per count where those sums would be large).
    Gains gains(const std::vector<std::int64_t>& counts, const Labels& L, Scratch& s) const {
        Gains out;
        const auto ranks = view_.ranks();
        const std::int64_t u = view_.distinct_count();
        const auto k = idx(L.k);
        if (!dense_table_fits(u + 1, L.k, L.n)) {
            std::vector<std::int32_t> code_of;
            for (const auto b : counts) {
                CodedGain& g = out[b];
                g.n_codes = view_.code_table(static_cast<std::int32_t>(b), code_of);
                const auto cell = [&](std::int64_t r) -> std::int64_t {
                    return ranks[idx(r)] < 0 ? -1 : code_of[idx(ranks[idx(r)])];
                };
                g.gain = gain_of_cells(L.n, cell, L.y, L.k, g.n_codes);
            }
            return out;
        }
        std::vector<std::int64_t>& per_distinct = s.per_distinct;
        per_distinct.assign(idx(u) * k, 0);
        for (std::int64_t r = 0; r < L.n; ++r) {
            if (ranks[idx(r)] < 0 || L.y[r] < 0 || L.y[r] >= L.k) continue;
            ++per_distinct[idx(ranks[idx(r)]) * k + idx(L.y[r])];
        }
        running_class_counts(per_distinct, L.k, s.running);
        std::vector<std::int64_t> table, totals;
        for (const auto b : counts) {
            CodedGain& g = out[b];
            g.n_codes = code_class_table(view_, s.running, L.k, static_cast<std::int32_t>(b), table, totals);
            g.gain = gain_from_table(table, totals, L.k);
        }
        return out;
    }

    static std::vector<JointPair> joints(const ViewColumn& i, const ViewColumn& q, const CountPairs& counts,
                                         const Labels& L, Scratch& s) {
        std::vector<JointPair> out;
        for (const auto& [b_i, b_q] : counts) out.push_back(joint(i.view_, b_i, q.view_, b_q, L, s));
        return out;
    }

private:
    // J = max(H - H(y | cells), 0) on the rows where both codes and the label are in range, with the
    // cells numbered code_i * n_codes(q) + code_q (first) and code_q * n_codes(i) + code_i (second).
    static JointPair joint(const QuantileView& vi, std::int64_t b_i, const QuantileView& vq, std::int64_t b_q,
                           const Labels& L, Scratch& s) {
        std::vector<std::int32_t>& ti = s.code_of_i;
        std::vector<std::int32_t>& tq = s.code_of_q;
        const std::int64_t ci = vi.code_table(static_cast<std::int32_t>(b_i), ti);
        const std::int64_t cq = vq.code_table(static_cast<std::int32_t>(b_q), tq);
        const auto ri = vi.ranks();
        const auto rq = vq.ranks();
        const auto code_i = [&](std::int64_t r) { return ri[idx(r)] < 0 ? -1 : ti[idx(ri[idx(r)])]; };
        const auto code_q = [&](std::int64_t r) { return rq[idx(r)] < 0 ? -1 : tq[idx(rq[idx(r)])]; };
        const auto i_first = [&](std::int64_t r) -> std::int64_t {
            const std::int64_t a = code_i(r), b = code_q(r);
            return a < 0 || b < 0 ? -1 : a * cq + b;
        };
        CellGrouping g = group_cells(L.n, i_first, L.y, L.k, ci * cq);
        if (!g.dense) {
            const auto q_first = [&](std::int64_t r) -> std::int64_t {
                const std::int64_t a = code_i(r), b = code_q(r);
                return a < 0 || b < 0 ? -1 : b * ci + a;
            };
            return {sparse_gain(g.occupied, L.k), gain_of_cells(L.n, q_first, L.y, L.k, ci * cq)};
        }
        return joint_both_ways(g.table, g.totals, ci, cq, L.k);
    }

    QuantileView view_;
};

// A column coded at all its bin counts from one selection. Together the counts' cuts split the
// values into fine cells (a row's fine code counts every cut at or below its value); each count's
// code is a function of the fine code, so one pass over the rows gives the class counts of every
// count, and the fine codes of two columns one joint table for every pair of their counts.
class FineColumn {
public:
    static constexpr std::uint8_t kMissing = 255;  // the fine code of a non-finite value
    static constexpr std::int64_t kMaxCuts = 254;  // fine codes 0 .. 254
    // A joint table of fine codes is counted up to this many entries, a pass per pair of counts
    // otherwise (also for a pair whose own table would be large: its occupied cells only).
    static constexpr std::int64_t kMaxJointEntries = std::int64_t{1} << 18;

    struct Scratch {
        ValueBuckets buckets;
        QuantileCuts cuts;
        CutCodes fine;
        std::vector<std::int32_t> bins;
        std::vector<double> cuts_of_all;
        std::vector<std::int64_t> joint, table, totals;
    };

    // Whether the fine codes of a column coded at these counts fit a byte, and its fine class table
    // the size a dense table may have.
    static bool serves(const std::vector<std::int64_t>& counts, const Labels& L) {
        std::int64_t cuts = 0;
        for (const auto b : counts) {
            if (b > kSelectMaxBins) return false;
            cuts += std::max<std::int64_t>(b, 1) - 1;
        }
        return cuts <= kMaxCuts && dense_table_fits(kMaxCuts + 1, L.k, L.n);
    }

    void assign(std::span<const double> values, const std::vector<std::int64_t>& counts, bool for_pairs,
                const Labels& L, Scratch& s) {
        s.buckets.assign(values);
        s.bins.assign(counts.begin(), counts.end());
        s.cuts.assign(s.buckets, values, s.bins);
        std::vector<double>& all = s.cuts_of_all;
        all.clear();
        for (std::size_t i = 0; i < counts.size(); ++i) {
            const auto c = s.cuts.cuts(i);
            all.insert(all.end(), c.begin(), c.end());
        }
        std::sort(all.begin(), all.end());
        all.erase(std::unique(all.begin(), all.end()), all.end());
        n_fine_ = static_cast<std::int64_t>(all.size()) + 1;
        at_.clear();
        for (std::size_t i = 0; i < counts.size(); ++i) {
            const auto c = s.cuts.cuts(i);
            const auto at_or_below = [&](double v) {
                return static_cast<std::int32_t>(std::upper_bound(c.begin(), c.end(), v) - c.begin());
            };
            Coarse& to = at_[counts[i]];
            to.n_codes = s.buckets.finite_count() > 0 ? 1 + at_or_below(s.buckets.largest()) : 1;
            to.of_fine.assign(idx(n_fine_), 0);
            for (std::size_t f = 1; f < idx(n_fine_); ++f) to.of_fine[f] = at_or_below(all[f - 1]);
        }
        s.fine.assign(s.buckets, all);
        const auto k = idx(L.k);
        table_.assign(idx(n_fine_) * k, 0);
        rows_.resize(for_pairs ? values.size() : 0);
        for (std::size_t r = 0; r < values.size(); ++r) {
            const std::int32_t f = s.fine.code(r, values);
            if (for_pairs) rows_[r] = f < 0 ? kMissing : static_cast<std::uint8_t>(f);
            if (f >= 0 && L.y[r] >= 0 && L.y[r] < L.k) ++table_[idx(f) * k + idx(L.y[r])];
        }
    }

    Gains gains(const std::vector<std::int64_t>& counts, const Labels& L, Scratch& s) const {
        Gains out;
        for (const auto b : counts) {
            const Coarse& c = at_.at(b);
            add_up(table_, n_fine_, 1, c, Coarse{}, L.k, s.table, s.totals);
            out[b] = {gain_from_table(s.table, s.totals, L.k), c.n_codes};
        }
        return out;
    }

    static std::vector<JointPair> joints(const FineColumn& i, const FineColumn& q, const CountPairs& counts,
                                         const Labels& L, Scratch& s) {
        std::vector<JointPair> out;
        const bool fine_table = i.n_fine_ * q.n_fine_ <= kMaxJointEntries / L.k;
        const auto k = idx(L.k), nq = idx(q.n_fine_);
        std::vector<std::int64_t>& fine = s.joint;
        if (fine_table) {
            fine.assign(idx(i.n_fine_) * nq * k, 0);
            for (std::size_t r = 0; r < i.rows_.size(); ++r) {
                const std::uint8_t a = i.rows_[r], b = q.rows_[r];
                if (a == kMissing || b == kMissing || L.y[r] < 0 || L.y[r] >= L.k) continue;
                ++fine[(a * nq + b) * k + idx(L.y[r])];
            }
        }
        for (const auto& [b_i, b_q] : counts) {
            const Coarse& ci = i.at_.at(b_i);
            const Coarse& cq = q.at_.at(b_q);
            if (!fine_table || !dense_table_fits(std::int64_t{ci.n_codes} * cq.n_codes, L.k, L.n)) {
                out.push_back(joint_by_rows(i, b_i, q, b_q, L));  // a pass for this pair of counts
                continue;
            }
            add_up(fine, i.n_fine_, q.n_fine_, ci, cq, L.k, s.table, s.totals);
            out.push_back(joint_both_ways(s.table, s.totals, ci.n_codes, cq.n_codes, L.k));
        }
        return out;
    }

private:
    struct Coarse {
        std::int32_t n_codes = 1;
        std::vector<std::int32_t> of_fine{0};  // the count's code of each fine code
    };

    // The class table of cells code_a * n_codes(b) + code_b from one of fine cells fa * nb + fb
    // (nb = 1 and b the one-code Coarse for a single column). Fine cells above the largest value
    // hold nothing.
    static void add_up(const std::vector<std::int64_t>& fine, std::int64_t na, std::int64_t nb, const Coarse& a,
                       const Coarse& b, std::int64_t n_classes, std::vector<std::int64_t>& table,
                       std::vector<std::int64_t>& totals) {
        const auto k = idx(n_classes);
        const auto cells = idx(a.n_codes) * idx(b.n_codes);
        table.assign(cells * k, 0);
        totals.assign(cells, 0);
        for (std::size_t fa = 0; fa < idx(na); ++fa) {
            for (std::size_t fb = 0; fb < idx(nb); ++fb) {
                const std::int64_t* counts = fine.data() + (fa * idx(nb) + fb) * k;
                const std::size_t cell = idx(a.of_fine[fa]) * idx(b.n_codes) + idx(b.of_fine[fb]);
                for (std::size_t l = 0; l < k; ++l) {
                    if (counts[l] == 0) continue;
                    table[cell * k + l] += counts[l];
                    totals[cell] += counts[l];
                }
            }
        }
    }

    static JointPair joint_by_rows(const FineColumn& i, std::int64_t b_i, const FineColumn& q, std::int64_t b_q,
                                   const Labels& L) {
        const Coarse& ci = i.at_.at(b_i);
        const Coarse& cq = q.at_.at(b_q);
        const auto code = [](const FineColumn& c, const Coarse& to, std::int64_t r) -> std::int64_t {
            const std::uint8_t f = c.rows_[idx(r)];
            return f == kMissing ? -1 : to.of_fine[f];
        };
        const auto i_first = [&](std::int64_t r) -> std::int64_t {
            const std::int64_t a = code(i, ci, r), b = code(q, cq, r);
            return a < 0 || b < 0 ? -1 : a * cq.n_codes + b;
        };
        const auto q_first = [&](std::int64_t r) -> std::int64_t {
            const std::int64_t a = code(i, ci, r), b = code(q, cq, r);
            return a < 0 || b < 0 ? -1 : b * ci.n_codes + a;
        };
        const std::int64_t cells = std::int64_t{ci.n_codes} * cq.n_codes;
        return {gain_of_cells(L.n, i_first, L.y, L.k, cells), gain_of_cells(L.n, q_first, L.y, L.k, cells)};
    }

    std::int64_t n_fine_ = 1;
    std::map<std::int64_t, Coarse> at_;
    std::vector<std::int64_t> table_;  // fine code x class, over the finite labelled rows
    std::vector<std::uint8_t> rows_;   // per row, kept for a column with partners
};

// The per-call state of the choice. Every value a decision reads is computed once: a column's gain
// at each bin count it is coded with (its own counts and the ones its partners code it with), and
// per pair of columns one joint class table per pair of bin counts, read in both orientations. The
// pair (a, b), a < b, is scored at b's step, when the table is read by blocks up to column b, so each
// column is coded once and earlier partners come from the column cache; what is held does not
// depend on the number of candidate counts. Columns are held as fine codes where every count
// allows, as sorted views otherwise.
class BinChooser {
public:
    BinChooser(const double* X, const std::int64_t* y, std::int64_t n, std::int64_t p, std::int64_t n_classes,
               const BinChoiceRules& rules)
        : X_(X), labels_{y, n, n_classes}, n_(n), p_(p), rules_(rules), tried_(idx(p)), coded_at_(idx(p)),
          gains_(idx(p)), joints_(idx(p)) {
        for (std::int64_t j = 0; j < p; ++j) tried_[idx(j)] = tried_counts(rules, !rules.partners[idx(j)].empty());
        for (std::int64_t j = 0; j < p; ++j) {
            auto& at = coded_at_[idx(j)];
            at = tried_[idx(j)];
            for (const auto q : rules.partners[idx(j)]) {
                for (const auto b : tried_[idx(q)]) at.push_back(partner_bins(b));
            }
            std::sort(at.begin(), at.end());
            at.erase(std::unique(at.begin(), at.end()), at.end());
        }
    }

    std::vector<BinCountChoice> run() {
        const auto fine = [&](const std::vector<std::int64_t>& counts) { return FineColumn::serves(counts, labels_); };
        if (std::all_of(coded_at_.begin(), coded_at_.end(), fine)) {
            // A byte per row: many fit where a few sorted views would.
            walk<FineColumn>(std::max(kCachedViews, kBlockMaxBytes / std::max<std::size_t>(idx(n_), 1)));
        } else {
            walk<ViewColumn>(kCachedViews);
        }
        std::vector<BinCountChoice> out;
        for (std::int64_t i = 0; i < p_; ++i) out.push_back(choose(i));
        return out;
    }

private:
    static constexpr std::size_t kCachedViews = 16;

    std::int64_t partner_bins(std::int64_t b) const { return std::min(b, rules_.max_bins); }

    template <class Form>
    void walk(std::size_t capacity) {
        std::vector<std::vector<std::int64_t>> earlier(idx(p_)), uses(idx(p_));
        for (std::int64_t b = 0; b < p_; ++b) {
            for (const auto a : rules_.partners[idx(b)]) {
                if (a < b) earlier[idx(b)].push_back(a);
            }
            std::sort(earlier[idx(b)].begin(), earlier[idx(b)].end());
            earlier[idx(b)].erase(std::unique(earlier[idx(b)].begin(), earlier[idx(b)].end()), earlier[idx(b)].end());
            uses[idx(b)].push_back(b);
            for (const auto a : earlier[idx(b)]) uses[idx(a)].push_back(b);
        }
        ColumnCache<Form> cache(uses, capacity);
        typename Form::Scratch scratch;
        std::vector<double> column;
        for_each_column(X_, n_, p_, [&](std::int64_t b, std::span<const double> values) {
            std::vector<std::int64_t> pinned(earlier[idx(b)]);
            pinned.push_back(b);
            Form& fb = cache.make(b, b, pinned);
            fb.assign(values, coded_at_[idx(b)], !rules_.partners[idx(b)].empty(), labels_, scratch);
            gains_[idx(b)] = fb.gains(coded_at_[idx(b)], labels_, scratch);
            for (const auto a : earlier[idx(b)]) {
                Form* fa = cache.find(a);
                if (fa == nullptr) {  // made room for another column since its step: coded again
                    copy_column(X_, n_, p_, a, column);
                    fa = &cache.make(a, b, pinned);
                    fa->assign(column, coded_at_[idx(a)], true, labels_, scratch);
                }
                pair_joints(a, *fa, b, fb, scratch);
            }
        });
    }

    // The joint information of columns i and q (i < q) for every pair of bin counts either of them
    // scores the other with.
    template <class Form>
    void pair_joints(std::int64_t i, const Form& fi, std::int64_t q, const Form& fq, typename Form::Scratch& s) {
        // (b_i, b_q) -> (J for i, J for q)
        std::map<std::pair<std::int64_t, std::int64_t>, JointPair> joint;
        for (const auto b : tried_[idx(i)]) joint[{b, partner_bins(b)}];
        for (const auto b : tried_[idx(q)]) joint[{partner_bins(b), b}];
        CountPairs counts;
        for (const auto& entry : joint) counts.push_back(entry.first);
        const std::vector<JointPair> values = Form::joints(fi, fq, counts, labels_, s);
        std::size_t next = 0;
        for (auto& entry : joint) entry.second = values[next++];
        auto& of_i = joints_[idx(i)][q];
        of_i.clear();
        for (const auto b : tried_[idx(i)]) of_i.push_back(joint[{b, partner_bins(b)}].first);
        auto& of_q = joints_[idx(q)][i];
        of_q.clear();
        for (const auto b : tried_[idx(q)]) of_q.push_back(joint[{partner_bins(b), b}].second);
    }

    // Scores per tried count: over the partner slots in order, s = max(min(max(m_q, m_i), J),
    // max(J - m_q, 0)), moving only on a strictly larger s; the score is the larger of that and the
    // column's own gain. Then the choice.
    BinCountChoice choose(std::int64_t i) const {
        const auto& partners = rules_.partners[idx(i)];
        const auto& tried = tried_[idx(i)];
        BinCountChoice out;
        out.has_partners = !partners.empty();
        double best_pair = 0.0;
        for (std::size_t t = 0; t < tried.size(); ++t) {
            const double mine = gains_[idx(i)].at(tried[t]).gain;
            out.marginals.emplace_back(tried[t], mine);
            double pair = 0.0;
            std::int64_t partner = -1, partner_codes = -1;
            for (const auto q : partners) {
                const CodedGain& theirs = gains_[idx(q)].at(partner_bins(tried[t]));
                const double j = joints_[idx(i)].at(q)[t];
                const double s = std::max(std::min(std::max(theirs.gain, mine), j), std::max(j - theirs.gain, 0.0));
                if (s > pair) {
                    pair = s;
                    partner = q;
                    partner_codes = theirs.n_codes;
                }
            }
            out.scores.emplace_back(tried[t], std::max(pair, mine));
            if (pair > best_pair) {
                best_pair = pair;
                out.best_partner = partner;
                out.partner_bins = partner_codes;
            }
        }
        decide(out, tried);
        return out;
    }

    // The smallest count within the ratio of the best score; without one, the first best.
    void decide(BinCountChoice& out, const std::vector<std::int64_t>& tried) const {
        double largest = out.scores.front().second;
        for (const auto& [b, s] : out.scores) largest = std::max(largest, s);
        out.best_score = std::max(0.0, largest);
        out.chosen_b = tried.front();
        if (out.best_score <= 0.0) return;
        const double ratio = out.has_partners ? rules_.pair_aware_threshold_ratio
                                              : std::max(1.0 - rules_.min_marginal_gain_ratio, 0.0);
        for (const auto& [b, s] : out.scores) {
            if (s >= out.best_score * ratio) {
                out.chosen_b = b;
                return;
            }
        }
        double best = out.scores.front().second;
        for (const auto& [b, s] : out.scores) {
            if (s > best) {
                best = s;
                out.chosen_b = b;
            }
        }
    }

    const double* X_;
    Labels labels_;
    std::int64_t n_, p_;
    const BinChoiceRules& rules_;
    std::vector<std::vector<std::int64_t>> tried_;     // per column
    std::vector<std::vector<std::int64_t>> coded_at_;  // per column: every count it is coded with
    std::vector<Gains> gains_;
    std::vector<std::map<std::int64_t, std::vector<double>>> joints_;  // [i][q][t]: J of i at tried t with q
};

}  // namespace

std::vector<BinCountChoice> select_pair_aware_bins_native(const double* X, const std::int64_t* y, std::int64_t n,
                                                          std::int64_t p, std::int64_t n_classes,
                                                          const BinChoiceRules& rules) {
    if (n <= 0 || p <= 0 || rules.candidates.empty()) return {};
    return BinChooser(X, y, n, p, n_classes, rules).run();
}

}  // namespace tarsel::augmented_pair
