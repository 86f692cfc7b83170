// Exact penalized optimal partitioning with pruning: the machinery shared by
// the PELT detector (any cost model) and the FPOP detector (the L2 mean cost).
//
// Everything here is a template over the cost model and is instantiated once
// per model; the two detectors differ only in the names their messages carry,
// which the entry points take as `RoutineNames`.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/checked.hpp"
#include "core/constraints.hpp"
#include "core/error.hpp"
#include "core/execution_context.hpp"
#include "core/memory_advice.hpp"
#include "core/stopping.hpp"
#include "core/text.hpp"
#include "costs/model.hpp"
#include "offline/evaluation_work.hpp"
#include "offline/penalty.hpp"
#include "offline/run_counters.hpp"
#include "offline/score_batch.hpp"
#include "offline/score_l1.hpp"
#include "offline/score_normal.hpp"

namespace lunor {

// The answer of one pass for one beta.
struct KernelResult {
  std::vector<std::uint64_t> breakpoints;
  std::uint64_t change_count = 0;
  double objective = 0.0;
  std::uint64_t run_cost_evals = 0;
  std::uint64_t run_candidates_considered = 0;
  std::uint64_t run_candidates_pruned = 0;
};

// The probe that hit the requested count, with the beta it ran at and the
// number of probes made.
struct KnownKSearchResult {
  KernelResult result;
  double selected_beta = 0.0;
  std::uint64_t iterations = 0;
};

// The per-penalty state of the penalty-path pass.
struct PathState {
  std::vector<double> best_objective;
  std::vector<std::uint64_t> predecessor;
  std::vector<std::uint64_t> change_counts;
  std::vector<std::uint64_t> candidates;
  // Per candidate, the target at which it was pruned and is held since (see
  // CandidateList::stays_after), 0 while it is not.
  std::vector<std::uint64_t> pruned_at;
  std::uint64_t run_candidates_scored = 0;
  std::uint64_t run_candidates_considered = 0;
  std::uint64_t run_candidates_pruned = 0;
};

struct Backtrack {
  std::vector<std::uint64_t> breakpoints;
  std::uint64_t change_count = 0;
};

namespace partition {

inline constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

// The names a family of routines puts into its own messages.
struct RoutineNames {
  std::string_view penalized;     // "run_pelt_penalized"
  std::string_view penalty_path;  // "run_pelt_penalty_path"
  std::string_view config;        // "PeltConfig"
};

// The effective candidate positions followed by n.
std::vector<std::uint64_t> build_targets(const ValidatedConstraints& constraints, std::uint64_t n);

// The same list read in place, without copying the candidates (which can be
// as long as the series), from the list or from the grid's description.
class TargetList {
 public:
  TargetList(const ValidatedConstraints& constraints, std::uint64_t n) : n_(n) {
    if (constraints.candidate_grid) {
      first_ = constraints.candidate_grid->first;
      step_ = constraints.candidate_grid->step;
      count_ = constraints.candidate_grid->count;
    } else {
      listed_ = constraints.effective_candidates.data();
      count_ = constraints.effective_candidates.size();
    }
    // A described grid ends at n - min_len < n.
    const bool ends_with_n = count_ != 0 && (*this)[count_ - 1] == n;
    size_ = count_ + (ends_with_n ? 0 : 1);
  }
  std::uint64_t size() const { return size_; }
  std::uint64_t operator[](std::uint64_t i) const {
    if (i >= count_) return n_;
    return listed_ != nullptr ? listed_[i] : first_ + i * step_;
  }

 private:
  const std::uint64_t* listed_ = nullptr;
  std::uint64_t first_ = 0;
  std::uint64_t step_ = 1;
  std::uint64_t count_ = 0;
  std::uint64_t n_;
  std::uint64_t size_ = 0;
};

// Walks the predecessor table back from t_end.
Result<Backtrack> reconstruct_breakpoints(std::uint64_t t_end, std::span<const std::uint64_t> predecessor);

// ---- penalty resolution --------------------------------------------------------------------

// 2 stands for the cost model's own count, any other p for d * p; 0 is refused.
inline constexpr PenaltyRule kPenaltyRule{2, true, "model_default"};

template <CostModel M>
Result<ResolvedPenalty> resolve_penalty_beta(const M& model, const Penalty& penalty, std::uint64_t n,
                                             std::uint64_t d, std::uint64_t params_per_segment) {
  return resolve_penalty(kPenaltyRule, model, penalty, n, d, params_per_segment);
}

// ---- configuration -----------------------------------------------------------------------------

// The configuration of a detector built on these routines (PELT, FPOP): the
// same fields, meaning and defaults; `names.config` names it in messages.
template <const RoutineNames& names>
struct PartitionConfig {
  Stopping stopping = StoppingPenalized{PenaltyBIC{}};
  // Parameters per segment and dimension for BIC and AIC: 2 means the cost
  // model's own count, any other p means d * p; 0 is refused.
  std::uint64_t params_per_segment = 2;
  // Cadence of the cancellation and time-budget checks; 0 acts as 1.
  std::uint64_t cancel_check_every = 1000;

  Status validate() const { return validate_stopping_and_params(stopping, params_per_segment, names.config); }
  std::uint64_t normalized_cancel_check_every() const noexcept { return normalized_check_every(cancel_check_every); }
};

// ---- one counted, budget-checked segment cost ------------------------------------------------

LunorError non_finite_segment_cost(std::uint64_t start, std::uint64_t end, double cost);

template <CostModel M>
Result<double> evaluate_segment_cost(const M& model, const typename M::Cache& cache, std::uint64_t start,
                                     std::uint64_t end, const ExecutionContext& ctx, DetectCounters& counters) {
  LUNOR_TRY(checked_counter_increment(counters.cost_evals, "cost_evals"));
  LUNOR_ASSIGN(const bool degraded, ctx.check_cost_eval_budget(counters.cost_evals));
  if (degraded) counters.budget_exceeded = true;
  const double cost = model.segment_cost(cache, start, end);
  if (!std::isfinite(cost)) [[unlikely]] return non_finite_segment_cost(start, end, cost);
  return cost;
}

// ---- shared message builders (cold paths) ----------------------------------------------------

LunorError invalid_beta(std::string_view routine, double beta);
LunorError non_finite_score(std::uint64_t t, std::uint64_t tau, double f_tau, double cost, double score);
LunorError non_finite_objective(std::uint64_t t, std::uint64_t tau, double f_tau, double cost, double beta,
                                double candidate);
LunorError no_feasible_segmentation(std::uint64_t t);
LunorError path_requires_beta(std::string_view routine);
LunorError path_invalid_beta(std::string_view routine, std::size_t index, double beta);
LunorError path_non_finite_score(std::uint64_t t, std::uint64_t tau, std::size_t path_idx, double f_tau, double cost,
                                 double score);
LunorError path_non_finite_objective(std::uint64_t t, std::uint64_t tau, std::size_t path_idx, double f_tau,
                                     double cost, double beta, double candidate);
LunorError path_no_feasible_segmentation(std::uint64_t t, std::size_t path_idx, double beta);

inline float progress_fraction(std::uint64_t done, std::uint64_t total) {
  return static_cast<float>(done) / static_cast<float>(total);
}

inline bool beta_is_valid(double beta) { return std::isfinite(beta) && beta > 0.0; }

// ---- the single-penalty pass ------------------------------------------------------------------

// The candidate starts still alive, in ascending order, as parallel arrays:
// the position, the same position as a double, F at the position and the
// scorer's payload; in a list that `counts_changes`, the change count of the
// segmentation chosen at the position (only a change-point limit reads it).
// A list that `holds` also keeps, per start, the target at which it was
// pruned (0 while it is not): under a minimum segment length above 1 a
// pruned start stays usable for the next few targets (see
// PenalizedPass::step).
class CandidateList {
 public:
  CandidateList(std::size_t payload_width, bool holds, bool counts_changes)
      : width_(payload_width), holds_(holds), counts_changes_(counts_changes) {}

  std::size_t size() const { return size_; }
  std::size_t payload_width() const { return width_; }

  template <class Fill>
  void push(std::uint64_t position, double objective, std::uint64_t change_count, Fill&& fill_payload) {
    if (size_ + 1 + kScorePadding > tau.size()) grow();
    tau[size_] = position;
    tau_f64[size_] = static_cast<double>(position);
    f[size_] = objective;
    if (counts_changes_) changes[size_] = change_count;
    if (holds_) pruned_at[size_] = 0;
    if (width_ != 0) {
      fill_payload(position, push_values_);
      for (std::size_t k = 0; k < width_; ++k) payload[k][size_] = push_values_[k];
    }
    ++size_;
  }
  void move(std::size_t from, std::size_t to) {
    tau[to] = tau[from];
    tau_f64[to] = tau_f64[from];
    f[to] = f[from];
    if (counts_changes_) changes[to] = changes[from];
    if (holds_) pruned_at[to] = pruned_at[from];
    for (std::size_t k = 0; k < width_; ++k) payload[k][to] = payload[k][from];
  }
  void truncate(std::size_t size) { size_ = size; }

