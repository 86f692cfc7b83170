// A small series, the detector, cost model, stopping rule, constraints and
// view layout all decoded from the fuzzer's bytes, then one offline run. No
// input may crash, breach an internal invariant or hang; every result a run
// returns must be a valid segmentation that survives its stored form.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "check.hpp"
#include "core/constraints.hpp"
#include "core/execution_context.hpp"
#include "core/results.hpp"
#include "core/schema_migration.hpp"
#include "core/stopping.hpp"
#include "core/time_series.hpp"
#include "offline/binseg.hpp"
#include "offline/dynp.hpp"
#include "offline/fpop.hpp"
#include "offline/pelt.hpp"

using namespace lunor;

namespace {

// Sizes stay small so that every run, a known-count search of up to a
// hundred and more passes included, ends well within the fuzzer's time limit
// under the sanitizers. The models that rescan a segment's cells for each
// cost get fewer rows.
constexpr std::uint64_t kMaxRows = 96;
// Applies to the models max_rows picks out (L1 median and AR), so a scanning run covers at most 24
// rows against 96 for the rest.
constexpr std::uint64_t kMaxRowsScanningModels = 24;
// With at most 96 rows this caps a series at 288 cells before the occasional oversize draw adds up
// to 4 more.
constexpr std::uint64_t kMaxDims = 3;

// kCount is only a bound for pick and never a drawn choice; detect sends it down the FPOP path
// only so that the switch covers every enumerator.
enum class Detector : std::uint8_t { Pelt, Fpop, BinSeg, Dynp, kCount };
enum class Cost : std::uint8_t { L2, L1, Normal, NormalFullCov, Cosine, Rank, Nig, Ar, kCount };

template <class E>
E pick(FuzzedDataProvider& in) {
  // Draws from 0 to kCount-1 inclusive, e.g. 0 to 7 for Cost with its eight real members.
  return static_cast<E>(in.ConsumeIntegralInRange<int>(0, static_cast<int>(E::kCount) - 1));
}

// Mostly values near the interesting range of a parameter, sometimes any
// value at all.
std::uint64_t count(FuzzedDataProvider& in, std::uint64_t typical) {
  // One draw in sixteen takes the whole 64-bit range, which reaches sizes that overflow when added
  // or multiplied; otherwise the value lies in [0, typical], both ends included.
  if (in.ConsumeIntegralInRange<int>(0, 15) == 0) return in.ConsumeIntegral<std::uint64_t>();
  return in.ConsumeIntegralInRange<std::uint64_t>(0, typical);
}

std::optional<std::uint64_t> maybe_count(FuzzedDataProvider& in, std::uint64_t typical) {
  // A false draw leaves the constraint unset rather than zero, so both the absent and the zero
  // case are reached.
  if (!in.ConsumeBool()) return std::nullopt;
  return count(in, typical);
}

double real(FuzzedDataProvider& in) {
  constexpr double kSpecial[] = {0.0,
                                 -0.0,
                                 1.0,
                                 -1.0,
                                 1e-300,
                                 1e300,
                                 std::numeric_limits<double>::max(),
                                 std::numeric_limits<double>::denorm_min(),
                                 std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN()};
  // Cases 0 and 1 each come one time in four; the default takes the other half and yields quarter
  // steps from -32 to 31.75, which are exact in both float and double.
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return kSpecial[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kSpecial) - 1)];
    case 1:
      return in.ConsumeFloatingPoint<double>();
    default:
      return static_cast<double>(in.ConsumeIntegral<std::int8_t>()) / 4.0;
  }
}

Penalty penalty(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      return PenaltyBIC{};
    case 1:
      return PenaltyAIC{};
    default:
      // A manual penalty can therefore be negative, zero, NaN or infinite.
      return PenaltyManual{real(in)};
  }
}

