// The ingredients of Bayesian online change-point detection: the hazard (the
// prior chance of a change at any step), the three conjugate observation
// models with their per-run sufficient statistics, and the log predictive of
// one observation given a run. Everything here is pure computation on values.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace lunor {

// ---------------------------------------------------------------------------
// Hazards

struct ConstantHazard {
  double p_change = 0.005;
  // 0 < p_change < 1.
  static Result<ConstantHazard> create(double p_change);
  friend bool operator==(const ConstantHazard&, const ConstantHazard&) = default;
};

struct GeometricHazard {
  double mean_run_length = 2.0;
  // 1 / mean_run_length, computed once when built.
  double hazard = 0.5;
  // A finite mean_run_length > 1.
  static Result<GeometricHazard> create(double mean_run_length);
  friend bool operator==(const GeometricHazard&, const GeometricHazard&) = default;
};

struct HazardSpec {
  std::variant<ConstantHazard, GeometricHazard> v = ConstantHazard{};
  // The per-step hazard H, 0 < H < 1 by construction.
  double per_step() const noexcept;
  friend bool operator==(const HazardSpec&, const HazardSpec&) = default;
};

// ---------------------------------------------------------------------------
// Sufficient statistics of one run

struct GaussianStats {
  std::uint64_t n = 0;
  double sum = 0.0;
  double sum_sq = 0.0;
  friend bool operator==(const GaussianStats&, const GaussianStats&) = default;
};
struct PoissonStats {
  std::uint64_t n = 0;
  std::uint64_t sum = 0;
  friend bool operator==(const PoissonStats&, const PoissonStats&) = default;
};
struct BernoulliStats {
  std::uint64_t n = 0;
  std::uint64_t ones = 0;
  friend bool operator==(const BernoulliStats&, const BernoulliStats&) = default;
};

// Variant index = the index of the model the statistics belong to.
using ObservationStats = std::variant<GaussianStats, PoissonStats, BernoulliStats>;

// ---------------------------------------------------------------------------
// Observation models

// Normal observations, unknown mean and variance, normal-inverse-gamma prior.
struct GaussianModel {
  double mu0 = 0.0;
  double kappa0 = 1.0;
  double alpha0 = 1.0;
  double beta0 = 1.0;
  friend bool operator==(const GaussianModel&, const GaussianModel&) = default;
};
// Counts under a gamma prior on the rate.
struct PoissonModel {
  double alpha = 1.0;
  double beta = 1.0;
  friend bool operator==(const PoissonModel&, const PoissonModel&) = default;
};
// 0/1 outcomes under a beta prior.
struct BernoulliModel {
  double alpha = 1.0;
  double beta = 1.0;
  friend bool operator==(const BernoulliModel&, const BernoulliModel&) = default;
};

struct ObservationModel {
  std::variant<GaussianModel, PoissonModel, BernoulliModel> v = GaussianModel{};

  // The prior's parameters, each checked in turn.
  Status validate_prior() const;
  // The model's variant with every field zero: a run that has seen nothing.
  ObservationStats empty_stats() const;
  // The statistics after adding x; `stats` is not changed.
  Result<ObservationStats> update_stats(const ObservationStats& stats, double x) const;
  // ln of the posterior predictive density (Gaussian) or mass of x.
  Result<double> log_predictive(const ObservationStats& stats, double x) const;

  friend bool operator==(const ObservationModel&, const ObservationModel&) = default;
};