  // Returns held entry q to R: from then on it is scored, pruned and held
  // by the rules of any member. A pass under a change-point limit does so
  // with the start it chose at a target. Once that start left the hold,
  // every start left in R might carry a path at the limit and a later
  // target find none it may use; in R it stays usable at every later
  // target, as its path does not change.
  void rejoin(std::size_t q) { pruned_at[q] = 0; }

  // Moves the entries p in [from, to) down to kept, kept + 1, ..., in order,
  // advancing kept past those `keep(p)` accepts;
  // answers the final kept. `keep(p)` may write pruned_at[p]; the entry
  // moves with the value it wrote. With `carried`, that array (a value per
  // entry) moves along too.
  template <class Keep>
  std::size_t compact(std::size_t from, std::size_t to, std::size_t kept, Keep&& keep, double* carried = nullptr) {
    // The columns besides position, F and payload, moved as 8-byte words.
    void* extra[3];
    std::size_t count = 0;
    if (counts_changes_) extra[count++] = changes.data();
    if (holds_) extra[count++] = pruned_at.data();
    if (carried != nullptr) extra[count++] = carried;
    switch (count) {
      case 0:
        return compact_width<0>(from, to, kept, keep, extra);
      case 1:
        return compact_width<1>(from, to, kept, keep, extra);
      default:
        return compact_width<kMaxExtra>(from, to, kept, keep, extra, count);
    }
  }

  // Whether entry q stays after target t (the next target is t_next, kNone
  // after the last), in a list that holds; `fails` tells that q, a member
  // of R, met the pruning rule at t, which counts it in `dropped`. The rule
  // is exact only where t itself can start the next segment: a start pruned
  // at t is dominated by t at every target from t + min_len on, but not
  // before. So it stays, held outside R, for the targets closer to t than
  // that, scored and counted there like any member; it is never pruned
  // again and leaves once t_next is that far, unless it is chosen under a
  // change-point limit (see rejoin).
  bool stays_after(std::size_t q, bool fails, std::uint64_t t, std::uint64_t t_next, std::uint64_t min_len,
                   std::size_t& dropped) {
    std::uint64_t& at = pruned_at[q];
    if (at != 0) return t_next - at < min_len;
    if (!fails) return true;
    ++dropped;
    if (t_next - t >= min_len) return false;
    at = t;
    return true;
  }

  // The end of target t in a list that holds, over the scored entries
  // [from, to) (entry p scored score[p]; no entry before `from` is held or
  // scored at least f_t): a member of R fails when its score is not below
  // f_t and it is not the chosen entry `best`, and every entry stays or
  // leaves as stays_after decides. The survivors move down from `from`, and
  // so do the entries from `to` to the end. Sets `first_held` to the first
  // held entry (kNone if none).
  //
  // Few entries are held or fail at one target: blocks of entries that are
  // neither are passed with one test, and the entries between two that
  // leave move as one block.
  void settle(std::size_t from, std::size_t to, const double* score, double f_t, std::size_t best, std::uint64_t t,
              std::uint64_t t_next, std::uint64_t min_len, std::size_t& dropped, std::size_t& first_held) {
    const std::uint64_t* const pruned = pruned_at.data();
    // At most one entry per list position leaves (grow() keeps the room).
    std::size_t* const leaving = leaving_.data();
    std::size_t leaves = 0;
    std::size_t first = kNone;
    const auto visit = [&](std::size_t p) {
      if (pruned[p] == 0 && score[p] < f_t) return;
      if (!stays_after(p, p != best, t, t_next, min_len, dropped)) {
        leaving[leaves++] = p;
      } else if (first == kNone && pruned[p] != 0) {
        first = p - leaves;
      }
    };
    constexpr std::size_t kBlock = 8;
    std::size_t p = from;
    for (; p + kBlock <= to; p += kBlock) {
      bool any = false;
      for (std::size_t j = 0; j < kBlock; ++j) any |= (pruned[p + j] != 0) | !(score[p + j] < f_t);
      if (!any) continue;
      for (std::size_t j = 0; j < kBlock; ++j) visit(p + j);
    }
    for (; p < to; ++p) visit(p);
    first_held = first;
    if (leaves == 0) return;
    std::size_t kept = leaving[0];
    for (std::size_t k = 0; k < leaves; ++k) {
      const std::size_t begin = leaving[k] + 1;
      const std::size_t end = k + 1 < leaves ? leaving[k + 1] : size_;
      move_block(begin, end, kept);
      kept += end - begin;
    }
    size_ = kept;
  }

  std::vector<std::uint64_t> tau;
  std::vector<double> tau_f64;
  std::vector<double> f;
  std::vector<std::uint64_t> changes;    // only in a list that counts changes
  std::vector<std::uint64_t> pruned_at;  // only in a list that holds
  std::vector<double> payload[kMaxPayload];

 private:
  static constexpr std::size_t kMaxExtra = 3;

  template <std::size_t E, class Keep>
  std::size_t compact_width(std::size_t from, std::size_t to, std::size_t kept, Keep& keep, void* const* extra,
                            std::size_t extras = E) {
    switch (width_) {
      case 0:
        return compact_fixed<0, E>(from, to, kept, keep, extra, extras);
      case 1:
        return compact_fixed<1, E>(from, to, kept, keep, extra, extras);
      case 2:
        return compact_fixed<2, E>(from, to, kept, keep, extra, extras);
      default:
        return compact_fixed<kAnyWidth, E>(from, to, kept, keep, extra, extras);
    }
  }

  // Moves the entries [begin, end) down to `to` (to < begin), in order.
  void move_block(std::size_t begin, std::size_t end, std::size_t to) {
    if (begin == end) return;
    const std::size_t count = end - begin;
    const auto slide = [&](auto& values) { std::memmove(&values[to], &values[begin], count * sizeof(values[0])); };
    slide(tau);
    slide(tau_f64);
    slide(f);
    if (counts_changes_) slide(changes);
    slide(pruned_at);
    for (std::size_t k = 0; k < width_; ++k) slide(payload[k]);
  }

  void grow() {
    const std::size_t grown = tau.size() < 64 ? 64 : tau.size() * 2;  // always > size + 1 + padding
    tau.resize(grown);
    tau_f64.resize(grown);
    f.resize(grown);
    if (counts_changes_) changes.resize(grown);
    if (holds_) {
      pruned_at.resize(grown);
      leaving_.resize(grown);
    }
    for (std::size_t k = 0; k < width_; ++k) payload[k].resize(grown);
  }

  static constexpr std::size_t kAnyWidth = kMaxPayload + 1;

  // W is the payload width, or kAnyWidth to read it from the list; E the
  // number of extra columns, or kMaxExtra to read it from `extras`.
  // Local pointers and fixed counts keep the loop free of reloads (the
  // stores could otherwise alias the members).
  template <std::size_t W, std::size_t E, class Keep>
  std::size_t compact_fixed(std::size_t from, std::size_t to, std::size_t kept, Keep& keep, void* const* extra,
                            std::size_t extras) {
    const std::size_t width = W == kAnyWidth ? width_ : W;
    const std::size_t extra_count = E == kMaxExtra ? extras : E;
    std::uint64_t* const positions = tau.data();
    double* const positions_f64 = tau_f64.data();
    double* const objectives = f.data();
    double* values[kMaxPayload] = {};
    for (std::size_t k = 0; k < width; ++k) values[k] = payload[k].data();
    unsigned char* words[kMaxExtra] = {};
    for (std::size_t k = 0; k < extra_count; ++k) words[k] = static_cast<unsigned char*>(extra[k]);
    for (std::size_t p = from; p < to; ++p) {
      const bool stays = keep(p);
      positions[kept] = positions[p];
      positions_f64[kept] = positions_f64[p];
      objectives[kept] = objectives[p];
      for (std::size_t k = 0; k < extra_count; ++k) std::memcpy(words[k] + 8 * kept, words[k] + 8 * p, 8);
      for (std::size_t k = 0; k < width; ++k) values[k][kept] = values[k][p];
      kept += stays ? 1 : 0;
    }
    return kept;
  }