Stopping stopping(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      // Usually 0 to 8 change points, but count may ask for far more than the series has rows.
      return StoppingKnownK{count(in, 8)};
    case 1:
      return StoppingPenalized{penalty(in)};
    default: {
      StoppingPenaltyPath path;
      // A length of 0 builds an empty penalty path, which the detectors must either refuse or
      // handle.
      const int length = in.ConsumeIntegralInRange<int>(0, 4);
      for (int i = 0; i < length; ++i) path.penalties.push_back(penalty(in));
      return path;
    }
  }
}

CachePolicy cache_policy(FuzzedDataProvider& in) {
  // Four of the six cases fall to the default, so a full cache is chosen two times in three.
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
      return CachePolicyBudgeted{count(in, 1u << 16)};
    case 1:
      return CachePolicyApproximate{count(in, 1u << 16), real(in)};
    default:
      return CachePolicyFull{};
  }
}

Constraints constraints(FuzzedDataProvider& in, std::uint64_t n) {
  Constraints c;
  c.max_change_points = maybe_count(in, 8);
  c.max_depth = maybe_count(in, 8);
  c.max_cost_evals = maybe_count(in, 4096);
  c.memory_budget_bytes = maybe_count(in, 1u << 16);
  c.max_cache_bytes = maybe_count(in, 1u << 16);
  c.cache_policy = cache_policy(in);
  // At most one degradation step is added.
  if (in.ConsumeBool()) c.degradation_plan.emplace_back(DegradationIncreaseJump{count(in, 4), count(in, 8)});
  if (in.ConsumeBool()) {
    std::vector<std::uint64_t> splits;
    const int length = in.ConsumeIntegralInRange<int>(0, 8);
    // Splits drawn up to n+1 include positions past the last row and duplicates, besides the rare
    // huge value from count.
    for (int i = 0; i < length; ++i) splits.push_back(count(in, n + 1));
    c.candidate_splits = std::move(splits);
  }
  // Zero is a possible draw for both the minimum segment length and the jump.
  c.min_segment_len = count(in, 6);
  c.jump = count(in, 4);
  c.allow_algorithm_fallback = in.ConsumeBool();
  return c;
}

// The series and everything its view borrows.
struct Series {
  // Only one of f64 and f32 is filled, chosen by use_f32; the view made by view() borrows these
  // vectors, so the Series must outlive any view made from it, as it does in
  // LLVMFuzzerTestOneInput.
  std::vector<double> f64;
  std::vector<float> f32;
  std::vector<std::uint8_t> mask;
  std::vector<std::int64_t> stamps;
  std::uint64_t n = 0;
  std::uint64_t d = 0;
  MemoryLayout layout = CContiguous{};
  bool use_f32 = false;
  bool with_mask = false;
  TimeIndex time = TimeIndexNone{};
  MissingPolicy policy = MissingPolicy::Error;

  Result<TimeSeriesView> view() const {
    const SeriesValues values = use_f32 ? SeriesValues::f32(f32) : SeriesValues::f64(f64);
    std::optional<std::span<const std::uint8_t>> m;
    if (with_mask) m = std::span<const std::uint8_t>(mask);
    return TimeSeriesView::create(values, n, d, layout, m, time, policy);
  }
};

