/*
 * Observation models and hazards for the BOCPD detector: Gaussian runs use a normal-inverse-gamma
 * posterior with a Student-t predictive, Poisson runs a gamma posterior with a negative-binomial
 * predictive, Bernoulli runs a beta posterior. PredictiveKernel scores one observation against
 * many runs: prepare(x) must come first, since it checks x and decodes it once (the count and its
 * lnΓ(k+1), or the 0/1 outcome), and log_predictive, has_finite_posterior and update_stats then
 * reuse those values. Terms that depend only on a run's count are cached per count up to
 * cache_limit_. ObservationModel::update_stats and log_predictive do the same work without reusing
 * a kernel.
 */
#include "online/bocpd_model.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include "core/checked.hpp"
#include "core/text.hpp"

namespace lunor {

namespace {

constexpr double kLnPi = 1.1447298858494002;
constexpr double kPi = 3.141592653589793;
constexpr double kHalfLn2Pi = 0.9189385332046727;
constexpr double kLanczos[9] = {0.9999999999998099,  676.5203681218851,     -1259.1392167224028,
                                771.3234287776531,   -176.6150291621406,    12.507343278686905,
                                -0.13857109526572012, 9.984369578019572e-6, 1.5056327351493116e-7};

// Finite and > 0 (NaN fails).
bool positive(double v) { return v > 0.0 && v < std::numeric_limits<double>::infinity(); }

// Saturating, so a count already at the u64 maximum stays there instead of wrapping to 0.
std::uint64_t inc(std::uint64_t n) { return checked::saturating_add<std::uint64_t>(n, 1); }

LunorError numerical(std::string_view msg) { return LunorError::numerical_issue(std::string(msg)); }

Status check_positive(double v, const char* msg) {
  if (!positive(v)) return LunorError::invalid_input(msg);
  return {};
}

// --- Gaussian -------------------------------------------------------------

bocpd::GaussianTerms gauss_terms_of(const GaussianModel& m, std::uint64_t n) {
  // Everything here depends only on n, which is why it can be cached per count. For example,
  // alpha0=1 and n=2 give alpha_n=2, nu=4, half_nu1=2.5.
  const double nd = static_cast<double>(n);
  bocpd::GaussianTerms t{};
  t.kappa_n = m.kappa0 + nd;
  t.alpha_n = n > 0 ? m.alpha0 + nd / 2.0 : m.alpha0;
  t.nu = 2.0 * t.alpha_n;
  t.half_nu1 = (t.nu + 1.0) / 2.0;
  t.lg = bocpd::ln_gamma(t.half_nu1) - bocpd::ln_gamma(t.nu / 2.0);
  t.ln_nu = std::log(t.nu);
  // The kappa0*n factor of beta_n's mean-shift term, kept here so the cached and fresh paths
  // compute it the same way.
  t.kappa0_n = m.kappa0 * nd;
  return t;
}

// The predictive scale s^2 of a run's posterior. Its failures do not depend
// on the value scored: sums near the top of the double range leave no
// finite scale.
Result<double> gauss_scale(const GaussianModel& m, const bocpd::GaussianTerms& t, const GaussianStats& s) {
  if (!positive(t.kappa_n)) return numerical("gaussian posterior kappa became non-finite or non-positive");
  double beta_n = m.beta0;
  if (s.n > 0) {
    const double nd = static_cast<double>(s.n);
    const double mean = s.sum / nd;
    // The sum of squared deviations, computed as sum_sq - n*mean^2. Rounding can push it slightly
    // below 0, so it is clamped. For example, sum=3, n=3, sum_sq=3 gives mean 1 and spread 0.
    double spread = s.sum_sq - mean * nd * mean;
    if (spread <= 0.0) spread = 0.0;
    const double dm = mean - m.mu0;
    // beta_n = beta0 + spread/2 + kappa0*n*(mean-mu0)^2 / (2*kappa_n). With n=0 it stays beta0.
    beta_n = m.beta0 + spread / 2.0 + t.kappa0_n * (dm * dm) / (2.0 * t.kappa_n);
  }
  if (!positive(t.alpha_n) || !positive(beta_n)) return numerical(bocpd::kGaussianAlphaBeta);
  // For example, beta_n=1, kappa_n=1 and alpha_n=1 give s2 = 1*2/(1*1) = 2.
  const double s2 = beta_n * (t.kappa_n + 1.0) / (t.alpha_n * t.kappa_n);
  if (!positive(t.nu) || !positive(s2)) return numerical("gaussian predictive scale became non-finite or non-positive");
  return s2;
}

// The Student-t predictive from the per-n terms; the order of operations is
// fixed so that cached and fresh terms give the same bits.
Result<double> gauss_eval(const GaussianModel& m, const bocpd::GaussianTerms& t, const GaussianStats& s, double x) {
  LUNOR_ASSIGN(const double s2, gauss_scale(m, t, s));
  // The posterior location mu_n = (sum + kappa0*mu0)/kappa_n.
  const double mu_n = (s.sum + m.kappa0 * m.mu0) / t.kappa_n;
  const double dx = x - mu_n;
  const double z = dx * dx / (t.nu * s2);
  // The Student-t log density with nu degrees of freedom, location mu_n and scale s2: lg - 0.5*(ln
  // nu + ln pi + ln s2) - (nu+1)/2 * ln(1+z).
  const double r = t.lg - 0.5 * (t.ln_nu + kLnPi + std::log(s2)) - t.half_nu1 * std::log(1.0 + z);
  if (!std::isfinite(r)) return numerical("gaussian predictive log-likelihood became non-finite");
  return r;
}

Result<ObservationStats> gauss_update(const GaussianStats& s, double x) {
  // The count saturates through inc, but the sums are plain double additions and can reach
  // infinity, which the next line checks.
  GaussianStats out{inc(s.n), s.sum + x, s.sum_sq + x * x};
  // A sum that overflows would poison every later predictive of this run;
  // refuse the observation instead of storing it.
  if (!std::isfinite(out.sum) || !std::isfinite(out.sum_sq)) return numerical(bocpd::kGaussianAlphaBeta);
  return ObservationStats(out);
}

// --- Poisson --------------------------------------------------------------

bocpd::PoissonTerms poisson_terms_of(const PoissonModel& m, std::uint64_t n) {
  bocpd::PoissonTerms t{};
  // beta_n = beta + n. The two logs are ln(beta_n/(beta_n+1)) and ln(1/(beta_n+1)), the factors of
  // the predictive that do not depend on the observed count.
  t.beta_n = m.beta + static_cast<double>(n);
  t.ln_ratio = std::log(t.beta_n / (t.beta_n + 1.0));
  t.ln_inv = std::log(1.0 / (t.beta_n + 1.0));
  return t;
}

Result<double> poisson_eval(const PoissonModel& m, const bocpd::PoissonTerms& t, const PoissonStats& s, std::uint64_t k,
                            double lg_k1) {
  const double alpha_n = m.alpha + static_cast<double>(s.sum);
  if (!positive(alpha_n)) return numerical("poisson posterior alpha became non-finite or non-positive");
  if (!positive(t.beta_n)) return numerical("poisson posterior beta became non-finite or non-positive");
  const double kd = static_cast<double>(k);
  // The negative-binomial log mass lnΓ(α+k) - lnΓ(α) - lnΓ(k+1) + α·ln(β/(β+1)) + k·ln(1/(β+1)).
  // lg_k1 is passed in so the kernel computes lnΓ(k+1) once per observation. For k=0 only
  // α·ln(β/(β+1)) remains.
  const double r = bocpd::ln_gamma(alpha_n + kd) - bocpd::ln_gamma(alpha_n) - lg_k1 + alpha_n * t.ln_ratio +
                   kd * t.ln_inv;
  if (!std::isfinite(r)) return numerical("poisson predictive log-likelihood became non-finite");
  return r;
}

// --- Bernoulli ------------------------------------------------------------

Result<double> bernoulli_eval(const BernoulliModel& m, const BernoulliStats& s, bool one) {
  const double alpha_n = m.alpha + static_cast<double>(s.ones);
  // When ones exceeds n, the zero count is taken as 0, so the unsigned subtraction cannot wrap.
  const double beta_n = m.beta + static_cast<double>(s.ones > s.n ? 0 : s.n - s.ones);
  if (!positive(alpha_n) || !positive(beta_n)) {
    return numerical("bernoulli posterior alpha/beta became non-finite or non-positive");
  }
  // The predictive of an outcome is its pseudo-count share. For example, a prior of alpha=1,
  // beta=1 with no data gives p=0.5 for either outcome, so the result is about -0.693.
  const double p = (one ? alpha_n : beta_n) / (alpha_n + beta_n);
  if (!positive(p)) return numerical("bernoulli predictive probability became non-finite or non-positive");
  return std::log(p);
}

Status check_gaussian_x(double x) {
  if (!std::isfinite(x)) return LunorError::invalid_input("gaussian observation must be finite");
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Hazards

Result<ConstantHazard> ConstantHazard::create(double p_change) {
  // Written as a negated range test so that NaN fails. Infinity fails through the < 1 bound.
  if (!(p_change > 0.0 && p_change < 1.0)) {
    return LunorError::invalid_input(
        text::format("constant hazard p_change must be finite and in (0,1); got {}", p_change));
  }
  return ConstantHazard{p_change};
}

Result<GeometricHazard> GeometricHazard::create(double mean_run_length) {
  // The mean must exceed 1 so that the per-step hazard 1/mean stays inside (0,1).
  if (!(std::isfinite(mean_run_length) && mean_run_length > 1.0)) {
    return LunorError::invalid_input(
        text::format("geometric hazard mean_run_length must be finite and > 1; got {}", mean_run_length));
  }
  // The per-step hazard is stored alongside the mean; for example, a mean of 100 gives 0.01.
  return GeometricHazard{mean_run_length, 1.0 / mean_run_length};
}

double HazardSpec::per_step() const noexcept {
  // Any alternative other than GeometricHazard is read as ConstantHazard; std::get throws if the
  // variant holds something else.
  if (const auto* g = std::get_if<GeometricHazard>(&v)) return g->hazard;
  return std::get<ConstantHazard>(v).p_change;
}

// ---------------------------------------------------------------------------
// Models

Status ObservationModel::validate_prior() const {
  if (const auto* g = std::get_if<GaussianModel>(&v)) {
    if (!std::isfinite(g->mu0)) return LunorError::invalid_input("gaussian prior mu0 must be finite");
    LUNOR_TRY(check_positive(g->kappa0, "gaussian prior kappa0 must be finite and > 0"));
    LUNOR_TRY(check_positive(g->alpha0, "gaussian prior alpha0 must be finite and > 0"));
    return check_positive(g->beta0, "gaussian prior beta0 must be finite and > 0");
  }
  if (const auto* p = std::get_if<PoissonModel>(&v)) {
    LUNOR_TRY(check_positive(p->alpha, "poisson prior alpha must be finite and > 0"));
    return check_positive(p->beta, "poisson prior beta must be finite and > 0");
  }
  const auto& b = std::get<BernoulliModel>(v);
  LUNOR_TRY(check_positive(b.alpha, "bernoulli prior alpha must be finite and > 0"));
  return check_positive(b.beta, "bernoulli prior beta must be finite and > 0");
}

ObservationStats ObservationModel::empty_stats() const {
  // The case numbers follow the alternative order that log_predictive and the kernel also switch
  // on: Gaussian, Poisson, then anything else as Bernoulli.
  switch (v.index()) {
    case 0: return GaussianStats{};
    case 1: return PoissonStats{};
    default: return BernoulliStats{};
  }
}

Result<ObservationStats> ObservationModel::update_stats(const ObservationStats& stats, double x) const {
  // A fresh kernel with no cache is built for each call. The type check comes before prepare, so
  // mismatched statistics are reported before x is examined.
  bocpd::PredictiveKernel kernel(*this);
  if (stats.index() != v.index()) return numerical(bocpd::kStatsMismatch);
  LUNOR_TRY(kernel.prepare(x));
  return kernel.update_stats(stats);
}

Result<double> ObservationModel::log_predictive(const ObservationStats& stats, double x) const {
  if (stats.index() != v.index()) return numerical(bocpd::kStatsMismatch);
  switch (v.index()) {
    case 0: {
      LUNOR_TRY(check_gaussian_x(x));
      const auto& m = std::get<GaussianModel>(v);
      const auto& s = std::get<GaussianStats>(stats);
      return gauss_eval(m, gauss_terms_of(m, s.n), s, x);
    }
    case 1: {
      LUNOR_ASSIGN(const std::uint64_t k, bocpd::poisson_count(x));
      const auto& m = std::get<PoissonModel>(v);
      const auto& s = std::get<PoissonStats>(stats);
      return poisson_eval(m, poisson_terms_of(m, s.n), s, k, bocpd::ln_gamma(static_cast<double>(k) + 1.0));
    }
    default: {
      LUNOR_ASSIGN(const bool one, bocpd::bernoulli_outcome(x));
      return bernoulli_eval(std::get<BernoulliModel>(v), std::get<BernoulliStats>(stats), one);
    }
  }
}

namespace bocpd {

double ln_gamma(double x) {
  // Returns NaN for zero, negative, infinite or NaN input. Callers treat the resulting non-finite
  // log-likelihood as a numerical failure.
  if (!(x > 0.0) || std::isinf(x)) return std::numeric_limits<double>::quiet_NaN();
  // The reflection lnΓ(x) = ln π - ln sin(πx) - lnΓ(1-x) moves arguments in (0, 0.5) into the
  // range where the series below is used. A zero sine gives +inf.
  if (x < 0.5) {
    const double s = std::sin(kPi * x);
    if (s == 0.0) return std::numeric_limits<double>::infinity();
    return kLnPi - std::log(s) - ln_gamma(1.0 - x);
  }
  // A Lanczos-style series over the coefficient table, evaluated at y = x - 1.
  const double y = x - 1.0;
  const double t = y + 7.5;
  double a = kLanczos[0];
  for (int i = 1; i < 9; ++i) a += kLanczos[i] / (y + static_cast<double>(i));
  return kHalfLn2Pi + (y + 0.5) * std::log(t) - t + std::log(a);
}

Result<std::uint64_t> poisson_count(double x) {
  if (!(std::isfinite(x) && x >= 0.0)) {
    return LunorError::invalid_input(text::format("poisson observation must be finite and >= 0; got {}", x));
  }
  // Values within 1e-9 of an integer are accepted as that integer. For example, 3.0000000001
  // counts as 3, while 2.5 is refused.
  const double r = std::round(x);
  if (std::fabs(r - x) > 1e-9) {
    return LunorError::invalid_input(text::format("poisson observation must be an integer-valued count; got {}", x));
  }
  // The bound is the first double past the u64 range, which keeps the cast below defined.
  if (r >= 18446744073709551616.0) {
    return LunorError::invalid_input(text::format("poisson observation exceeds u64 range; got {}", x));
  }
  return static_cast<std::uint64_t>(r);
}

Result<bool> bernoulli_outcome(double x) {
  // Anything not within 1e-12 of 0 or 1 is refused, including NaN.
  if (std::fabs(x) <= 1e-12) return false;
  if (std::fabs(x - 1.0) <= 1e-12) return true;
  return LunorError::invalid_input(text::format("bernoulli observation must be exactly 0 or 1; got {}", x));
}

Status PredictiveKernel::prepare(double x) {
  // x_ is stored before the checks, so it changes even when prepare fails. count_ and lg_count1_
  // are set only for Poisson, and one_ only for Bernoulli; the other model's members keep their
  // earlier values.
  x_ = x;
  switch (model_.v.index()) {
    case 0: return check_gaussian_x(x);
    case 1: {
      LUNOR_ASSIGN(count_, poisson_count(x));
      lg_count1_ = ln_gamma(static_cast<double>(count_) + 1.0);
      return {};
    }
    default: {
      LUNOR_ASSIGN(one_, bernoulli_outcome(x));
      return {};
    }
  }
}

// Terms are filled for every count up to the one asked for: a detector asks
// for all of 0..max_run_length + 1 within its first steps anyway.
template <class T, class F>
const T& cached_terms(std::vector<T>& cache, T& scratch, std::uint64_t n, std::uint64_t max_cached, F&& make) {
  // Counts at or past the limit are computed fresh into scratch. The returned reference then stays
  // valid only until the next call for the same model. Below the limit the cache grows in order
  // from its current size; for example, size 3 and n=5 push the terms for 3, 4 and 5.
  if (n >= max_cached) {
    scratch = make(n);
    return scratch;
  }
  while (cache.size() <= n) cache.push_back(make(cache.size()));
  return cache[n];
}

const GaussianTerms& PredictiveKernel::gauss_terms(std::uint64_t n) {
  // The unchecked dereference requires a Gaussian model. log_predictive and has_finite_posterior
  // call this only after matching the stats' alternative to the model's.
  const auto& m = *std::get_if<GaussianModel>(&model_.v);
  return cached_terms(gauss_cache_, gauss_scratch_, n, cache_limit_,
                      [&](std::uint64_t k) { return gauss_terms_of(m, k); });
}

const PoissonTerms& PredictiveKernel::poisson_terms(std::uint64_t n) {
  const auto& m = *std::get_if<PoissonModel>(&model_.v);
  return cached_terms(poisson_cache_, poisson_scratch_, n, cache_limit_,
                      [&](std::uint64_t k) { return poisson_terms_of(m, k); });
}

Result<double> PredictiveKernel::log_predictive(const ObservationStats& stats) {
  if (stats.index() != model_.v.index()) return numerical(kStatsMismatch);
  switch (stats.index()) {
    case 0: {
      const auto& s = *std::get_if<GaussianStats>(&stats);
      return gauss_eval(*std::get_if<GaussianModel>(&model_.v), gauss_terms(s.n), s, x_);
    }
    case 1: {
      const auto& s = *std::get_if<PoissonStats>(&stats);
      return poisson_eval(*std::get_if<PoissonModel>(&model_.v), poisson_terms(s.n), s, count_, lg_count1_);
    }
    default:
      return bernoulli_eval(*std::get_if<BernoulliModel>(&model_.v), *std::get_if<BernoulliStats>(&stats), one_);
  }
}

// Returns true for non-Gaussian or mismatched statistics. For Gaussian runs it reports whether a
// finite predictive scale exists, which does not depend on the value being scored.
bool PredictiveKernel::has_finite_posterior(const ObservationStats& stats) {
  const auto* s = std::get_if<GaussianStats>(&stats);
  if (s == nullptr || stats.index() != model_.v.index()) return true;
  return gauss_scale(*std::get_if<GaussianModel>(&model_.v), gauss_terms(s->n), *s).ok();
}

Result<ObservationStats> PredictiveKernel::update_stats(const ObservationStats& stats) const {
  if (stats.index() != model_.v.index()) return numerical(kStatsMismatch);
  switch (stats.index()) {
    case 0: return gauss_update(*std::get_if<GaussianStats>(&stats), x_);
    case 1: {
      // A saturated sum would be a wrong statistic reported as success;
      // refuse the observation instead, as the Gaussian sums do.
      const auto& s = *std::get_if<PoissonStats>(&stats);
      // checked::add yields no value on overflow, and the observation is refused rather than
      // stored with a saturated sum.
      const std::optional<std::uint64_t> sum = checked::add<std::uint64_t>(s.sum, count_);
      if (!sum) {
        return LunorError::numerical_issue(
            text::format("poisson run sum={} plus count {} exceeds u64 range", s.sum, count_));
      }
      return ObservationStats(PoissonStats{inc(s.n), *sum});
    }
    default: {
      const auto& s = *std::get_if<BernoulliStats>(&stats);
      // The count always grows by one; ones grows only when the prepared outcome is 1.
      return ObservationStats(BernoulliStats{inc(s.n), one_ ? inc(s.ones) : s.ones});
    }
  }
}

}  // namespace bocpd

}  // namespace lunor
