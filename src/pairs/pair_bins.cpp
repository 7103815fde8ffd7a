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

// Sorted views of columns kept from the step that builds them to the later steps that read them,
// at most kCachedViews unless one step needs more; the view needed again farthest ahead (or never)
// makes room. uses[j]: the ascending steps that need column j.
class ViewCache {
public:
    static constexpr std::size_t kCachedViews = 16;

    explicit ViewCache(const std::vector<std::vector<std::int64_t>>& uses) : uses_(uses) {}

    QuantileView* find(std::int64_t j) {
        for (auto& e : entries_) {
            if (e.column == j) return e.view.get();
        }
        return nullptr;
    }

    // The view to build column j into at step now, sparing the columns this step reads.
    QuantileView& make(std::int64_t j, std::int64_t now, const std::vector<std::int64_t>& pinned) {
        Entry* room = nullptr;
        if (entries_.size() >= kCachedViews) {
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
        if (room == nullptr) room = &entries_.emplace_back(Entry{-1, std::make_unique<QuantileView>()});
        room->column = j;
        return *room->view;
    }

private:
    struct Entry {
        std::int64_t column;
        std::unique_ptr<QuantileView> view;  // a stable address while entries_ grows
    };

    std::int64_t next_use(std::int64_t j, std::int64_t now) const {
        const auto& u = uses_[idx(j)];
        const auto it = std::upper_bound(u.begin(), u.end(), now);
        return it == u.end() ? std::numeric_limits<std::int64_t>::max() : *it;
    }

    const std::vector<std::vector<std::int64_t>>& uses_;
    std::vector<Entry> entries_;
};

// The per-call state of the choice. Every value a decision reads is computed once: a column's gain
// at each bin count it is coded with (its own counts and the ones its partners code it with), and
// per pair of columns one joint class table per pair of bin counts, read in both orientations. The
// pair (a, b), a < b, is scored at b's step, when the table is read by blocks up to column b, so each
// column is sorted once and earlier partners come from the view cache; what is held does not
// depend on the number of candidate counts.
class BinChooser {
public:
    BinChooser(const double* X, const std::int64_t* y, std::int64_t n, std::int64_t p, std::int64_t n_classes,
               const BinChoiceRules& rules)
        : X_(X), y_(y), n_(n), p_(p), k_(n_classes), rules_(rules), tried_(idx(p)), coded_at_(idx(p)),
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
        ViewCache cache(uses);
        for_each_column(X_, n_, p_, [&](std::int64_t b, std::span<const double> values) {
            std::vector<std::int64_t> pinned(earlier[idx(b)]);
            pinned.push_back(b);
            QuantileView& vb = cache.make(b, b, pinned);
            vb.assign(values, 0, buffers_);
            gains_[idx(b)] = coded_gains(vb, coded_at_[idx(b)]);
            for (const auto a : earlier[idx(b)]) {
                QuantileView* va = cache.find(a);
                if (va == nullptr) {  // made room for another view since its step: sorted again
                    copy_column(X_, n_, p_, a, column_);
                    va = &cache.make(a, b, pinned);
                    va->assign(column_, 0, buffers_);
                }
                pair_joints(a, *va, b, vb);
            }
        });
        std::vector<BinCountChoice> out;
        for (std::int64_t i = 0; i < p_; ++i) out.push_back(choose(i));
        return out;
    }

private:
    std::int64_t partner_bins(std::int64_t b) const { return std::min(b, rules_.max_bins); }

    // The column's own gain at each count. Its codes are ranges of its distinct values, so each
    // code's class counts are differences of running class counts over the distinct values: one
    // pass over the rows serves every count (a pass per count where those sums would be large).
    std::map<std::int64_t, CodedGain> coded_gains(const QuantileView& view, const std::vector<std::int64_t>& counts) {
        std::map<std::int64_t, CodedGain> out;
        const auto ranks = view.ranks();
        const std::int64_t u = view.distinct_count();
        const auto k = idx(k_);
        if (!dense_table_fits(u + 1, k_, n_)) {
            std::vector<std::int32_t> code_of;
            for (const auto b : counts) {
                CodedGain& g = out[b];
                g.n_codes = view.code_table(static_cast<std::int32_t>(b), code_of);
                const auto cell = [&](std::int64_t r) -> std::int64_t {
                    return ranks[idx(r)] < 0 ? -1 : code_of[idx(ranks[idx(r)])];
                };
                g.gain = gain_of_cells(n_, cell, y_, k_, g.n_codes);
            }
            return out;
        }
        std::vector<std::int64_t>& per_distinct = per_distinct_;  // reused: fresh pages cost a fault each
        per_distinct.assign(idx(u) * k, 0);
        for (std::int64_t r = 0; r < n_; ++r) {
            if (ranks[idx(r)] < 0 || y_[r] < 0 || y_[r] >= k_) continue;
            ++per_distinct[idx(ranks[idx(r)]) * k + idx(y_[r])];
        }
        running_class_counts(per_distinct, k_, running_);
        const std::vector<std::int64_t>& running = running_;
        std::vector<std::int64_t> table, totals;
        for (const auto b : counts) {
            CodedGain& g = out[b];
            g.n_codes = code_class_table(view, running, k_, static_cast<std::int32_t>(b), table, totals);
            g.gain = gain_from_table(table, totals, k_);
        }
        return out;
    }