namespace bocpd {

// ln Γ(x) for x > 0 by the Lanczos approximation (g = 7, nine terms) with
// reflection below 0.5; NaN for x <= 0, NaN and infinities. The predictives
// depend on this exact form, so it is kept apart from the segment costs' own.
double ln_gamma(double x);

// A count observation: x finite, >= 0 and within 1e-9 of a whole number that
// fits 64 bits.
Result<std::uint64_t> poisson_count(double x);
// A binary observation: within 1e-12 of 0 (false) or of 1 (true).
Result<bool> bernoulli_outcome(double x);

// Messages shared by the models and the detector.
inline constexpr std::string_view kStatsMismatch = "observation stats variant mismatch with configured model";
inline constexpr std::string_view kGaussianAlphaBeta =
    "gaussian posterior alpha/beta became non-finite or non-positive";

// The parts of a predictive that depend on a run's count n alone.
struct GaussianTerms {
  double kappa_n, alpha_n, nu;
  double lg;        // ln_gamma((nu + 1)/2) - ln_gamma(nu/2)
  double half_nu1;  // (nu + 1)/2
  double ln_nu;
  double kappa0_n;  // kappa0 * n
};
struct PoissonTerms {
  double beta_n;
  double ln_ratio;  // ln(beta_n / (beta_n + 1))
  double ln_inv;    // ln(1 / (beta_n + 1))
};

// Per-step evaluation of one model against many runs: the observation is
// checked once, and whatever depends only on a run's count n is cached, so
// a step costs one pass over the runs. Gives bit for bit the values of
// ObservationModel::log_predictive and update_stats.
class PredictiveKernel {
 public:
  // Counts below `cache_limit` have their terms cached.
  explicit PredictiveKernel(const ObservationModel& model, std::uint64_t cache_limit = 4096)
      : model_(model), cache_limit_(cache_limit) {}

  // Checks x against the model and prepares the per-observation terms.
  Status prepare(double x);
  Result<double> log_predictive(const ObservationStats& stats);
  Result<ObservationStats> update_stats(const ObservationStats& stats) const;
  // False when the run's posterior has no finite predictive scale whatever
  // the value (Gaussian sums near the top of the double range); such a run
  // gives every value density 0.
  bool has_finite_posterior(const ObservationStats& stats);

  const ObservationModel& model() const noexcept { return model_; }

 private:
  const GaussianTerms& gauss_terms(std::uint64_t n);
  const PoissonTerms& poisson_terms(std::uint64_t n);

  ObservationModel model_;
  std::uint64_t cache_limit_;
  double x_ = 0.0;
  std::uint64_t count_ = 0;      // Poisson count of x
  bool one_ = false;             // Bernoulli outcome of x
  double lg_count1_ = 0.0;       // ln_gamma(count + 1)
  std::vector<GaussianTerms> gauss_cache_;
  std::vector<PoissonTerms> poisson_cache_;
  GaussianTerms gauss_scratch_{};
  PoissonTerms poisson_scratch_{};
};

}  // namespace bocpd

// ---------------------------------------------------------------------------
// JSON form of the statistics: {"Gaussian":{"n":..,"sum":..,"sum_sq":..}}.

namespace json {
template <>
struct Record<GaussianStats> {
  static constexpr std::string_view expecting = "struct variant ObservationStats::Gaussian";
  static constexpr auto fields = std::make_tuple(field("n", &GaussianStats::n), field("sum", &GaussianStats::sum),
                                                 field("sum_sq", &GaussianStats::sum_sq));
};
template <>
struct Record<PoissonStats> {
  static constexpr std::string_view expecting = "struct variant ObservationStats::Poisson";
  static constexpr auto fields = std::make_tuple(field("n", &PoissonStats::n), field("sum", &PoissonStats::sum));
};
template <>
struct Record<BernoulliStats> {
  static constexpr std::string_view expecting = "struct variant ObservationStats::Bernoulli";
  static constexpr auto fields =
      std::make_tuple(field("n", &BernoulliStats::n), field("ones", &BernoulliStats::ones));
};

template <>
struct Codec<ObservationStats> {
  static constexpr std::string_view kVariants[] = {"Gaussian", "Poisson", "Bernoulli"};

  template <class R>
  static Parsed<ObservationStats> read(R& r) {
    return r.read_enum(std::span<const std::string_view>(kVariants),
                       [](std::size_t index, auto& access) -> Parsed<ObservationStats> {
                         switch (index) {
                           case 0: return lift(access.template record<GaussianStats>());
                           case 1: return lift(access.template record<PoissonStats>());
                           default: return lift(access.template record<BernoulliStats>());
                         }
                       });
  }
  static void write(Writer& w, const ObservationStats& s) {
    w.begin_object();
    w.key(kVariants[s.index()]);
    std::visit([&](const auto& body) { Codec<std::remove_cvref_t<decltype(body)>>::write(w, body); }, s);
    w.end_object();
  }

 private:
  template <class S>
  static Parsed<ObservationStats> lift(Parsed<S> p) {
    if (!p.ok()) return std::move(p).error();
    return ObservationStats(std::move(p).value());
  }
};
}  // namespace json

}  // namespace lunor