  std::size_t width_ = 0;
  bool holds_ = false;
  bool counts_changes_ = false;
  // Scratch of settle, as long as the list: the positions of the entries
  // that leave at a target.
  std::vector<std::size_t> leaving_;
  std::size_t size_ = 0;
  // The payload of the start being pushed. Cleared once here, not on every
  // push (clearing kMaxPayload values per push showed up in profiles).
  double push_values_[kMaxPayload] = {};
};

// Per-target work arrays, grown with the candidate list and reused: the
// scores, and under a change-point limit the gathered batch. Like the
// candidate list they keep the scorers' padding behind their contents.
struct ScoreScratch {
  std::vector<double> score;
  // The scores of an earlier target, kept by a pass that holds by score
  // (PenalizedPass::HeldByScore); swapped with `score`, so as long.
  std::vector<double> held_score;
  std::vector<std::size_t> index;  // list position of each gathered start
  std::vector<std::uint64_t> tau;
  std::vector<double> tau_f64;
  std::vector<double> f;
  std::vector<double> payload[kMaxPayload];

  void reserve_for(std::size_t count, bool gathered, std::size_t width) {
    const std::size_t need = count + kScorePadding;
    if (score.size() >= need) return;
    const std::size_t grown = need < 2 * score.size() ? 2 * score.size() : need;
    score.resize(grown);
    held_score.resize(grown);
    index.resize(grown);
    if (gathered) {
      tau.resize(grown);
      tau_f64.resize(grown);
      f.resize(grown);
      for (std::size_t k = 0; k < width; ++k) payload[k].resize(grown);
    }
  }
};

// The starts pruned at one target and held for the next, outside the
// candidate list (see PenalizedPass::kHoldsAside): the list's columns but
// the change count, ascending, with each start's score at the target that
// pruned it (`before`), room for its score at the next (`score`), and the
// scorers' padding behind them.
class HeldAside {
 public:
  explicit HeldAside(std::size_t payload_width) : width_(payload_width) {}

  std::size_t size() const { return size_; }
  void clear() { size_ = 0; }
  // Appends list entry q, which scored `before`; entries come in ascending
  // order.
  void take(const CandidateList& list, std::size_t q, double before_score) {
    if (size_ + 1 + kScorePadding > tau.size()) grow();
    tau[size_] = list.tau[q];
    tau_f64[size_] = list.tau_f64[q];
    f[size_] = list.f[q];
    before[size_] = before_score;
    for (std::size_t k = 0; k < width_; ++k) payload[k][size_] = list.payload[k][q];
    ++size_;
  }
  void describe(StartBatch& batch) const {
    batch.positions = tau.data();
    batch.positions_f64 = tau_f64.data();
    batch.f = f.data();
    for (std::size_t k = 0; k < width_; ++k) batch.payload[k] = payload[k].data();
    batch.count = size_;
  }

  std::vector<std::uint64_t> tau;
  std::vector<double> tau_f64;
  std::vector<double> f;
  std::vector<double> before;
  std::vector<double> score;
  std::vector<double> payload[kMaxPayload];

 private:
  void grow() {
    const std::size_t grown = tau.size() < 64 ? 64 : tau.size() * 2;
    tau.resize(grown);
    tau_f64.resize(grown);
    f.resize(grown);
    before.resize(grown);
    score.resize(grown);
    for (std::size_t k = 0; k < width_; ++k) payload[k].resize(grown);
  }

  std::size_t width_;
  std::size_t size_ = 0;
};

// The floor under a held start's next score that the scorer of M offers
// (ScoreBatch<M>::NextScoreFloor), or none.
template <CostModel M>
struct HeldFloorOf {
  struct None {
    None(const typename M::Cache& /*cache*/, double /*beta*/) {}
  };
  using type = None;
};
template <CostModel M>
  requires requires { typename ScoreBatch<M>::NextScoreFloor; }
struct HeldFloorOf<M> {
  using type = typename ScoreBatch<M>::NextScoreFloor;
};

template <CostModel M>
class PenalizedPass {
  // Under a minimum segment length of 2 (the default) a start pruned at t is
  // held for one target alone, t + 1, and needs no mark: the pass keeps
  // target t's scores (scratch_.held_score, the chosen start's at -inf as it
  // never fails), and the starts that failed at t are those whose score
  // there is not below F[t]. They leave at the end of t + 1, in the one pass
  // an unheld list would have made at t; marking them at t and passing again
  // at t + 1 cost the default runs a tenth of their time. Under a
  // change-point limit the scores are those of a gathered batch, so that
  // limit, like any longer minimum, holds by mark.
  struct HeldByScore {
    bool active = false;
    double f = 0.0;        // F at the target that pruned them
    std::size_t from = 0;  // no entry before `from` failed there,
    std::size_t to = 0;    // nor any from `to` on
  };
  // Where the scorer puts a floor under a start's next score (the L1 cost,
  // whose every score is costly), those starts leave the list at t instead,
  // into aside_, and at t + 1 they are scored only when the floor of one of
  // them does not rule it out of being the smallest; either way they are
  // counted as scored there. (Copying them out costs the cheap L2 scores
  // more than scoring them in the list does.) Such a scorer writes every
  // score exactly, so the held starts' batch is compared with the list's
  // as one batch would be.
  static constexpr bool kHoldsAside = requires { typename ScoreBatch<M>::NextScoreFloor; };
  using NextScoreFloor = typename HeldFloorOf<M>::type;
 public:
  PenalizedPass(const M& model, const typename M::Cache& cache, std::uint64_t n, const ValidatedConstraints& vc,
                bool prune, double beta, const ExecutionContext& ctx, DetectCounters& counters)
      : model_(model),
        cache_(cache),
        n_(n),
        vc_(vc),
        prune_(prune),
        beta_(beta),
        ctx_(ctx),
        counters_(counters),
        holds_by_score_(!kHoldsAside && prune && vc.min_segment_len == 2 && !vc.max_change_points.has_value()),
        holds_aside_(kHoldsAside && prune && vc.min_segment_len == 2 && !vc.max_change_points.has_value()),
        holds_(prune && vc.min_segment_len > 1 && !holds_by_score_ && !holds_aside_),
        cands_(ScoreBatch<M>::payload_width(cache, n), holds_, vc.max_change_points.has_value()),
        aside_(cands_.payload_width()),
        next_score_floor_(cache, beta) {}
  // The pause within targets refers to the pass: it stays where it is built.
  PenalizedPass(const PenalizedPass&) = delete;
  PenalizedPass& operator=(const PenalizedPass&) = delete;

  Result<KernelResult> run(std::uint64_t cancel_check_every, Instant started_at) {
    if (cancel_check_every == 0) cancel_check_every = 1;
    const TargetList targets(vc_, n_);
    const std::uint64_t m = targets.size();
    // Left unset: every target is written before it can become a start, and
    // the walk back from n reads only starts.
    predecessor_ = std::make_unique_for_overwrite<std::uint64_t[]>(n_ + 1);
    memory::prefer_huge_pages(predecessor_.get(), (n_ + 1) * sizeof(std::uint64_t));
    predecessor_[0] = 0;
    push_candidate(0, -beta_, 0);
    refresh_headroom();

    std::uint64_t countdown = 0;
    double final_objective = 0.0;
    started_at_ = started_at;
    std::uint64_t t_next = targets[0];
    for (std::uint64_t i = 0; i < m; ++i) {
      const std::uint64_t t = t_next;
      t_next = i + 1 < m ? targets[i + 1] : kNone;
      if (countdown == 0) {
        LUNOR_TRY(ctx_.check_cancelled_every(i, 1));
        LUNOR_ASSIGN(const bool degraded, ctx_.check_time_budget(started_at));
        if (degraded) counters_.budget_exceeded = true;
        countdown = cancel_check_every;
      }
      --countdown;
      LUNOR_ASSIGN(final_objective, step(t, t_next));
      if (ctx_.progress != nullptr) ctx_.report_progress(progress_fraction(i + 1, m));
      LUNOR_ASSIGN(const bool late, ctx_.check_after_step(clock_, started_at, step_work_));
      if (late) counters_.budget_exceeded = true;
    }
    LUNOR_ASSIGN(Backtrack back,
                 reconstruct_breakpoints(n_, std::span<const std::uint64_t>(predecessor_.get(), n_ + 1)));
    KernelResult out;
    out.breakpoints = std::move(back.breakpoints);
    out.change_count = back.change_count;
    out.objective = final_objective;
    out.run_cost_evals = run_cost_evals_;
    out.run_candidates_considered = run_considered_;
    out.run_candidates_pruned = run_pruned_;
    return out;
  }