Series series(FuzzedDataProvider& in, std::uint64_t max_rows) {
  Series s;
  // Zero rows or zero dimensions are both possible, giving an empty series.
  s.n = in.ConsumeIntegralInRange<std::uint64_t>(0, max_rows);
  s.d = in.ConsumeIntegralInRange<std::uint64_t>(0, kMaxDims);
  // Storage usually holds exactly n*d cells; sometimes a few more or fewer.
  std::uint64_t cells = s.n * s.d;
  // One time in eight the cell count is redrawn, e.g. n=10 and d=2 give 20 cells, redrawn anywhere
  // in [0, 24], so the storage may not match the shape.
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) cells = in.ConsumeIntegralInRange<std::uint64_t>(0, cells + 4);
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
      s.layout = FContiguous{};
      break;
    case 1: {
      const bool wild = in.ConsumeBool();
      // Wild strides span the whole 64-bit range, zero and negative included; tame ones stay in
      // [-4, 4].
      const std::int64_t row = wild ? in.ConsumeIntegral<std::int64_t>() : in.ConsumeIntegralInRange<std::int64_t>(-4, 4);
      const std::int64_t col = wild ? in.ConsumeIntegral<std::int64_t>() : in.ConsumeIntegralInRange<std::int64_t>(-4, 4);
      s.layout = Strided{row, col};
      break;
    }
    default:
      s.layout = CContiguous{};
  }
  s.use_f32 = in.ConsumeIntegralInRange<int>(0, 3) == 0;
  // One way of drawing values for the whole series: small steps that make
  // plateaus and ties, or anything including non-finite values.
  const bool wild_values = in.ConsumeIntegralInRange<int>(0, 3) == 0;
  for (std::uint64_t i = 0; i < cells; ++i) {
    // Tame values are the 17 halves from -4.0 to 4.0, so equal neighbours and ties are frequent.
    const double v = wild_values ? real(in) : static_cast<double>(in.ConsumeIntegralInRange<int>(-8, 8)) / 2.0;
    if (s.use_f32) {
      s.f32.push_back(static_cast<float>(v));
    } else {
      s.f64.push_back(v);
    }
  }
  s.policy = static_cast<MissingPolicy>(in.ConsumeIntegralInRange<int>(0, 3));
  s.with_mask = in.ConsumeIntegralInRange<int>(0, 3) == 0;
  if (s.with_mask) {
    std::uint64_t mask_len = s.n * s.d;
    // The mask can be shorter or up to two cells longer than n*d, and its cells take 0, 1 or 2,
    // not only the two flag values.
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) mask_len = in.ConsumeIntegralInRange<std::uint64_t>(0, mask_len + 2);
    for (std::uint64_t i = 0; i < mask_len; ++i) s.mask.push_back(in.ConsumeIntegralInRange<std::uint8_t>(0, 2));
  }
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      // Any start and step, so the implied stamps can run backwards or overflow.
      s.time = TimeIndexUniform{in.ConsumeIntegral<std::int64_t>(), in.ConsumeIntegral<std::int64_t>()};
      break;
    case 1: {
      std::uint64_t len = s.n;
      if (in.ConsumeIntegralInRange<int>(0, 7) == 0) len = in.ConsumeIntegralInRange<std::uint64_t>(0, len + 2);
      // Starting inside the 32-bit range and adding at most 1000 per row keeps even 98 stamps far
      // from 64-bit overflow, while the step of -1 or 0 gives falling and repeated stamps.
      std::int64_t t = in.ConsumeIntegral<std::int32_t>();
      for (std::uint64_t i = 0; i < len; ++i) {
        t += in.ConsumeIntegralInRange<std::int64_t>(-1, 1000);
        s.stamps.push_back(t);
      }
      s.time = TimeIndexExplicit{s.stamps};
      break;
    }
    default:
      break;
  }
  return s;
}

// The knobs of the detector configurations.
struct Run {
  // Dynp and FPOP are built without params_per_segment, and Dynp also ignores the penalty-free
  // knobs it has no field for.
  Detector detector;
  Stopping stopping;
  std::uint64_t params_per_segment;
  std::uint64_t cancel_check_every;
};

template <class M>
Result<OfflineChangePointResult> detect(const Run& run, const M& model, const TimeSeriesView& view,
                                        const ExecutionContext& ctx) {
  // FPOP and the sentinel leave the switch and are handled below it.
  switch (run.detector) {
    case Detector::Pelt:
      return Pelt<M>{PeltConfig{run.stopping, run.params_per_segment, run.cancel_check_every}, model}.detect(view, ctx);
    case Detector::BinSeg:
      return BinSeg<M>{BinSegConfig{run.stopping, run.params_per_segment, run.cancel_check_every}, model}.detect(
          view, ctx);
    case Detector::Dynp:
      return Dynp<M>{DynpConfig{run.stopping, run.cancel_check_every}, model}.detect(view, ctx);
    case Detector::Fpop:
    case Detector::kCount:
      break;
  }
  // FPOP exists for the L2 cost only.
  LUNOR_ASSIGN(const Fpop fpop, Fpop::create(FpopConfig{run.stopping, run.params_per_segment, run.cancel_check_every},
                                             ctx.repro_mode));
  return fpop.detect(view, ctx);
}