    // The joint information of columns i and q (i < q) for every pair of bin counts either of them
    // scores the other with.
    void pair_joints(std::int64_t i, const QuantileView& vi, std::int64_t q, const QuantileView& vq) {
        // (b_i, b_q) -> (J for i, J for q)
        std::map<std::pair<std::int64_t, std::int64_t>, std::pair<double, double>> joint;
        for (const auto b : tried_[idx(i)]) joint[{b, partner_bins(b)}];
        for (const auto b : tried_[idx(q)]) joint[{partner_bins(b), b}];
        for (auto& [counts, value] : joint) value = joint_information(vi, counts.first, vq, counts.second);
        auto& of_i = joints_[idx(i)][q];
        of_i.clear();
        for (const auto b : tried_[idx(i)]) of_i.push_back(joint[{b, partner_bins(b)}].first);
        auto& of_q = joints_[idx(q)][i];
        of_q.clear();
        for (const auto b : tried_[idx(q)]) of_q.push_back(joint[{partner_bins(b), b}].second);
    }

    // J = max(H - H(y | cells), 0) on the rows where both codes and the label are in range, with the
    // cells numbered code_i * n_codes(q) + code_q (first) and code_q * n_codes(i) + code_i (second).
    std::pair<double, double> joint_information(const QuantileView& vi, std::int64_t b_i, const QuantileView& vq,
                                                std::int64_t b_q) {
        std::vector<std::int32_t>& ti = code_of_i_;  // reused: fresh pages cost a fault each
        std::vector<std::int32_t>& tq = code_of_q_;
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
        CellGrouping g = group_cells(n_, i_first, y_, k_, ci * cq);
        if (!g.dense) {
            const auto q_first = [&](std::int64_t r) -> std::int64_t {
                const std::int64_t a = code_i(r), b = code_q(r);
                return a < 0 || b < 0 ? -1 : b * ci + a;
            };
            return {sparse_gain(g.occupied, k_), gain_of_cells(n_, q_first, y_, k_, ci * cq)};
        }
        // The same counts with the cells numbered the other way round.
        const auto k = idx(k_);
        const auto& table = g.table;
        const auto& totals = g.totals;
        std::vector<std::int64_t> flipped(table.size()), flipped_totals(totals.size());
        for (std::int64_t a = 0; a < ci; ++a) {
            for (std::int64_t b = 0; b < cq; ++b) {
                const std::size_t from = idx(a * cq + b), to = idx(b * ci + a);
                flipped_totals[to] = totals[from];
                std::copy_n(table.begin() + static_cast<std::ptrdiff_t>(from * k), k,
                            flipped.begin() + static_cast<std::ptrdiff_t>(to * k));
            }
        }
        return {gain_from_table(table, totals, k_), gain_from_table(flipped, flipped_totals, k_)};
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
    const std::int64_t* y_;
    std::int64_t n_, p_, k_;
    const BinChoiceRules& rules_;
    std::vector<std::vector<std::int64_t>> tried_;     // per column
    std::vector<std::vector<std::int64_t>> coded_at_;  // per column: every count it is coded with
    std::vector<std::map<std::int64_t, CodedGain>> gains_;
    std::vector<std::map<std::int64_t, std::vector<double>>> joints_;  // [i][q][t]: J of i at tried t with q
    std::vector<double> column_;
    QuantileBuildBuffers buffers_;
    std::vector<std::int64_t> per_distinct_, running_;
    std::vector<std::int32_t> code_of_i_, code_of_q_;
};

}  // namespace

std::vector<BinCountChoice> select_pair_aware_bins_native(const double* X, const std::int64_t* y, std::int64_t n,
                                                          std::int64_t p, std::int64_t n_classes,
                                                          const BinChoiceRules& rules) {
    if (n <= 0 || p <= 0 || rules.candidates.empty()) return {};
    return BinChooser(X, y, n, p, n_classes, rules).run();
}

}  // namespace tarsel::augmented_pair