 private:
  void push_candidate(std::uint64_t position, double objective, std::uint64_t change_count) {
    cands_.push(position, objective, change_count,
                [this](std::uint64_t p, double* out) { ScoreBatch<M>::payload(cache_, p, out); });
  }

  // The change count of the path through list position p, under a
  // change-point limit (0 without one: nothing reads it then).
  std::uint64_t path_changes(std::size_t p) const {
    if (!vc_.max_change_points) return 0;
    return cands_.tau[p] == 0 ? 0 : cands_.changes[p] + 1;
  }

  // Notes a decision of CandidateList::stays_after for the entry that lands at list
  // position `slot`, keeping first_held_.
  void note_held(std::size_t q, bool stays, std::size_t& slot) {
    if (!stays) return;
    if (first_held_ == kNone && cands_.pruned_at[q] != 0) first_held_ = slot;
    ++slot;
  }

  // Processes target t and answers F[t].
  Result<double> step(std::uint64_t t, std::uint64_t t_next) {
    // Starts closer to t than the minimum segment length form a suffix of
    // the ascending list; they are skipped at this target.
    const std::uint64_t min_len = vc_.min_segment_len;
    std::size_t reach = cands_.size();
    if (t < min_len) {
      reach = 0;
    } else {
      const std::uint64_t last_start = t - min_len;
      while (reach > 0 && cands_.tau[reach - 1] > last_start) --reach;
    }
    const bool gathered = vc_.max_change_points.has_value();
    const std::size_t width = cands_.payload_width();
    scratch_.reserve_for(reach, gathered, width);

    // The starts to score: the reachable prefix of the list, or under a
    // change-point limit those members of it whose path stays within it.
    StartBatch& batch = batch_;
    if (!gathered) {
      batch.positions = cands_.tau.data();
      batch.positions_f64 = cands_.tau_f64.data();
      batch.f = cands_.f.data();
      for (std::size_t k = 0; k < width; ++k) batch.payload[k] = cands_.payload[k].data();
      batch.count = reach;
    } else {
      const std::uint64_t limit = *vc_.max_change_points;
      std::size_t c = 0;
      for (std::size_t p = 0; p < reach; ++p) {
        if (path_changes(p) > limit) continue;
        scratch_.index[c] = p;
        scratch_.tau[c] = cands_.tau[p];
        scratch_.tau_f64[c] = cands_.tau_f64[p];
        scratch_.f[c] = cands_.f[p];
        for (std::size_t k = 0; k < width; ++k) scratch_.payload[k][c] = cands_.payload[k][p];
        ++c;
      }
      batch.positions = scratch_.tau.data();
      batch.positions_f64 = scratch_.tau_f64.data();
      batch.f = scratch_.f.data();
      for (std::size_t k = 0; k < width; ++k) batch.payload[k] = scratch_.payload[k].data();
      batch.count = c;
    }
    const std::size_t count = batch.count;
    // The starts held aside (pruned at t - 1; t - tau > 2 keeps them feasible).
    const std::size_t held = kHoldsAside ? aside_.size() : 0;
    if (count == 0) {
      if (held == 0) return no_feasible_segmentation(t);
      return step_exact_and_refresh(t, t_next, reach);
    }
    // Starts that left the list at t - 1 but count as scored here (see
    // failures_lose_next).
    const std::size_t unscored = pending_;
    // Targets grow heavier as starts accumulate; the step clock weighs each.
    const std::uint64_t first = held != 0 ? std::min(aside_.tau[0], batch.positions[0]) : batch.positions[0];
    step_work_ = checked::mul<std::uint64_t>(count + held + unscored, evaluation_work(model_, cache_, t - first))
                     .value_or(std::numeric_limits<std::uint64_t>::max());
    if (!batch_fits_budget(count + held + unscored)) return step_exact_and_refresh(t, t_next, reach);

    double* score = scratch_.score.data();
    const double beta = beta_;
    const ScoreSummary summary = score_batch(batch, t, score);
    if (kPauses && pause_.stopped) [[unlikely]] return *std::exchange(pause_.stopped, std::nullopt);
    if (!summary.all_finite(beta)) [[unlikely]] return step_exact_and_refresh(t, t_next, reach);

    // F[t] is the smallest objective; the predecessor is the first start
    // that reaches it.
    double f_t = beta + summary.min_score;
    const std::size_t best = summary.best;
    std::size_t best_pos = gathered ? scratch_.index[best] : best;
    std::uint64_t best_tau = cands_.tau[best_pos];
    if constexpr (kHoldsAside) {
      if (held != 0) {
        // A held start whose floor exceeds w cannot be chosen.
        const double w = score_surely_above(f_t);
        bool all_above = true;
        for (std::size_t j = 0; j < held && all_above; ++j) {
          all_above = next_score_floor_(aside_.before[j], aside_.f[j], aside_held_at_ - aside_.tau[j]) > w;
        }
        if (!all_above) {
          aside_.describe(aside_batch_);
          const ScoreSummary side = score_batch(aside_batch_, t, aside_.score.data());
          if (kPauses && pause_.stopped) [[unlikely]] return *std::exchange(pause_.stopped, std::nullopt);
          if (!side.all_finite(beta)) [[unlikely]] return step_exact_and_refresh(t, t_next, reach);
          const double u = beta + side.min_score;
          const std::uint64_t tau = aside_.tau[side.best];
          if (u < f_t || (u == f_t && tau < best_tau)) {
            f_t = u;
            best_tau = tau;
            best_pos = kNone;  // no list entry is chosen
          }
        }
        // They leave whatever they scored; none is pruned again.
        aside_.clear();
      }
    }
    commit_batch_counters(count + held + unscored);
    pending_ = 0;
    const std::uint64_t best_changes = best_pos == kNone ? 0 : path_changes(best_pos);
    predecessor_[t] = best_tau;

    if (prune_) {
      // The chosen start always stays: where beta is lost in rounding
      // (beta + S == S) its score equals F[t], and dropping it could leave
      // the next target without a start.
      std::size_t dropped = 0;
      if (holds_by_score_) {
        const bool none_fails = summary.max_score < f_t;
        if (!none_fails || held_.active) {
          settle_by_score(reach, f_t, summary.max_score, best_pos, t, t_next, none_fails, dropped);
        }
      } else if (!gathered && holds_) {
        // Held starts lie in the reachable prefix (they were scored when
        // pruned); the first of them or the first start to drop out starts
        // the pass.
        if (!(summary.max_score < f_t) || first_held_ != kNone) {
          const std::size_t first_out = summary.max_score < f_t ? reach : first_not_below(score, reach, f_t);
          cands_.settle(std::min(first_out, first_held_), reach, score, f_t, best_pos, t, t_next, min_len, dropped,
                        first_held_);
        }
      } else if (!gathered) {
        // Few starts drop out at one target: skip the leading survivors and
        // compact the rest.
        const std::size_t p = summary.max_score < f_t ? reach : first_not_below(score, reach, f_t);
        if (p < reach) {
          const auto survives = [&](std::size_t q) { return score[q] < f_t || q == best_pos; };
          if (holds_aside_ && t_next - t < min_len) {
            aside_held_at_ = t;
            for (std::size_t q = p; q < reach; ++q) {
              if (!survives(q)) aside_.take(cands_, q, score[q]);
            }
          }
          std::size_t kept = cands_.compact(p, reach, p, survives);
          dropped = reach - kept;
          kept = cands_.compact(reach, cands_.size(), kept, [](std::size_t) { return true; });
          cands_.truncate(kept);
        }
      } else {
        // Under the limit a held start that is chosen returns to R.
        if (holds_) cands_.rejoin(best_pos);
        std::size_t g = 0;
        std::size_t slot = 0;
        first_held_ = kNone;
        const std::size_t* scored_at = scratch_.index.data();
        const std::size_t kept = cands_.compact(0, cands_.size(), 0, [&](std::size_t q) {
          const bool is_scored = g < count && scored_at[g] == q;
          const bool keep = !is_scored || score[g] < f_t || q == best_pos;
          g += is_scored ? 1 : 0;
          if (!holds_) return keep;
          const bool stays = cands_.stays_after(q, !keep, t, t_next, min_len, dropped);
          note_held(q, stays, slot);
          return stays;
        });
        if (!holds_) dropped = cands_.size() - kept;
        cands_.truncate(kept);
      }
      if (dropped != 0) {
        LUNOR_TRY(count_drops(dropped));
      }
    }
    if (t < n_) push_candidate(t, f_t, best_changes);
    return f_t;
  }

  // Many starts whose costs read their segments (L1, AR) make one target
  // long: such a scorer reports to the step clock between parts of it, and
  // an error there is left in pause_.stopped.
  static constexpr bool kPauses =
      requires(ScoreBatch<M>& s, const M& m, const typename M::Cache& c, const StartBatch& b, BatchPause* p) {
        s.score(m, c, b, std::uint64_t{0}, 0.0, static_cast<double*>(nullptr), p);
      };

