// Pipelines: one value that bundles everything an offline detection needs
// (detector and its configuration, cost model, constraints, stopping rule,
// optional preprocessing, optional seed), its checks, and its execution on a
// view through the offline engine's single run entry.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "core/constraints.hpp"
#include "core/error.hpp"
#include "core/repro.hpp"
#include "core/results.hpp"
#include "core/stopping.hpp"
#include "core/time_series.hpp"
#include "offline/engine.hpp"
#include "preprocess/preprocess.hpp"

namespace lunor {

// The streaming detectors a pipeline can name.
enum class OnlineDetectorKind : std::uint8_t { Bocpd, Cusum, PageHinkley };
// The observation model of a BOCPD choice.
enum class OnlineObservationModel : std::uint8_t { Gaussian, Bernoulli, Poisson };

struct OnlineDetectorChoice {
  OnlineDetectorKind kind = OnlineDetectorKind::Bocpd;
  OnlineObservationModel observation = OnlineObservationModel::Gaussian;  // BOCPD only
  std::uint64_t max_run_length = 2000;                                    // BOCPD only
};

using DetectorConfig = std::variant<OfflineDetectorConfig, OnlineDetectorChoice>;

// The segment cost model of a pipeline. None is meant for streaming
// detectors, which have no segment cost.
enum class CostConfig : std::uint8_t { Ar, Cosine, L1Median, L2, Normal, NormalFullCov, Nig, Rank, None };

// The checked form of an offline specification: the cost is concrete and the
// detector configuration carries the run's stopping rule (and, for WBS, its
// seed).
struct OfflinePipelineConfig {
  Constraints constraints;
  OfflineDetectorConfig detector;
  CostConfig cost = CostConfig::L2;
};

// The checked form of a streaming specification. Streaming pipelines are
// only checked here; no entry point runs them.
struct OnlinePipelineConfig {
  OnlineDetectorChoice detector;
};

using PipelineConfig = std::variant<OfflinePipelineConfig, OnlinePipelineConfig>;

struct PipelineSpec {
  DetectorConfig detector = OfflineDetectorConfig{PeltConfig{}};
  CostConfig cost = CostConfig::L2;
  Constraints constraints;
  // Required for offline detectors, refused for streaming ones.
  std::optional<Stopping> stopping;
  std::optional<PreprocessConfig> preprocess;
  // Only the WBS detector takes a seed.
  std::optional<std::uint64_t> seed;

  // The checks in their fixed order, every failure InvalidInput; the
  // specification itself is not changed.
  Result<PipelineConfig> to_pipeline_config() const;
};

// The stopping rule an offline detector configuration carries.
const Stopping& detector_stopping(const OfflineDetectorConfig& config) noexcept;

namespace recommendation {

// Refuses streaming specifications, then runs the offline one.
Result<OfflineChangePointResult> execute_pipeline_with_repro_mode(const TimeSeriesView& view,
                                                                  const PipelineSpec& spec, ReproMode repro);

// Checks the specification and runs its preprocessing; the step reports are
// dropped, so the result carries no preprocessing notes.
Result<OfflineChangePointResult> run_offline_pipeline(const TimeSeriesView& view, const PipelineSpec& spec,
                                                      ReproMode repro);

// Validates the constraints against the view, then runs the detector over the
// cost model in HardFail mode without receivers or cancellation.
Result<OfflineChangePointResult> run_offline_pipeline_with_config(const TimeSeriesView& view,
                                                                  const PipelineConfig& config, ReproMode repro);

}  // namespace recommendation

}  // namespace lunor
