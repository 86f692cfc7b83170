/*
 * Tests the normal-inverse-gamma marginal-likelihood segment cost and its log-gamma helper. A
 * long-double reference recomputes each dimension's negative log marginal likelihood from a
 * two-pass mean and centred sum of squares. cost_of runs the library path of validate, precompute
 * with a full cache and segment_cost on one contiguous view. The tests check the order in which
 * prior and data errors are reported and agreement with the reference across layouts, float widths
 * and reproducibility modes. They also check bit-exact costs where the arithmetic is simple, and
 * how floors, ceilings and NaN sums of squares are handled.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "costs/nig.hpp"
#include "matrix_views.hpp"

using namespace lunor;
using namespace lunor::matrix_views;

namespace {

// Fields are in the order mu0, kappa0, alpha0, beta0, as the validation messages below confirm.
const NIGPrior kPipelinePrior{0.0, 0.01, 1.0, 1.0};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The negative log marginal likelihood from the textbook posterior, with a
// two-pass centred sum of squares and the library's lgamma, in long double.
double naive_nig_cost(const std::vector<double>& rows, std::uint64_t d, std::uint64_t s, std::uint64_t e,
                      const NIGPrior& prior) {
  long double total = 0.0L;
  // Segment [s, e) has m = e - s rows; rows is row-major with d values per row.
  const long double m = static_cast<long double>(e - s);
  for (std::uint64_t j = 0; j < d; ++j) {
    long double mean = 0.0L;
    for (std::uint64_t t = s; t < e; ++t) mean += rows[t * d + j];
    mean /= m;
    long double ss = 0.0L;
    for (std::uint64_t t = s; t < e; ++t) ss += (rows[t * d + j] - mean) * (rows[t * d + j] - mean);
    const long double kn = prior.kappa0 + m;
    const long double an = prior.alpha0 + m / 2;
    // Posterior updates: kappa and alpha grow with m, and beta adds half the centred sum of
    // squares plus a shrinkage term for the distance between the segment mean and mu0.
    const long double bn = prior.beta0 + ss / 2 + prior.kappa0 * m * (mean - prior.mu0) * (mean - prior.mu0) / (2 * kn);
    // Log marginal likelihood of one dimension; dimensions are treated as independent, so their
    // terms add.
    total += std::lgamma(an) - std::lgamma(static_cast<long double>(prior.alpha0)) +
             prior.alpha0 * std::log(static_cast<long double>(prior.beta0)) - an * std::log(bn) +
             (std::log(static_cast<long double>(prior.kappa0)) - std::log(kn)) / 2 -
             m / 2 * std::log(2 * std::numbers::pi_v<long double>);
  }
  // The cost is the negative log marginal likelihood, rounded back to double.
  return static_cast<double>(-total);
}

// Errors from validate or precompute propagate through the Result and never reach segment_cost.
Result<double> cost_of(const NIGPrior& prior, const std::vector<double>& rows, std::uint64_t d, std::uint64_t s,
                       std::uint64_t e, ReproMode mode = ReproMode::Balanced) {
  // The row count is derived from the data length, so rows.size() must be a multiple of d.
  const auto view = make_view(rows, rows.size() / d, d);
  const CostNIGMarginal model(prior, mode);
  LUNOR_TRY(model.validate(*view));
  LUNOR_ASSIGN(const auto cache, model.precompute(*view, CachePolicyFull{}));
  return model.segment_cost(cache, s, e);
}

}  // namespace

TEST(LnGamma, KnownValues) {
  struct Case {
    const char* name;
    double x;
    double want;
    double tolerance;
  };
  // ln_gamma is compared with known values and with std::lgamma: 1 and 2 give 0, one half gives ln
  // sqrt(pi), and 6 gives ln 5! = ln 120. The tiny cases have zero tolerance, so the result there
  // must be exactly -ln x, down to the smallest subnormal. Other tolerances widen with the size of
  // the result.
  const std::vector<Case> cases = {
      {"one", 1.0, 0.0, 1e-15},
      {"two", 2.0, 0.0, 1e-15},
      {"one half", 0.5, std::log(std::sqrt(std::numbers::pi)), 1e-15},
      // Below 1e-8 the result is -ln x exactly.
      {"tiny", 1e-9, -std::log(1e-9), 0.0},
      {"smallest subnormal", 5e-324, -std::log(5e-324), 0.0},
      // Reflection below 0.5.
      {"reflection", 0.3, std::lgamma(0.3), 1e-14},
      {"reflection near zero", 1e-7, std::lgamma(1e-7), 1e-14},
      {"Lanczos", 10.5, std::lgamma(10.5), 1e-13},
      {"large", 1e6, std::lgamma(1e6), 1e-9},
      {"five factorial", 6.0, std::log(120.0), 1e-13},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(ln_gamma(c.x), c.want, c.tolerance) << c.name;
  }
}

TEST(CostNIGMarginal, PriorChecksComeFirst) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  struct Case {
    NIGPrior prior;
    const char* error;  // nullptr: accepted
  };
  // Some bad priors also break a later rule, which shows the check order mu0, kappa0, alpha0,
  // beta0. {0, 0, -1, 1} reports kappa0 rather than alpha0, and {0, 1, -1, 0} reports alpha0
  // rather than beta0. Negative zero fails the > 0 rule and prints as -0, while the smallest
  // subnormal is accepted for every positive field.
  const std::vector<Case> cases = {
      {{0.0, 0.01, 1.0, 1.0}, nullptr},
      {{-3.5, tiny, tiny, tiny}, nullptr},
      {{kNaN, 0.0, 1.0, 1.0}, "NIG prior mu0 must be finite; got NaN"},
      {{-kInf, 1.0, 1.0, 1.0}, "NIG prior mu0 must be finite; got -inf"},
      {{0.0, 0.0, -1.0, 1.0}, "NIG prior kappa0 must be finite and > 0; got 0"},
      {{0.0, -0.0, 1.0, 1.0}, "NIG prior kappa0 must be finite and > 0; got -0"},
      {{0.0, kInf, 1.0, 1.0}, "NIG prior kappa0 must be finite and > 0; got inf"},
      {{0.0, 1.0, -1.0, 0.0}, "NIG prior alpha0 must be finite and > 0; got -1"},
      {{0.0, 1.0, kNaN, 1.0}, "NIG prior alpha0 must be finite and > 0; got NaN"},
      {{0.0, 1.0, 2.0, -0.25}, "NIG prior beta0 must be finite and > 0; got -0.25"},
      {{0.0, 1.0, 2.0, kInf}, "NIG prior beta0 must be finite and > 0; got inf"},
  };
  // A view with missing cells: the prior is judged before them.
  const std::vector<double> xs = {1.0, kNaN, 3.0};
  // One NaN under the Impute policy leaves a missing cell that this model refuses.
  const auto view = make_raw_view(xs, 3, 1, CContiguous{}, std::nullopt, MissingPolicy::Impute);
  for (const auto& c : cases) {
    // The prior's own validate must report the same prior error as the model's.
    const Status direct = c.prior.validate();
    const Status st = CostNIGMarginal(c.prior).validate(*view);
    // Every case fails: a bad prior with its own message, a good one on the missing value.
    ASSERT_FALSE(st.ok());
    if (c.error) {
      EXPECT_EQ(direct.error(), LunorError::invalid_input(c.error));
      EXPECT_EQ(st.error(), LunorError::invalid_input(c.error));
    } else {
      EXPECT_TRUE(direct.ok());
      EXPECT_EQ(st.error(), LunorError::invalid_input(
                                "CostNIGMarginal does not support missing values: effective_missing_count=1"));
    }
  }
}

TEST(CostNIGMarginal, MatchesNaiveComputationOnRandomSegments) {
  constexpr std::uint64_t n = 30;
  // The second prior moves every field away from the pipeline prior, so no term reduces to zero or
  // one.
  const std::vector<NIGPrior> priors = {kPipelinePrior, {1.5, 2.0, 0.7, 3.0}};
  for (const std::uint64_t d : {1u, 2u}) {
    const auto rows = random_rows(n, d, 31 + d);
    for (const auto& prior : priors) {
      for (const bool f32 : {false, true}) {
        // The reference must see the same doubles the F32 view reads, because their prefix lists
        // are compared exactly below.
        const auto values = f32 ? widened(rows) : rows;
        for (const ReproMode mode : {ReproMode::Strict, ReproMode::Balanced}) {
          const CostNIGMarginal model(prior, mode);
          const auto reference_view = make_view(values, n, d);
          // The reference cache comes from a plain C-order view of the same values, and every
          // storage is compared with it exactly.
          auto reference = model.precompute(*reference_view, CachePolicyFull{});
          ASSERT_TRUE(reference.ok());
          for (const Storage storage : {Storage::C, Storage::F, Storage::Strided}) {
            SCOPED_TRACE("d=" + std::to_string(d) + " mu0=" + std::to_string(prior.mu0) +
                         (f32 ? " F32 " : " F64 ") + storage_name(storage) +
                         (mode == ReproMode::Strict ? " Strict" : " Balanced"));
            const auto view = make_view(rows, n, d, storage, f32);
            ASSERT_TRUE(model.validate(*view).ok());
            auto cache = model.precompute(*view, CachePolicyFull{});
            ASSERT_TRUE(cache.ok()) << cache.error().message();
            EXPECT_EQ(cache->prior, prior);
            // Prefix lists must match bit for bit whatever the layout or float width.
            EXPECT_EQ(cache->sum_prefix, reference->sum_prefix);
            EXPECT_EQ(cache->sq_prefix, reference->sq_prefix);
            // With no missing cells, each dimension's count prefix is simply 0, 1, ..., n.
            std::vector<std::uint64_t> counts;
            for (std::uint64_t j = 0; j < d; ++j)
              for (std::uint64_t t = 0; t <= n; ++t) counts.push_back(t);
            EXPECT_EQ(cache->count_prefix, counts);
            for (std::uint64_t s = 0; s < n; ++s) {
              for (std::uint64_t e = s + 1; e <= n; ++e) {
                const double want = naive_nig_cost(values, d, s, e, prior);
                // Every segment of every length, single rows included, is checked against the
                // long-double reference with a relative tolerance.
                ASSERT_NEAR(model.segment_cost(*cache, s, e), want, 1e-11 * (1.0 + std::fabs(want)))
                    << "[" << s << ", " << e << ")";
              }
            }
          }
        }
      }
    }
  }
}

TEST(CostNIGMarginal, ZeroSegmentsUnderThePipelinePrior) {
  // SS = 0, delta = 0, beta_n = 1: per dimension
  // -(ln_gamma(1 + m/2) - ln_gamma(1) + (ln 0.01 - ln(0.01 + m))/2 - (m/2) ln 2pi).
  const std::vector<double> zeros(16, 0.0);
  // Zero data with mu0 = 0 removes the data terms, leaving the formula in the comment above.
  for (const std::uint64_t m : {1u, 2u, 5u, 8u}) {
    const double md = static_cast<double>(m);
    // The expression repeats the library's order of operations, including terms that are zero
    // here, because the comparisons below are exact.
    double ell = ((ln_gamma(1.0 + md * 0.5) - ln_gamma(1.0)) + 1.0 * std::log(1.0)) - (1.0 + md * 0.5) * std::log(1.0);
    ell = (std::log(0.01) - std::log(0.01 + md)) * 0.5 + ell;
    ell = (md * 0.5) * -1.8378770664093453 + ell;
    ell = 0.0 + ell;
    const double want_one = -ell;
    // Two identical dimensions add their terms before the sign flip.
    const double want_two = -(ell + ell);
    EXPECT_EQ(*cost_of(kPipelinePrior, zeros, 1, 0, m), want_one) << m;
    EXPECT_EQ(*cost_of(kPipelinePrior, zeros, 2, 0, m), want_two) << m;
  }
  // Long constant segments are cheap per row but not free.
  const std::vector<double> level(400, 3.0);
  // Constant 3.0, away from mu0 = 0: the cost per row at length 400 must fall below the cost per
  // row at length 10.
  const double c10 = *cost_of(kPipelinePrior, level, 1, 0, 10);
  const double c400 = *cost_of(kPipelinePrior, level, 1, 0, 400);
  EXPECT_TRUE(std::isfinite(c10) && std::isfinite(c400));
  EXPECT_LT(c400 / 400, c10 / 10);
}

TEST(CostNIGMarginal, OneValueSegments) {
  // SS = 0 (or rounds below 0 and becomes 0), delta = x - mu0,
  // beta_n = beta0 + kappa0 delta^2 / (2 (kappa0 + 1)), alpha_n = alpha0 + 1/2.
  const NIGPrior prior{0.5, 2.0, 1.5, 0.75};
  // x = 0.5 equals mu0, giving delta = 0; 1e6 makes the shrinkage term dominate beta_n.
  for (const double x : {0.5, -3.0, 1e6, 0.1}) {
    const double got = *cost_of(prior, {x}, 1, 0, 1);
    const double delta = x - 0.5;
    // With kappa0 = 2, kappa_n is 3, so kappa0 delta^2 / (2 kappa_n) is 2 delta^2 / 6.
    const double bn = 0.75 + 2.0 * delta * delta / 6.0;
    // alpha_n is 2. The terms are lgamma(2) - lgamma(1.5), 1.5 ln 0.75, -2 ln beta_n, half of ln 2
    // - ln 3 for kappa, and half of ln 2pi for one row.
    const double want = -(std::lgamma(2.0) - std::lgamma(1.5) + 1.5 * std::log(0.75) - 2.0 * std::log(bn) +
                          0.5 * (std::log(2.0) - std::log(3.0)) - 0.5 * std::log(2 * std::numbers::pi));
    EXPECT_NEAR(got, want, 1e-12 * (1 + std::fabs(want))) << x;
  }
}

TEST(CostNIGMarginal, FloorsAndCeilingsKeepTinyAndHugeScalesFinite) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  // beta0 below the smallest normal: beta_n is floored at 2^-1022.
  {
    // Two zero rows with mu0 = 0 leave beta_n equal to the subnormal beta0 before flooring.
    const NIGPrior prior{0.0, 1.0, 1.0, tiny};
    const double got = *cost_of(prior, {0.0, 0.0}, 1, 0, 2);
    const double floor = 2.2250738585072014e-308;
    // alpha0 ln beta0 still uses the unfloored subnormal; only beta_n, weighted by alpha_n = 2,
    // takes the floor.
    double ell = ((ln_gamma(2.0) - ln_gamma(1.0)) + 1.0 * std::log(tiny)) - 2.0 * std::log(floor);
    ell = (std::log(1.0) - std::log(3.0)) * 0.5 + ell;
    ell = 1.0 * -1.8378770664093453 + ell;
    // Exact comparison, since the expression follows the library's operation order.
    EXPECT_EQ(got, -(0.0 + ell));
  }
  // +2e154 and -2e154: the squares overflow but the sum cancels, so the
  // centred sum of squares is +inf and is held at the largest double.
  {
    const double got = *cost_of(kPipelinePrior, {2e154, -2e154}, 1, 0, 2);
    EXPECT_TRUE(std::isfinite(got)) << got;
    // The centred sum of squares is held at the largest double and the mean 0 equals mu0, so
    // beta_n is beta0 + max/2.
    const double bn = std::numeric_limits<double>::max() * 0.5 + 1.0;
    // alpha0 = beta0 = 1 removes the prior gamma and beta terms. The cost is near 1400, so the
    // 1e-12 relative tolerance is scaled by 1500.
    EXPECT_NEAR(got, -(std::lgamma(2.0) - 2.0 * std::log(bn) + 0.5 * (std::log(0.01) - std::log(2.01)) -
                       std::log(2 * std::numbers::pi)),
                1e-12 * 1500);
  }
}

TEST(CostNIGMarginal, NaNSumOfSquaresIsReportedNotFloored) {
  // 1e155 and 2e155: the squares and the squared sum both overflow, so the
  // centred sum of squares is inf - inf. Flooring it would make the segment
  // look like a constant one; the cost must come out NaN instead.
  const std::vector<double> rows = {1.0, 2.0, 1e155, 2e155};
  for (const ReproMode mode : {ReproMode::Strict, ReproMode::Balanced}) {
    // The first two rows are ordinary, so their segment stays finite.
    EXPECT_TRUE(std::isfinite(*cost_of(kPipelinePrior, rows, 1, 0, 2, mode)));
    // Both overflowing rows: NaN in either reproducibility mode.
    EXPECT_TRUE(std::isnan(*cost_of(kPipelinePrior, rows, 1, 2, 4, mode)));
    // One overflowing row next to a finite one is enough to make the segment NaN.
    EXPECT_TRUE(std::isnan(*cost_of(kPipelinePrior, rows, 1, 1, 3, mode)));
  }
}