  // One batch scored at target t into `out`; see kPauses.
  ScoreSummary score_batch(const StartBatch& batch, std::uint64_t t, double* out) {
    if constexpr (kPauses) {
      return scorer_.score(model_, cache_, batch, t, beta_, out, &pause_);
    } else {
      return scorer_.score(model_, cache_, batch, t, beta_, out);
    }
  }

  // The end of target t in a pass that holds by score, over the reachable
  // prefix [0, reach) whose scores are in scratch_.score, when some score is
  // not below f_t or some start is held. The starts that failed at the last
  // target leave; this target's failures (members not below f_t other than
  // the chosen `best`, never a start that is leaving) are counted in
  // `dropped` and kept for t_next if it is t + 1, else they leave too.
  // `none_fails` tells that every score is below f_t, `max_score` is the
  // largest. Failures that surely cannot be chosen at t + 1 leave at once
  // (see failures_lose_next).
  [[gnu::noinline]] void settle_by_score(std::size_t reach, double f_t, double max_score, std::size_t best,
                                         std::uint64_t t, std::uint64_t t_next, bool none_fails,
                                         std::size_t& dropped) {
    double* const score = scratch_.score.data();
    // The chosen start stays whatever its score (see step); as the lowest
    // score it also never fails at the next target.
    if (!(score[best] < f_t)) score[best] = -std::numeric_limits<double>::infinity();
    bool hold = t_next - t < vc_.min_segment_len;  // kNone - t is not
    const HeldByScore was = held_;
    held_.active = false;
    if (cands_.size() <= kShortList) return settle_by_score_entrywise(reach, f_t, hold, was, dropped);
    const std::size_t first_out = none_fails ? reach : first_not_below(score, reach, f_t);
    const bool early = hold && first_out < reach && failures_lose_next(reach, first_out, f_t, max_score, best, t, was);
    if (early) hold = false;
    std::size_t fails = 0;
    const auto all_stay = [](std::size_t) { return true; };
    if (!was.active) {
      if (first_out == reach) return;
      if (hold) {
        fails = count_not_below(score + first_out, reach - first_out, f_t);
        dropped = fails;
        held_ = HeldByScore{true, f_t, first_out, reach};
        std::swap(scratch_.score, scratch_.held_score);
        return;
      }
      std::size_t kept =
          cands_.compact(first_out, reach, first_out, [score, f_t](std::size_t q) { return score[q] < f_t; });
      dropped = reach - kept;
      kept = cands_.compact(reach, cands_.size(), kept, all_stay);
      cands_.truncate(kept);
      if (early) pending_ = dropped;
      return;
    }
    // One pass from the first entry that leaves or fails. Entries at or
    // past was.to did not fail at the last target (to <= reach: the
    // reachable prefix only grows while nothing leaves). The predicates
    // hold copies, so that the moves cannot make them reload.
    const double* const before = scratch_.held_score.data();
    const double f_was = was.f;
    const std::size_t begin = std::min(was.from, first_out);
    if (first_out < was.to) {
      fails += count_not_below_where_below(score + first_out, f_t, before + first_out, f_was, was.to - first_out);
    }
    const std::size_t past = std::max(first_out, was.to);
    if (past < reach) fails += count_not_below(score + past, reach - past, f_t);
    std::size_t kept = begin;
    if (hold) {
      // This target's failures stay, and their scores move with them; the
      // first of them lands where the entries before first_out end.
      double* const carried = fails != 0 ? score : nullptr;
      const auto stays = [before, f_was](std::size_t q) { return before[q] < f_was; };
      const std::size_t split = std::min(first_out, was.to);
      kept = cands_.compact(begin, split, kept, stays, carried);
      const std::size_t from_after = kept + (first_out - split);
      kept = cands_.compact(split, was.to, kept, stays, carried);
      // Past reach lies at most the start t - 1 (the minimum length is 2),
      // within the padding behind the scores.
      const std::size_t unreached = cands_.size() - reach;
      kept = cands_.compact(was.to, cands_.size(), kept, all_stay, carried);
      cands_.truncate(kept);
      dropped = fails;
      if (fails == 0) return;
      held_ = HeldByScore{true, f_t, from_after, kept - unreached};
      std::swap(scratch_.score, scratch_.held_score);
      return;
    }
    kept = cands_.compact(begin, was.to, kept, [before, f_was, score, f_t](std::size_t q) {
      return before[q] < f_was && score[q] < f_t;
    });
    kept = cands_.compact(was.to, reach, kept, [score, f_t](std::size_t q) { return score[q] < f_t; });
    kept = cands_.compact(reach, cands_.size(), kept, all_stay);
    cands_.truncate(kept);
    dropped = fails;
    if (early) pending_ = fails;
  }

  // Whether every start failing at t (the scores of [first_out, reach) not
  // below f_t, none above max_score) surely scores too much at t + 1 to be
  // chosen there, so that it needs no holding: it leaves now and counts as
  // scored at t + 1 (pending_). A scorer may bound how far such a score
  // falls by t + 1 (ScoreBatch<M>::pruned_score_fall, the one-dimensional
  // L2 cost), and the chosen start `best` stays, so no list score at t + 1
  // is above its score there. The batch at t + 1 must surely fit the
  // counters and a hard budget: a start-by-start target would visit every
  // start it counts.
  bool failures_lose_next(std::size_t reach, std::size_t first_out, double f_t, double max_score, std::size_t best,
                          std::uint64_t t, const HeldByScore& was) const {
    if constexpr (!requires { ScoreBatch<M>::pruned_score_fall(cache_, t, f_t, max_score, beta_); }) {
      return false;
    } else {
      if (t + 1 > n_) return false;
      // A held start chosen at t leaves at its end.
      if (was.active && best < was.to && !(scratch_.held_score[best] < was.f)) return false;
      if (cands_.size() + (reach - first_out) > headroom_) return false;
      const double fall = ScoreBatch<M>::pruned_score_fall(cache_, t, f_t, max_score, beta_);
      if (!(fall < std::numeric_limits<double>::infinity())) return false;
      // The chosen start's objective at t + 1, the batch's own operations.
      const double v = beta_ + (model_.segment_cost(cache_, cands_.tau[best], t + 1) + cands_.f[best]);
      return f_t - fall > score_surely_above(v);
    }
  }

  // A score above which every objective beta + score rounds above
  // `objective`: it sits a few roundings of the objective and beta above
  // objective - beta.
  double score_surely_above(double objective) const {
    return (objective - beta_) + (0x1p-49 * (std::fabs(objective) + std::fabs(beta_)) + DBL_MIN);
  }

  // settle_by_score in one pass, entry by entry: over a short list (the
  // rank cost keeps two or three starts), where the calls of the long form
  // cost more than the entries, and for the start-by-start form. The
  // scores of [0, reach) are set, -inf for a start that cannot fail.
  static constexpr std::size_t kShortList = 8;
  void settle_by_score_entrywise(std::size_t reach, double f_t, bool hold, const HeldByScore& was,
                                 std::size_t& dropped) {
    double* const score = scratch_.score.data();
    const double* const before = scratch_.held_score.data();
    const std::size_t size = cands_.size();
    HeldByScore next{false, f_t, 0, 0};
    std::size_t fails = 0;
    std::size_t kept = 0;
    for (std::size_t q = 0; q < size; ++q) {
      const bool leaves = was.active && q < was.to && !(before[q] < was.f);
      const bool fails_here = q < reach && !leaves && !(score[q] < f_t);
      fails += fails_here ? 1 : 0;
      if (leaves || (fails_here && !hold)) continue;
      if (kept != q) {
        cands_.move(q, kept);
        score[kept] = score[q];
      }
      if (fails_here && !next.active) {
        next.active = true;
        next.from = kept;
      }
      ++kept;
      if (q < reach) next.to = kept;
    }
    cands_.truncate(kept);
    dropped = fails;
    if (!next.active) return;
    held_ = next;
    std::swap(scratch_.score, scratch_.held_score);
  }

  // How many evaluations can still be made in whole batches: every counter
  // they raise stays in range and a hard cost-evaluation budget holds. A
  // soft overrun is allowed and flagged when a batch is committed.
  void refresh_headroom() {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t room = kMax - counters_.cost_evals;
    room = std::min(room, kMax - counters_.candidates_considered);
    room = std::min(room, kMax - run_cost_evals_);
    room = std::min(room, kMax - run_considered_);
    soft_limit_ = kMax;
    const Constraints* c = ctx_.constraints;
    if (c != nullptr && c->max_cost_evals) {
      const std::uint64_t limit = *c->max_cost_evals;
      if (ctx_.budget_mode == BudgetMode::HardFail) {
        room = std::min(room, limit > counters_.cost_evals ? limit - counters_.cost_evals : 0);
      } else {
        soft_limit_ = limit;
      }
    }
    headroom_ = room;
  }

