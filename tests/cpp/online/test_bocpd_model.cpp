/*
 * Checks the BOCPD observation models and hazards beneath the detector: hazard bounds, prior
 * validation, how a raw double becomes a count or binary outcome, predictive log densities against
 * closed forms, statistic updates that saturate or refuse to overflow, the PredictiveKernel
 * matching the model bit for bit, ln_gamma, and the JSON form of ObservationStats. Reference
 * values come from helpers working from raw data, so the model's running-sum path is compared with
 * the textbook posterior. The unit priors kGauss, kPois and kBern serve most cases.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "online/bocpd_model.hpp"

namespace lunor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Largest u64: where counts saturate and where Poisson sums stop fitting.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Fields in order mu0, kappa0, alpha0, beta0, as the validation messages below confirm; Poisson
// and Bernoulli priors take alpha then beta.
const ObservationModel kGauss{GaussianModel{0.0, 1.0, 1.0, 1.0}};
const ObservationModel kPois{PoissonModel{1.0, 1.0}};
const ObservationModel kBern{BernoulliModel{1.0, 1.0}};

// Compares the kind and the exact message text.
void expect_error(const LunorError& e, ErrorKind kind, const std::string& msg) {
  EXPECT_EQ(e.kind(), kind);
  EXPECT_EQ(e.message(), msg);
}

// Student-t predictive of the normal-inverse-gamma posterior, written from the
// textbook form with the library's lgamma, in long double.
double student_t_reference(const GaussianModel& p, const std::vector<double>& xs, double x) {
  // Mean and centred sum of squares come from the raw values rather than running sums, so no
  // cancellation in sum_sq - sum^2/n enters the reference.
  const long double n = static_cast<long double>(xs.size());
  long double mean = 0.0L;
  for (double v : xs) mean += v;
  // An empty run takes mean 0, avoiding 0/0; with n = 0 every term using the mean is multiplied by
  // 0 anyway.
  mean = xs.empty() ? 0.0L : mean / n;
  long double ss = 0.0L;
  for (double v : xs) ss += (v - mean) * (v - mean);
  const long double kn = p.kappa0 + n;
  const long double an = p.alpha0 + n / 2;
  const long double bn = p.beta0 + ss / 2 + p.kappa0 * n * (mean - p.mu0) * (mean - p.mu0) / (2 * kn);
  const long double mun = (p.kappa0 * p.mu0 + n * mean) / kn;
  const long double nu = 2 * an;
  // Unit prior, no data: kn = 1, an = 1, bn = 1, nu = 2, scale2 = 2, and at x = 0 the result is
  // lgamma(1.5) - lgamma(1) - 0.5 log(4 pi) = -log 4, the anchor checked below.
  const long double scale2 = bn * (kn + 1) / (an * kn);
  const long double z = (x - mun) * (x - mun) / (nu * scale2);
  return static_cast<double>(std::lgamma((nu + 1) / 2) - std::lgamma(nu / 2) -
                             0.5L * std::log(nu * std::numbers::pi_v<long double> * scale2) -
                             (nu + 1) / 2 * std::log1p(z));
}

GaussianStats gaussian_stats_of(const std::vector<double>& xs) {
  // Accumulates count, sum and sum of squares the way update_stats does, as
  // StatisticsUpdateAndSaturate shows.
  GaussianStats s;
  for (double v : xs) {
    ++s.n;
    s.sum += v;
    s.sum_sq += v * v;
  }
  return s;
}

}  // namespace

// A constant hazard must lie strictly inside (0, 1) and is returned exactly, even at 1e-300. A
// geometric hazard needs a finite mean run length above 1 and gives 1/mean per step, so 1.5 gives
// 2/3; the default HazardSpec gives 0.005.
TEST(BocpdHazard, ConstantAndGeometricBounds) {
  struct Case {
    double value;
    bool ok;
  };
  for (const Case c : {Case{0.0, false}, Case{1.0, false}, Case{kNaN, false}, Case{1.5, false},
                       Case{-0.1, false}, Case{kInf, false}, Case{0.5, true}, Case{1e-300, true}}) {
    SCOPED_TRACE(c.value);
    const auto h = ConstantHazard::create(c.value);
    ASSERT_EQ(h.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(HazardSpec{*h}.per_step(), c.value);
    }
  }
  expect_error(ConstantHazard::create(0.0).error(), ErrorKind::InvalidInput,
               "constant hazard p_change must be finite and in (0,1); got 0");
  expect_error(ConstantHazard::create(kNaN).error(), ErrorKind::InvalidInput,
               "constant hazard p_change must be finite and in (0,1); got NaN");

  for (const Case c : {Case{1.0, false}, Case{kInf, false}, Case{kNaN, false}, Case{0.5, false},
                       Case{1.5, true}, Case{1e300, true}}) {
    SCOPED_TRACE(c.value);
    ASSERT_EQ(GeometricHazard::create(c.value).ok(), c.ok);
  }
  expect_error(GeometricHazard::create(kInf).error(), ErrorKind::InvalidInput,
               "geometric hazard mean_run_length must be finite and > 1; got inf");
  const auto g = GeometricHazard::create(1.5);
  EXPECT_EQ(HazardSpec{*g}.per_step(), 1.0 / 1.5);
  EXPECT_EQ(HazardSpec{}.per_step(), 0.005);
}

// The message names the first bad parameter in the order mu0, kappa0, alpha0, beta0: {0, 1, NaN,
// 0} breaks alpha0 and beta0 but reports alpha0. Any positive value passes, down to the smallest
// denormal, while -0.0 fails > 0.
TEST(BocpdModel, PriorValidationReportsFirstBadParameter) {
  struct Case {
    ObservationModel model;
    const char* msg;  // nullptr: valid
  };
  const double tiny = std::numeric_limits<double>::denorm_min();
  const std::vector<Case> cases = {
      {ObservationModel{GaussianModel{0.0, 1.0, 1.0, 1.0}}, nullptr},
      {ObservationModel{GaussianModel{-5.0, tiny, tiny, tiny}}, nullptr},
      {ObservationModel{GaussianModel{kInf, 0.0, 1.0, 1.0}}, "gaussian prior mu0 must be finite"},
      {ObservationModel{GaussianModel{0.0, 0.0, -1.0, 1.0}}, "gaussian prior kappa0 must be finite and > 0"},
      {ObservationModel{GaussianModel{0.0, kInf, 1.0, 1.0}}, "gaussian prior kappa0 must be finite and > 0"},
      {ObservationModel{GaussianModel{0.0, 1.0, kNaN, 0.0}}, "gaussian prior alpha0 must be finite and > 0"},
      {ObservationModel{GaussianModel{0.0, 1.0, 1.0, -0.0}}, "gaussian prior beta0 must be finite and > 0"},
      {ObservationModel{PoissonModel{0.0, 0.0}}, "poisson prior alpha must be finite and > 0"},
      {ObservationModel{PoissonModel{1.0, kInf}}, "poisson prior beta must be finite and > 0"},
      {ObservationModel{BernoulliModel{kNaN, 1.0}}, "bernoulli prior alpha must be finite and > 0"},
      {ObservationModel{BernoulliModel{2.0, -3.0}}, "bernoulli prior beta must be finite and > 0"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Status s = cases[i].model.validate_prior();
    if (cases[i].msg == nullptr) {
      EXPECT_TRUE(s.ok());
    } else {
      ASSERT_FALSE(s.ok());
      expect_error(s.error(), ErrorKind::InvalidInput, cases[i].msg);
    }
  }
}

// Counts and outcomes close enough to an integer are rounded: 3 plus or minus 1e-10 counts as 3
// while 3.1 and 2.5 are refused, and an outcome 1e-13 from 0 or 1 is accepted but 1e-11 is not.
// 2^52 + 1 stays exact, and 2^64, printed as 18446744073709552000, exceeds u64. update_stats and
// log_predictive apply the same check with the same message.
TEST(BocpdModel, CountAndBinaryInputsAreRoundedWithinTolerance) {
  struct Case {
    const ObservationModel* model;
    double x;
    const char* msg;        // nullptr: accepted
    std::uint64_t counted;  // the count, or 1/0 for a binary outcome
  };
  const std::vector<Case> cases = {
      {&kPois, -0.0, nullptr, 0},
      {&kPois, 3.0000000001, nullptr, 3},
      {&kPois, 2.9999999999, nullptr, 3},
      {&kPois, 4503599627370497.0, nullptr, 4503599627370497ULL},
      {&kPois, 3.1, "poisson observation must be an integer-valued count; got 3.1", 0},
      {&kPois, 2.5, "poisson observation must be an integer-valued count; got 2.5", 0},
      {&kPois, -1.0, "poisson observation must be finite and >= 0; got -1", 0},
      {&kPois, kInf, "poisson observation must be finite and >= 0; got inf", 0},
      {&kPois, kNaN, "poisson observation must be finite and >= 0; got NaN", 0},
      {&kPois, 18446744073709551616.0, "poisson observation exceeds u64 range; got 18446744073709552000", 0},
      {&kBern, 1e-13, nullptr, 0},
      {&kBern, -1e-13, nullptr, 0},
      {&kBern, 0.9999999999999, nullptr, 1},
      {&kBern, 1.0, nullptr, 1},
      {&kBern, 0.5, "bernoulli observation must be exactly 0 or 1; got 0.5", 0},
      {&kBern, 1e-11, "bernoulli observation must be exactly 0 or 1; got 0.00000000001", 0},
      {&kBern, kNaN, "bernoulli observation must be exactly 0 or 1; got NaN", 0},
      {&kBern, -kInf, "bernoulli observation must be exactly 0 or 1; got -inf", 0},
      {&kGauss, kNaN, "gaussian observation must be finite", 0},
      {&kGauss, kInf, "gaussian observation must be finite", 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    // Both calls start from empty statistics, so an accepted observation yields n = 1 and its
    // count, or 1/0 for an outcome, in the second field.
    const auto empty = c.model->empty_stats();
    const auto stats = c.model->update_stats(empty, c.x);
    const auto lp = c.model->log_predictive(empty, c.x);
    if (c.msg != nullptr) {
      ASSERT_FALSE(stats.ok());
      ASSERT_FALSE(lp.ok());
      expect_error(stats.error(), ErrorKind::InvalidInput, c.msg);
      expect_error(lp.error(), ErrorKind::InvalidInput, c.msg);
      continue;
    }
    ASSERT_TRUE(stats.ok());
    ASSERT_TRUE(lp.ok());
    // Accepted cases are all Poisson or Bernoulli, so anything not Poisson is read as Bernoulli.
    if (const auto* p = std::get_if<PoissonStats>(&*stats)) {
      EXPECT_EQ(*p, (PoissonStats{1, c.counted}));
    } else {
      EXPECT_EQ(std::get<BernoulliStats>(*stats), (BernoulliStats{1, c.counted}));
    }
  }
}

TEST(BocpdModel, PredictivesMatchClosedForms) {
  // The documented anchor values of the unit priors.
  EXPECT_NEAR(*kGauss.log_predictive(GaussianStats{}, 0.0), -std::log(4.0), 1e-12);
  // At x = 1, z = 1/(2*2) = 0.25, so the value falls by 1.5 log 1.25 to about -1.72101.
  EXPECT_NEAR(*kGauss.log_predictive(GaussianStats{}, 1.0), -1.7210096881, 1e-9);
  // Unit Gamma prior, count 0: (b/(b+1))^a = 1/2; Beta(1, 1) gives 1/2 to each outcome.
  EXPECT_NEAR(*kPois.log_predictive(PoissonStats{}, 0.0), -std::log(2.0), 1e-12);
  EXPECT_NEAR(*kBern.log_predictive(BernoulliStats{}, 0.0), -std::log(2.0), 1e-15);
  EXPECT_NEAR(*kBern.log_predictive(BernoulliStats{}, 1.0), -std::log(2.0), 1e-15);

  // Student-t against the textbook posterior for runs of several lengths.
  std::mt19937_64 rng(7);
  std::normal_distribution<double> noise(2.0, 3.0);
  const GaussianModel prior{1.5, 0.3, 2.0, 0.7};
  const ObservationModel model{prior};
  // Run lengths from empty to 300, probed inside and far beyond the data's spread, with a
  // tolerance relative to the value.
  for (std::size_t n : {0u, 1u, 2u, 5u, 40u, 300u}) {
    std::vector<double> xs(n);
    for (double& v : xs) v = noise(rng);
    for (double x : {-4.0, 0.0, 2.5, 11.0}) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " x=" << x);
      const double got = *model.log_predictive(gaussian_stats_of(xs), x);
      EXPECT_NEAR(got, student_t_reference(prior, xs, x), 1e-9 * (1.0 + std::fabs(got)));
    }
  }

  // Negative binomial: C(k + a - 1, k) (b/(b+1))^a (1/(b+1))^k with a, b the posterior.
  const ObservationModel pois{PoissonModel{2.5, 0.5}};
  for (const PoissonStats s : {PoissonStats{0, 0}, PoissonStats{3, 7}, PoissonStats{100, 412}}) {
    for (std::uint64_t k : {0u, 1u, 4u, 30u}) {
      SCOPED_TRACE(testing::Message() << "n=" << s.n << " k=" << k);
      // Posterior shape a = alpha + sum and rate b = beta + n.
      const double a = 2.5 + static_cast<double>(s.sum);
      const double b = 0.5 + static_cast<double>(s.n);
      const double kd = static_cast<double>(k);
      const double want = std::lgamma(a + kd) - std::lgamma(a) - std::lgamma(kd + 1) + a * std::log(b / (b + 1)) -
                          kd * std::log(b + 1);
      EXPECT_NEAR(*pois.log_predictive(s, kd), want, 1e-10 * (1.0 + std::fabs(want)));
    }
  }

  // Beta-Bernoulli: the posterior mean of the outcome.
  const ObservationModel bern{BernoulliModel{0.5, 2.0}};
  // Posterior a = 0.5 + 3 = 3.5 and b = 2.0 + (10 - 3) = 9, total 12.5, so P(1) = 3.5/12.5 and
  // P(0) = 9/12.5.
  EXPECT_NEAR(*bern.log_predictive(BernoulliStats{10, 3}, 1.0), std::log(3.5 / 12.5), 1e-15);
  EXPECT_NEAR(*bern.log_predictive(BernoulliStats{10, 3}, 0.0), std::log(9.0 / 12.5), 1e-15);
  // More ones than observations (a hand-edited state) counts no zeros.
  EXPECT_NEAR(*bern.log_predictive(BernoulliStats{2, 5}, 0.0), std::log(2.0 / 7.5), 1e-15);
}

TEST(BocpdModel, RoundingNeverGivesNegativeSpread) {
  // One observation whose square rounds below sum * sum: the spread is 0.
  const double v = 0.1;
  // nextafter toward 0 gives the double just below v*v; both statistics must yield the identical
  // predictive.
  const double below = std::nextafter(v * v, 0.0);
  const auto exact = kGauss.log_predictive(GaussianStats{1, v, v * v}, 0.3);
  const auto rounded = kGauss.log_predictive(GaussianStats{1, v, below}, 0.3);
  ASSERT_TRUE(exact.ok());
  ASSERT_TRUE(rounded.ok());
  EXPECT_EQ(*exact, *rounded);
}

TEST(BocpdModel, FailuresAndMismatchesLeaveInputsAlone) {
  // The variant is checked before the observation is looked at.
  for (const auto& [model, stats] : {std::pair{kGauss, ObservationStats{PoissonStats{}}},
                                     std::pair{kPois, ObservationStats{BernoulliStats{}}},
                                     std::pair{kBern, ObservationStats{GaussianStats{}}}}) {
    // NaN would itself be an input error, so the mismatch text shows the variant is checked first.
    expect_error(model.log_predictive(stats, kNaN).error(), ErrorKind::NumericalIssue,
                 "observation stats variant mismatch with configured model");
    expect_error(model.update_stats(stats, kNaN).error(), ErrorKind::NumericalIssue,
                 "observation stats variant mismatch with configured model");
  }
  // Posterior values out of range are numerical issues with their own texts.
  struct Case {
    ObservationModel model;
    ObservationStats stats;
    double x;
    const char* msg;
  };
  // Each case fails at a different stage, named in its text: infinite or NaN sums break the
  // posterior, a beta0 of 1e308 pushes the predictive scale bn(kn+1)/(an kn) to 2e308, x = 1e300
  // against a tiny beta0 breaks the log-likelihood, and a Poisson alpha of 1e308 makes its
  // log-gamma terms overflow.
  const std::vector<Case> cases = {
      {kGauss, GaussianStats{2, kInf, 1.0}, 0.0, "gaussian posterior alpha/beta became non-finite or non-positive"},
      {kGauss, GaussianStats{2, 1.0, kNaN}, 0.0, "gaussian posterior alpha/beta became non-finite or non-positive"},
      {ObservationModel{GaussianModel{0.0, 1.0, 1.0, 1e308}}, GaussianStats{}, 0.0,
       "gaussian predictive scale became non-finite or non-positive"},
      {ObservationModel{GaussianModel{0.0, 1.0, 1.0, 1e-300}}, GaussianStats{}, 1e300,
       "gaussian predictive log-likelihood became non-finite"},
      {ObservationModel{PoissonModel{1e308, 1.0}}, PoissonStats{}, 0.0,
       "poisson predictive log-likelihood became non-finite"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto r = cases[i].model.log_predictive(cases[i].stats, cases[i].x);
    ASSERT_FALSE(r.ok());
    expect_error(r.error(), ErrorKind::NumericalIssue, cases[i].msg);
  }
}

// Gaussian updates add 1, x and x^2: {3, 1, 5} with -3 gives {4, -2, 14}. Counts stop at the
// largest u64 instead of wrapping while sums keep changing, and a Poisson sum may reach that
// maximum exactly. The input statistics are checked afterwards to show update_stats leaves them as
// they were.
TEST(BocpdModel, StatisticsUpdateAndSaturate) {
  struct Case {
    ObservationModel model;
    ObservationStats before;
    double x;
    ObservationStats after;
  };
  const std::vector<Case> cases = {
      {kGauss, GaussianStats{}, 2.0, GaussianStats{1, 2.0, 4.0}},
      {kGauss, GaussianStats{3, 1.0, 5.0}, -3.0, GaussianStats{4, -2.0, 14.0}},
      {kGauss, GaussianStats{kMaxU64, 0.0, 0.0}, 1.0, GaussianStats{kMaxU64, 1.0, 1.0}},
      {kPois, PoissonStats{2, 9}, 4.0, PoissonStats{3, 13}},
      {kPois, PoissonStats{kMaxU64, 7}, 5.0, PoissonStats{kMaxU64, 12}},
      {kPois, PoissonStats{2, kMaxU64 - 5}, 5.0, PoissonStats{3, kMaxU64}},
      {kBern, BernoulliStats{4, 1}, 0.0, BernoulliStats{5, 1}},
      {kBern, BernoulliStats{4, 1}, 1.0, BernoulliStats{5, 2}},
      {kBern, BernoulliStats{kMaxU64, kMaxU64}, 1.0, BernoulliStats{kMaxU64, kMaxU64}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const ObservationStats before = cases[i].before;
    const auto r = cases[i].model.update_stats(before, cases[i].x);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, cases[i].after);
    EXPECT_EQ(before, cases[i].before);
  }
}

TEST(BocpdModel, GaussianSumsThatWouldOverflowAreRefused) {
  // Two values near 1e154 square to more than the largest double together.
  const double big = 1.2e154;
  const auto first = kGauss.update_stats(GaussianStats{}, big);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(kGauss.log_predictive(*first, big).ok());
  const auto second = kGauss.update_stats(*first, big);
  ASSERT_FALSE(second.ok());
  expect_error(second.error(), ErrorKind::NumericalIssue,
               "gaussian posterior alpha/beta became non-finite or non-positive");
  // Two values of 1.7e308 overflow the plain sum in the same way.
  const auto sum_overflow = kGauss.update_stats(GaussianStats{1, 1.7e308, 1.0}, 1.7e308);
  ASSERT_FALSE(sum_overflow.ok());
}

TEST(BocpdModel, PoissonSumsThatWouldOverflowAreRefused) {
  // Saturating would report a wrong statistic as a success.
  struct Case {
    PoissonStats before;
    double x;
    const char* msg;
  };
  // kMaxU64 - 4 plus 5 is one past the maximum; the third count is 2^64 - 2048, which plus 2048 is
  // one past as well.
  const std::vector<Case> cases = {
      {PoissonStats{2, kMaxU64 - 4}, 5.0, "poisson run sum=18446744073709551611 plus count 5 exceeds u64 range"},
      {PoissonStats{1, kMaxU64}, 1.0, "poisson run sum=18446744073709551615 plus count 1 exceeds u64 range"},
      // The largest count below 2^64 on a run that already counted 2048.
      {PoissonStats{1, 2048}, 18446744073709549568.0,
       "poisson run sum=2048 plus count 18446744073709549568 exceeds u64 range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    const auto r = kPois.update_stats(c.before, c.x);
    ASSERT_FALSE(r.ok());
    expect_error(r.error(), ErrorKind::NumericalIssue, c.msg);
    // The kernel accepts the count alone in prepare; the overflow appears only when it is added to
    // a run's sum, with the model's message.
    bocpd::PredictiveKernel kernel(kPois);
    ASSERT_TRUE(kernel.prepare(c.x).ok());
    const auto k = kernel.update_stats(c.before);
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error().message(), c.msg);
  }
}

TEST(BocpdModel, KernelGivesTheSameBitsAsTheModel) {
  // The per-step kernel caches terms by count; every value must be the one
  // the model computes afresh.
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-3.0, 3.0);
  const std::vector<ObservationModel> models = {ObservationModel{GaussianModel{0.5, 2.0, 1.5, 0.25}},
                                                ObservationModel{PoissonModel{0.7, 1.3}},
                                                ObservationModel{BernoulliModel{0.4, 3.0}}};
  for (const auto& model : models) {
    bocpd::PredictiveKernel kernel(model);
    for (int step = 0; step < 30; ++step) {
      // Variant indices 0, 1, 2 are Gaussian, Poisson, Bernoulli here: a real in [-3, 3), a count
      // from 0 to 5, or an outcome 0/1.
      const double x = model.v.index() == 0 ? u(rng) : model.v.index() == 1 ? std::floor(u(rng) + 3.0)
                                                                             : (u(rng) > 0 ? 1.0 : 0.0);
      ASSERT_TRUE(kernel.prepare(x).ok());
      // Statistics are built from n, so each count gives a different posterior; EXPECT_EQ demands
      // identical bits for both the log predictive and the updated statistics.
      for (std::uint64_t n : {0u, 1u, 3u, 17u, 200u, 2001u}) {
        ObservationStats s;
        if (model.v.index() == 0) s = GaussianStats{n, 0.3 * static_cast<double>(n), 2.0 * static_cast<double>(n)};
        if (model.v.index() == 1) s = PoissonStats{n, 2 * n};
        if (model.v.index() == 2) s = BernoulliStats{n, n / 3};
        const auto a = kernel.log_predictive(s);
        const auto b = model.log_predictive(s, x);
        ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_EQ(*a, *b);
        EXPECT_EQ(*kernel.update_stats(s), *model.update_stats(s, x));
      }
    }
  }
}

// ln_gamma matches known values (ln sqrt(pi) at 0.5, 0 at 1 and 2), returns NaN for zero of either
// sign, negatives, NaN and both infinities, and stays within a relative 1e-10 of std::lgamma from
// 1e-300 to 1e15.
TEST(BocpdLnGamma, KnownValuesAndDomain) {
  EXPECT_NEAR(bocpd::ln_gamma(0.5), 0.5723649429247001, 1e-12);
  EXPECT_NEAR(bocpd::ln_gamma(1.0), 0.0, 1e-12);
  EXPECT_NEAR(bocpd::ln_gamma(2.0), 0.0, 1e-12);
  for (double x : {0.0, -0.0, -1.0, kNaN, kInf, -kInf}) {
    SCOPED_TRACE(x);
    EXPECT_TRUE(std::isnan(bocpd::ln_gamma(x)));
  }
  for (double x : {1e-300, 1e-8, 0.1, 0.49, 0.75, 3.3, 10.0, 171.5, 1e6, 1e15}) {
    SCOPED_TRACE(x);
    const double want = std::lgamma(x);
    EXPECT_NEAR(bocpd::ln_gamma(x), want, 1e-10 * (1.0 + std::fabs(want)));
  }
}

// Each statistic is written as an object keyed by its variant name; -0.0 keeps its sign, doubles
// take the shortest form with an exponent where needed (1.5e-6, 1e+16), and the full u64 range
// prints as an integer. Reading back gives an equal value.
TEST(BocpdStatsJson, WritesTaggedObjectsAndReadsBack) {
  struct Case {
    ObservationStats stats;
    const char* text;
  };
  const std::vector<Case> cases = {
      {GaussianStats{2, -0.0, 1.5e-6}, R"({"Gaussian":{"n":2,"sum":-0.0,"sum_sq":1.5e-6}})"},
      {GaussianStats{1, 100.0, 1e16}, R"({"Gaussian":{"n":1,"sum":100.0,"sum_sq":1e+16}})"},
      {PoissonStats{kMaxU64, 7}, R"({"Poisson":{"n":18446744073709551615,"sum":7}})"},
      {BernoulliStats{5, 3}, R"({"Bernoulli":{"n":5,"ones":3}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::write_text(c.stats), c.text);
    const auto back = json::read_text<ObservationStats>(c.text);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, c.stats);
  }
  // Positional bodies, members in any order and unknown members.
  EXPECT_EQ(*json::read_text<ObservationStats>(R"({"Poisson":[3,7]})"), ObservationStats(PoissonStats{3, 7}));
  EXPECT_EQ(*json::read_text<ObservationStats>(R"( {"Gaussian":{"sum_sq":4,"x":[1],"n":1,"sum":2}} )"),
            ObservationStats(GaussianStats{1, 2.0, 4.0}));
}

// Each malformed text must fail with the exact display text, which carries the line and column
// where reading stopped. Variant names match case-sensitively, only one variant key is allowed, a
// bare string is a unit variant and refused, fields must appear once with the right JSON type, a
// positional Bernoulli body needs exactly two elements, and empty objects, arrays, null and bare
// numbers are not a statistic.
TEST(BocpdStatsJson, ReaderErrors) {
  struct Case {
    const char* text;
    const char* msg;
  };
  const std::vector<Case> cases = {
      {R"({"Normal":{"n":1}})",
       "unknown variant `Normal`, expected one of `Gaussian`, `Poisson`, `Bernoulli` at line 1 column 9"},
      {R"("Gaussian")", "invalid type: unit variant, expected struct variant at line 1 column 10"},
      {R"("gaussian")",
       "unknown variant `gaussian`, expected one of `Gaussian`, `Poisson`, `Bernoulli` at line 1 column 10"},
      {R"({"Gaussian":{"n":1,"sum":2}})", "missing field `sum_sq` at line 1 column 27"},
      {R"({"Gaussian":{"n":1,"n":1}})", "duplicate field `n` at line 1 column 22"},
      {R"({"Poisson":{"n":1,"sum":1.5}})", "invalid type: floating point `1.5`, expected u64 at line 1 column 27"},
      {R"({"Poisson":{"n":-1,"sum":1}})", "invalid value: integer `-1`, expected u64 at line 1 column 18"},
      {R"({"Gaussian":{"n":1,"sum":null,"sum_sq":1}})", "invalid type: null, expected f64 at line 1 column 29"},
      {R"({"Bernoulli":[1]})",
       "invalid length 1, expected struct variant ObservationStats::Bernoulli with 2 elements at line 1 column 16"},
      {R"({"Bernoulli":[1,1,1]})", "trailing characters at line 1 column 19"},
      {R"({"Bernoulli":5})", "invalid type: integer `5`, expected struct variant ObservationStats::Bernoulli at line 1 column 14"},
      {R"({"Poisson":[1,2],"Bernoulli":[1,2]})", "expected value at line 1 column 16"},
      {"{}", "expected value at line 1 column 2"},
      {"[]", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
      {"3", "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = json::read_text<ObservationStats>(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.msg);
  }
}

}  // namespace lunor