using Model = std::variant<CostL2Mean, CostL1Median, CostNormalMeanVar, CostNormalFullCov, CostCosine, CostRank,
                           CostNIGMarginal, CostAR>;

Model model(FuzzedDataProvider& in, ReproMode repro) {
  switch (pick<Cost>(in)) {
    case Cost::L1:
      return CostL1Median(repro);
    case Cost::Normal:
      return CostNormalMeanVar(repro);
    case Cost::NormalFullCov:
      return CostNormalFullCov(repro);
    case Cost::Cosine:
      return CostCosine(repro);
    case Cost::Rank:
      return CostRank(repro);
    case Cost::Nig: {
      // A braced list evaluates its initialisers left to right, so the four prior fields consume
      // the bytes in a fixed order; any of them can be NaN, infinite or negative.
      const NIGPrior prior{real(in), real(in), real(in), real(in)};
      return CostNIGMarginal(prior, repro);
    }
    case Cost::Ar:
      // The AR order may be zero or any 64-bit value.
      return CostAR(count(in, 4), repro);
    case Cost::L2:
    case Cost::kCount:
      break;
  }
  // The L2 case and the sentinel both give the L2 mean cost.
  return CostL2Mean(repro);
}

std::uint64_t max_rows(const Model& m) {
  // Decided from the model alone, which is why the model is drawn before the series.
  const bool scans = std::holds_alternative<CostL1Median>(m) || std::holds_alternative<CostAR>(m);
  return scans ? kMaxRowsScanningModels : kMaxRows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // Braced initialisation fixes the order in which these four fields consume bytes, which keeps a
  // saved input reproducing the same run.
  Run run{pick<Detector>(in), stopping(in), count(in, 3), count(in, 3)};
  const auto repro = static_cast<ReproMode>(in.ConsumeIntegralInRange<int>(0, 2));
  const Model m = model(in, repro);
  const auto budget = in.ConsumeBool() ? BudgetMode::SoftDegrade : BudgetMode::HardFail;
  const Series s = series(in, max_rows(m));
  // Drawn after the series because candidate splits are sized from its row count.
  const Constraints c = constraints(in, s.n);

  const Result<TimeSeriesView> view = s.view();
  // A refused view or a failed detection ends the run quietly; only a crash, a hang or a failed
  // requirement counts as a finding.
  if (!view.ok()) return 0;
  const ExecutionContext ctx(c, repro, budget);
  const Result<OfflineChangePointResult> result =
      std::visit([&](const auto& cost) { return detect(run, cost, *view, ctx); }, m);
  if (!result.ok()) return 0;

  // Checked against the row count of the view the run actually saw.
  fuzz::require(validate_breakpoints(view->n(), result->breakpoints).ok(), "a result with invalid breakpoints");
  if (run.detector == Detector::Fpop) {
    // FPOP is PELT on the L2 cost under another name: the same cuts.
    const Run pelt{Detector::Pelt, run.stopping, run.params_per_segment, run.cancel_check_every};
    // The twin uses the same context, so constraints, budget mode and repro mode match those of
    // the FPOP run.
    const Result<OfflineChangePointResult> twin = detect(pelt, CostL2Mean(repro), *view, ctx);
    fuzz::require(twin.ok(), "PELT on L2 fails where FPOP succeeds");
    fuzz::require(twin->breakpoints == result->breakpoints, "FPOP and PELT on L2 cut differently");
  }
  // The result is checked against the row count it records itself, which catches diagnostics that
  // disagree with its breakpoints.
  fuzz::require(result->validate(result->diagnostics.n).ok(), "a result that fails its own check");
  // The round trip through JSON text must give back a result equal to the one the detector
  // returned.
  const Result<OfflineResultParts> stored = offline_result_from_json(offline_result_to_json(*result));
  fuzz::require(stored.ok(), "a detector's result does not read back from its text");
  fuzz::require(stored->result == *result, "a detector's result changes through its text");
  return 0;
}