  bool batch_fits_budget(std::size_t count) const { return count <= headroom_; }

  void commit_batch_counters(std::size_t count) {
    headroom_ -= count;
    counters_.cost_evals += count;
    counters_.candidates_considered += count;
    run_cost_evals_ += count;
    run_considered_ += count;
    if (counters_.cost_evals > soft_limit_) counters_.budget_exceeded = true;
  }

  Status count_drops(std::size_t dropped) {
    std::uint64_t sink = 0;
    if (!__builtin_add_overflow(counters_.candidates_pruned, dropped, &sink) &&
        !__builtin_add_overflow(run_pruned_, dropped, &sink)) [[likely]] {
      counters_.candidates_pruned += dropped;
      run_pruned_ += dropped;
      return {};
    }
    return count_drops_one_by_one(dropped);
  }

  // The counters near their limit: raised one drop at a time, so that the
  // error names the counter that overflows first.
  [[gnu::noinline, gnu::cold]] Status count_drops_one_by_one(std::size_t dropped) {
    for (std::size_t k = 0; k < dropped; ++k) {
      LUNOR_TRY(checked_counter_increment(counters_.candidates_pruned, "candidates_pruned"));
      LUNOR_TRY(checked_counter_increment(run_pruned_, "run_candidates_pruned"));
    }
    return {};
  }

  Result<double> step_exact_and_refresh(std::uint64_t t, std::uint64_t t_next, std::size_t reach) {
    Result<double> r = step_exact(t, t_next, reach);
    refresh_headroom();
    return r;
  }

  // The target processed one candidate at a time, every check in its exact
  // place. Taken when a batch would overrun a counter or a hard budget, or
  // met a non-finite value, so that the error and the counters are exactly
  // those of a candidate-by-candidate run.
  Result<double> step_exact(std::uint64_t t, std::uint64_t t_next, std::size_t reach) {
    const std::optional<std::uint64_t> limit = vc_.max_change_points;
    double* score = scratch_.score.data();
    std::size_t* scored_at = scratch_.index.data();  // list positions of scored starts
    std::size_t scored = 0;
    double best_u = std::numeric_limits<double>::infinity();
    std::uint64_t best_tau = kNone;
    std::size_t best_pos = kNone;  // kNone: none yet, or a start held aside
    // Held by score, a start left unscored never fails.
    if (holds_by_score_) std::fill(score, score + reach, -std::numeric_limits<double>::infinity());
    // The list's reachable starts and those held aside, merged in ascending
    // order.
    const std::size_t held = kHoldsAside ? aside_.size() : 0;
    std::size_t j = 0;
    for (std::size_t p = 0; p < reach || j < held;) {
      const bool aside = j < held && (p == reach || aside_.tau[j] < cands_.tau[p]);
      const std::uint64_t tau = aside ? aside_.tau[j] : cands_.tau[p];
      const double f_tau = aside ? aside_.f[j] : cands_.f[p];
      const std::size_t at = aside ? j++ : p++;
      if (!(tau < t) || t - tau < vc_.min_segment_len || !std::isfinite(f_tau)) continue;
      if (!aside && limit && path_changes(at) > *limit) continue;
      LUNOR_ASSIGN(const double c, evaluate_segment_cost(model_, cache_, tau, t, ctx_, counters_));
      const std::uint64_t work = evaluation_work(model_, cache_, t - tau);
      LUNOR_ASSIGN(const bool late, ctx_.check_after_step(clock_, started_at_, work));
      if (late) counters_.budget_exceeded = true;
      LUNOR_TRY(checked_counter_increment(run_cost_evals_, "run_cost_evals"));
      LUNOR_TRY(checked_counter_increment(counters_.candidates_considered, "candidates_considered"));
      LUNOR_TRY(checked_counter_increment(run_considered_, "run_candidates_considered"));
      const double s = c + f_tau;
      if (!std::isfinite(s)) return non_finite_score(t, tau, f_tau, c, s);
      const double u = beta_ + s;
      if (!std::isfinite(u)) return non_finite_objective(t, tau, f_tau, c, beta_, u);
      if (!aside) {
        score[at] = s;
        scored_at[scored] = at;
        ++scored;
      }
      if (best_tau == kNone || u < best_u || (u == best_u && tau < best_tau)) {
        best_u = u;
        best_tau = tau;
        best_pos = aside ? kNone : at;
      }
    }
    if (best_tau == kNone) return no_feasible_segmentation(t);
    // The starts counted here without a visit (see failures_lose_next): the
    // room for them in the counters and a hard budget was checked when they
    // left.
    commit_batch_counters(pending_);
    pending_ = 0;
    const double f_t = best_u;
    const std::uint64_t best_changes = best_pos == kNone ? 0 : path_changes(best_pos);
    predecessor_[t] = best_tau;
    if constexpr (kHoldsAside) aside_.clear();
    if (prune_ && holds_by_score_) {
      score[best_pos] = -std::numeric_limits<double>::infinity();
      const HeldByScore was = held_;
      held_.active = false;
      std::size_t dropped = 0;
      settle_by_score_entrywise(reach, f_t, t_next - t < vc_.min_segment_len, was, dropped);
      if (dropped != 0) {
        LUNOR_TRY(count_drops(dropped));
      }
    } else if (prune_) {
      // Under a change-point limit a held start that is chosen returns to R
      // (see CandidateList::rejoin). No start is held aside under a limit,
      // so the chosen one is a list entry.
      if (holds_ && limit) cands_.rejoin(best_pos);
      const bool to_aside = holds_aside_ && t_next - t < vc_.min_segment_len;
      if (to_aside) aside_held_at_ = t;
      std::size_t kept = 0;
      std::size_t g = 0;
      first_held_ = kNone;
      for (std::size_t p = 0; p < cands_.size(); ++p) {
        bool keep = true;
        bool fails = false;
        if (g < scored && scored_at[g] == p) {
          keep = score[p] < f_t || p == best_pos;
          ++g;
          fails = !keep;
        }
        if (holds_) {
          std::size_t dropped = 0;
          keep = cands_.stays_after(p, fails, t, t_next, vc_.min_segment_len, dropped);
          fails = dropped != 0;
          std::size_t slot = kept;
          note_held(p, keep, slot);
        }
        if (fails) {
          if (to_aside) aside_.take(cands_, p, score[p]);
          LUNOR_TRY(checked_counter_increment(counters_.candidates_pruned, "candidates_pruned"));
          LUNOR_TRY(checked_counter_increment(run_pruned_, "run_candidates_pruned"));
        }
        cands_.move(p, kept);
        kept += keep ? 1 : 0;
      }
      cands_.truncate(kept);
    }
    if (t < n_) push_candidate(t, f_t, best_changes);
    return f_t;
  }

  const M& model_;
  const typename M::Cache& cache_;
  std::uint64_t n_;
  const ValidatedConstraints& vc_;
  bool prune_;
  double beta_;
  const ExecutionContext& ctx_;
  DetectCounters& counters_;
  // Starts are held by score (see HeldByScore): pruning on, min_segment_len
  // 2, no change-point limit.
  bool holds_by_score_;
  HeldByScore held_;
  // Starts that left at the last target although it held (see
  // failures_lose_next), to be counted as scored at this one.
  std::size_t pending_ = 0;
  // Pruned starts are held aside (see kHoldsAside): the scorer offers a
  // floor, pruning on, min_segment_len 2, no change-point limit.
  bool holds_aside_;
  // Pruned starts are held by mark (see CandidateList::stays_after): pruning
  // on, min_segment_len > 1, and not held by score.
  bool holds_;
  // The list position of the first start held by mark, kNone when none is.
  std::size_t first_held_ = kNone;

  std::unique_ptr<std::uint64_t[]> predecessor_;
  CandidateList cands_;
  // The starts held aside, the target that pruned them, their batch and the
  // floor under their scores.
  HeldAside aside_;
  std::uint64_t aside_held_at_ = 0;
  StartBatch aside_batch_;
  NextScoreFloor next_score_floor_;
  ScoreBatch<M> scorer_;
  ScoreScratch scratch_;
  // Reused from target to target: every field the scorers read is set at
  // each step, and clearing a fresh one (its payload pointers) each time cost
  // a fifth of the per-target work in profiles.
  StartBatch batch_;
  std::uint64_t run_cost_evals_ = 0;
  std::uint64_t run_considered_ = 0;
  std::uint64_t run_pruned_ = 0;
  std::uint64_t headroom_ = 0;
  std::uint64_t soft_limit_ = 0;
  // The work of the last target, for the step clock.
  std::uint64_t step_work_ = 1;
  StepClock clock_;
  Instant started_at_{};

  // The checks the step clock finds due inside a target; the first error
  // ends the target.
  struct WithinTarget final : BatchPause {
    explicit WithinTarget(PenalizedPass& pass) : pass(pass) {}
    bool carry_on(std::uint64_t work) override {
      Result<bool> late = pass.ctx_.check_after_step(pass.clock_, pass.started_at_, work);
      if (!late.ok()) {
        stopped = late.error();
        return false;
      }
      if (*late) pass.counters_.budget_exceeded = true;
      return true;
    }
    PenalizedPass& pass;
    std::optional<LunorError> stopped;
  };
  WithinTarget pause_{*this};
};

// One exact pass of penalized optimal partitioning for one beta.
template <CostModel M>
Result<KernelResult> run_penalized(const M& model, const typename M::Cache& cache, std::uint64_t n,
                                   const ValidatedConstraints& constraints, bool prune, double beta,
                                   std::uint64_t cancel_check_every, const ExecutionContext& ctx, Instant started_at,
                                   DetectCounters& counters, const RoutineNames& names) {
  if (!beta_is_valid(beta)) return invalid_beta(names.penalized, beta);
  PenalizedPass<M> pass(model, cache, n, constraints, prune, beta, ctx, counters);
  return pass.run(cancel_check_every, started_at);
}

// run_penalized bound to one family's names, callable as that family's own
// routine (run_pelt_penalized, run_fpop_penalized).
template <const RoutineNames& names>
struct PenalizedRoutine {
  template <CostModel M>
  Result<KernelResult> operator()(const M& model, const typename M::Cache& cache, std::uint64_t n,
                                  const ValidatedConstraints& constraints, bool prune, double beta,
                                  std::uint64_t cancel_check_every, const ExecutionContext& ctx, Instant started_at,
                                  DetectCounters& counters) const {
    return run_penalized(model, cache, n, constraints, prune, beta, cancel_check_every, ctx, started_at, counters,
                         names);
  }
};

// ---- known-k search ---------------------------------------------------------------------------

inline constexpr double kKnownKStartBeta = 0x1p-52;
// The doubling has no ceiling short of overflow: on data of a large scale a
// single change is worth more than any fixed beta, and stopping at one would
// call a reachable count unreachable. 2^-52 * 2^1075 = 2^1023 is the last
// finite beta, so the 1076th doubling is the one that overflows.
inline constexpr std::uint64_t kKnownKDoublingAllowance = 1076;
inline constexpr std::uint64_t kKnownKBisectionAllowance = 64;

LunorError known_k_exceeds_max(std::uint64_t k, std::uint64_t max_change_points);
LunorError known_k_first_probe_short(std::uint64_t k, double beta, std::uint64_t changes);
LunorError known_k_bracket_overflow(std::uint64_t k);
LunorError known_k_failed_to_bracket(std::uint64_t k, std::uint64_t allowance);
LunorError known_k_bracket_failure(std::uint64_t k, double lo, std::uint64_t lo_changes, double hi,
                                   std::uint64_t hi_changes);

// Searches a beta at which `probe` (one unpruned kernel run at a beta, over
// the given probe constraints) returns exactly k change points.
template <class Probe>
Result<KnownKSearchResult> known_k_search(const ValidatedConstraints& constraints, std::uint64_t k, Probe&& probe) {
  if (constraints.max_change_points && *constraints.max_change_points < k) {
    return known_k_exceeds_max(k, *constraints.max_change_points);
  }
  ValidatedConstraints probe_constraints = constraints;
  probe_constraints.max_change_points.reset();

  std::uint64_t iterations = 0;
  auto run_probe = [&](double beta) -> Result<KernelResult> {
    LUNOR_ASSIGN(KernelResult r, probe(probe_constraints, beta));
    LUNOR_TRY(checked_counter_increment(iterations, "known_k_iterations"));
    return r;
  };
  auto success = [&](KernelResult r, double beta) {
    return KnownKSearchResult{std::move(r), beta, iterations};
  };

  LUNOR_ASSIGN(KernelResult first, run_probe(kKnownKStartBeta));
  if (first.change_count == k) return success(std::move(first), kKnownKStartBeta);
  if (first.change_count < k) return known_k_first_probe_short(k, kKnownKStartBeta, first.change_count);

  double lo = kKnownKStartBeta;
  double hi = kKnownKStartBeta;
  std::uint64_t lo_changes = first.change_count;
  std::uint64_t hi_changes = first.change_count;
  std::uint64_t doublings = 0;
  while (doublings < kKnownKDoublingAllowance && hi_changes > k) {
    const double beta = 2.0 * hi;
    if (!std::isfinite(beta)) return known_k_bracket_overflow(k);
    LUNOR_ASSIGN(KernelResult r, run_probe(beta));
    ++doublings;
    hi = beta;
    hi_changes = r.change_count;
    if (r.change_count == k) return success(std::move(r), beta);
  }
  if (hi_changes > k) return known_k_failed_to_bracket(k, kKnownKDoublingAllowance);

  for (std::uint64_t step = 0; step < kKnownKBisectionAllowance; ++step) {
    const double mid = (hi - lo) * 0.5 + lo;
    if (!(lo < mid && mid < hi)) break;
    LUNOR_ASSIGN(KernelResult r, run_probe(mid));
    if (r.change_count == k) return success(std::move(r), mid);
    if (r.change_count > k) {
      lo = mid;
      lo_changes = r.change_count;
    } else {
      hi = mid;
      hi_changes = r.change_count;
    }
  }
  return known_k_bracket_failure(k, lo, lo_changes, hi, hi_changes);
}

template <CostModel M>
Result<KnownKSearchResult> run_known_k(const M& model, const typename M::Cache& cache, std::uint64_t n,
                                       const ValidatedConstraints& constraints, std::uint64_t k,
                                       std::uint64_t cancel_check_every, const ExecutionContext& ctx,
                                       Instant started_at, DetectCounters& counters, const RoutineNames& names) {
  return known_k_search(constraints, k, [&](const ValidatedConstraints& probe_constraints, double beta) {
    return run_penalized(model, cache, n, probe_constraints, false, beta, cancel_check_every, ctx, started_at,
                         counters, names);
  });
}

// run_known_k bound to one family's names: a beta at which the unpruned pass
// returns exactly k change points.
template <const RoutineNames& names>
struct KnownKRoutine {
  template <CostModel M>
  Result<KnownKSearchResult> operator()(const M& model, const typename M::Cache& cache, std::uint64_t n,
                                        const ValidatedConstraints& constraints, std::uint64_t k,
                                        std::uint64_t cancel_check_every, const ExecutionContext& ctx,
                                        Instant started_at, DetectCounters& counters) const {
    return run_known_k(model, cache, n, constraints, k, cancel_check_every, ctx, started_at, counters, names);
  }
};

// ---- penalty path -----------------------------------------------------------------------------

template <CostModel M>
class PathPass {
 public:
  PathPass(const M& model, const typename M::Cache& cache, std::uint64_t n, const ValidatedConstraints& vc,
           const ExecutionContext& ctx, DetectCounters& counters)
      : model_(model), cache_(cache), n_(n), vc_(vc), ctx_(ctx), counters_(counters) {}

  Result<std::vector<KernelResult>> run(std::span<const double> betas, std::uint64_t cancel_check_every,
                                        Instant started_at) {
    if (cancel_check_every == 0) cancel_check_every = 1;
    const TargetList targets(vc_, n_);
    const std::uint64_t m = targets.size();
    // The tables as long as the series are filled a piece at a time under
    // the run controls, as the steps that follow run.
    const auto after_piece = [&](std::uint64_t items) -> Status {
      LUNOR_ASSIGN(const bool late, ctx_.check_after_step(clock_, started_at, items));
      if (late) counters_.budget_exceeded = true;
      return {};
    };
    const auto fill = [&](auto& list, auto value) {
      list.clear();
      list.reserve(n_ + 1);
      return run_in_pieces(
          n_ + 1, kPassPiece, [&](std::uint64_t, std::uint64_t last) { list.resize(last, value); }, after_piece);
    };
    std::vector<PathState> states(betas.size());
    for (std::size_t p = 0; p < betas.size(); ++p) {
      PathState& s = states[p];
      LUNOR_TRY(fill(s.best_objective, std::numeric_limits<double>::infinity()));
      s.best_objective[0] = -betas[p];
      LUNOR_TRY(fill(s.predecessor, kNone));
      s.predecessor[0] = 0;
      LUNOR_TRY(fill(s.change_counts, kNone));
      s.change_counts[0] = 0;
      s.candidates.assign(1, 0);
      s.pruned_at.assign(1, 0);
    }
    // The per-target cost cache: a slot per start, valid when its stamp is
    // the current target's; nothing depends on any iteration order.
    LUNOR_TRY(fill(cached_cost_, 0.0));
    LUNOR_TRY(fill(cached_at_, std::uint64_t{0}));

    std::uint64_t steps = 0;
    started_at_ = started_at;
    for (std::uint64_t i = 0; i < m; ++i) {
      const std::uint64_t t = targets[i];
      const std::uint64_t t_next = i + 1 < m ? targets[i + 1] : kNone;
      const std::uint64_t stamp = i + 1;
      for (std::size_t p = 0; p < states.size(); ++p) {
        LUNOR_TRY(checked_counter_increment(steps, "runtime_control_iteration"));
        if (steps % cancel_check_every == 0) {
          LUNOR_TRY(ctx_.check_cancelled_every(steps, 1));
          LUNOR_ASSIGN(const bool degraded, ctx_.check_time_budget(started_at));
          if (degraded) counters_.budget_exceeded = true;
        }
        LUNOR_TRY(advance(states[p], p, betas[p], t, t_next, stamp));
        LUNOR_ASSIGN(const bool late, ctx_.check_after_step(clock_, started_at));
        if (late) counters_.budget_exceeded = true;
      }
      if (ctx_.progress != nullptr) ctx_.report_progress(progress_fraction(i + 1, m));
    }

    std::vector<KernelResult> out;
    out.reserve(states.size());
    for (PathState& s : states) {
      LUNOR_ASSIGN(Backtrack back, reconstruct_breakpoints(n_, s.predecessor));
      KernelResult r;
      r.breakpoints = std::move(back.breakpoints);
      r.change_count = back.change_count;
      r.objective = s.best_objective[n_];
      r.run_cost_evals = s.run_candidates_scored;
      r.run_candidates_considered = s.run_candidates_considered;
      r.run_candidates_pruned = s.run_candidates_pruned;
      out.push_back(std::move(r));
      s = PathState{};
    }
    return out;
  }

 private:
  Status advance(PathState& s, std::size_t path_idx, double beta, std::uint64_t t, std::uint64_t t_next,
                 std::uint64_t stamp) {
    const std::size_t len = s.candidates.size();
    if (score_.size() < len) {
      score_.resize(len < 16 ? 16 : len * 2);
      scored_.resize(score_.size());
    }
    double best_u = std::numeric_limits<double>::infinity();
    std::uint64_t best_tau = kNone;
    std::uint64_t best_changes = 0;
    std::size_t best_q = 0;
    for (std::size_t q = 0; q < len; ++q) {
      scored_[q] = 0;
      const std::uint64_t tau = s.candidates[q];
      const double f_tau = s.best_objective[tau];
      if (!(tau < t) || t - tau < vc_.min_segment_len || !std::isfinite(f_tau)) continue;
      const std::uint64_t changes = tau == 0 ? s.change_counts[0] : s.change_counts[tau] + 1;
      if (vc_.max_change_points && changes > *vc_.max_change_points) continue;
      double cost = 0.0;
      if (cached_at_[tau] == stamp) {
        cost = cached_cost_[tau];
      } else {
        LUNOR_ASSIGN(cost, evaluate_segment_cost(model_, cache_, tau, t, ctx_, counters_));
        cached_cost_[tau] = cost;
        cached_at_[tau] = stamp;
        // A target of many starts over long L1 segments is long work.
        const std::uint64_t work = evaluation_work(model_, cache_, t - tau);
        LUNOR_ASSIGN(const bool late, ctx_.check_after_step(clock_, started_at_, work));
        if (late) counters_.budget_exceeded = true;
      }
      LUNOR_TRY(checked_counter_increment(s.run_candidates_scored, "run_candidates_scored"));
      LUNOR_TRY(checked_counter_increment(counters_.candidates_considered, "candidates_considered"));
      LUNOR_TRY(checked_counter_increment(s.run_candidates_considered, "run_candidates_considered"));
      const double sc = f_tau + cost;
      if (!std::isfinite(sc)) return path_non_finite_score(t, tau, path_idx, f_tau, cost, sc);
      const double u = beta + sc;
      if (!std::isfinite(u)) return path_non_finite_objective(t, tau, path_idx, f_tau, cost, beta, u);
      scored_[q] = 1;
      score_[q] = sc;
      if (best_tau == kNone || u < best_u || (u == best_u && tau < best_tau)) {
        best_u = u;
        best_tau = tau;
        best_changes = changes;
        best_q = q;
      }
    }
    if (best_tau == kNone) return path_no_feasible_segmentation(t, path_idx, beta);
    s.best_objective[t] = best_u;
    s.predecessor[t] = best_tau;
    s.change_counts[t] = best_changes;
    // As in the single-penalty pass, the chosen start always stays, and
    // under a minimum segment length above 1 a pruned start is held for the
    // targets closer to t than that length; under a change-point limit a
    // held start that is chosen returns to R (see CandidateList::rejoin).
    if (vc_.max_change_points) s.pruned_at[best_q] = 0;
    const std::uint64_t min_len = vc_.min_segment_len;
    std::size_t kept = 0;
    for (std::size_t q = 0; q < len; ++q) {
      const std::uint64_t at = s.pruned_at[q];
      if (at != 0) {
        if (t_next - at >= min_len) continue;
      } else if (scored_[q] != 0 && !(score_[q] < best_u) && q != best_q) {
        LUNOR_TRY(checked_counter_increment(counters_.candidates_pruned, "candidates_pruned"));
        LUNOR_TRY(checked_counter_increment(s.run_candidates_pruned, "run_candidates_pruned"));
        if (t_next - t >= min_len) continue;
        s.pruned_at[q] = t;
      }
      s.candidates[kept] = s.candidates[q];
      s.pruned_at[kept] = s.pruned_at[q];
      ++kept;
    }
    s.candidates.resize(kept);
    s.pruned_at.resize(kept);
    if (t < n_) {
      s.candidates.push_back(t);
      s.pruned_at.push_back(0);
    }
    return {};
  }

  const M& model_;
  const typename M::Cache& cache_;
  std::uint64_t n_;
  const ValidatedConstraints& vc_;
  const ExecutionContext& ctx_;
  DetectCounters& counters_;
  std::vector<double> cached_cost_;
  std::vector<std::uint64_t> cached_at_;
  std::vector<double> score_;
  std::vector<unsigned char> scored_;
  StepClock clock_;
  Instant started_at_{};
};

template <CostModel M>
Result<std::vector<KernelResult>> run_penalty_path(const M& model, const typename M::Cache& cache, std::uint64_t n,
                                                   const ValidatedConstraints& constraints,
                                                   std::span<const double> betas, std::uint64_t cancel_check_every,
                                                   const ExecutionContext& ctx, Instant started_at,
                                                   DetectCounters& counters, const RoutineNames& names) {
  if (betas.empty()) return path_requires_beta(names.penalty_path);
  for (std::size_t p = 0; p < betas.size(); ++p) {
    if (!beta_is_valid(betas[p])) return path_invalid_beta(names.penalty_path, p, betas[p]);
  }
  PathPass<M> pass(model, cache, n, constraints, ctx, counters);
  return pass.run(betas, cancel_check_every, started_at);
}

// run_penalty_path bound to one family's names: every beta of a path in one
// sweep, sharing segment costs per target.
template <const RoutineNames& names>
struct PenaltyPathRoutine {
  template <CostModel M>
  Result<std::vector<KernelResult>> operator()(const M& model, const typename M::Cache& cache, std::uint64_t n,
                                               const ValidatedConstraints& constraints,
                                               std::span<const double> betas, std::uint64_t cancel_check_every,
                                               const ExecutionContext& ctx, Instant started_at,
                                               DetectCounters& counters) const {
    return run_penalty_path(model, cache, n, constraints, betas, cancel_check_every, ctx, started_at, counters,
                            names);
  }
};

// The shared routines under the names each detector family gives them.
namespace family {
using lunor::checked_counter_increment;
using partition::build_targets;
using partition::evaluate_segment_cost;
using partition::reconstruct_breakpoints;
using partition::resolve_penalty_beta;
}  // namespace family

}  // namespace partition
}  // namespace lunor
