// What the result classes store: owned snapshots, copied again into fresh
// Python values on every attribute read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "py_ref.hpp"

namespace lunor::py {

struct BuildInfoState {
  std::optional<std::string> git_sha;
  std::optional<bool> git_dirty;
  std::optional<std::string> compiler_version;
  std::optional<std::string> target_triple;
  std::optional<std::string> profile;
  std::optional<std::vector<std::string>> features;
  std::optional<std::string> abi;
};

struct PruningStatsState {
  std::uint64_t candidates_considered = 0;
  std::uint64_t candidates_pruned = 0;
};

struct SegmentStatsState {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::optional<std::vector<double>> mean;
  std::optional<std::vector<double>> variance;
  std::uint64_t count = 0;
  std::uint64_t missing_count = 0;
};

struct DiagnosticsState {
  std::uint64_t n = 0;
  std::uint64_t d = 0;
  std::uint32_t schema_version = 1;
  std::string engine_version;
  std::optional<std::uint64_t> runtime_ms;
  std::vector<std::string> notes;
  std::vector<std::string> warnings;
  std::string algorithm;
  std::string cost_model;
  std::optional<std::uint64_t> seed;
  std::string repro_mode;  // "strict", "balanced" or "fast"
  std::optional<std::uint64_t> thread_count;
  std::optional<std::string> blas_backend;
  std::optional<std::vector<std::string>> cpu_features;
  std::optional<BuildInfoState> build;
  std::optional<std::string> params_json;  // compact JSON text, parsed on each read
  std::optional<PruningStatsState> pruning_stats;
  std::optional<std::string> missing_policy_applied;
  std::optional<double> missing_fraction;
  std::optional<std::uint64_t> effective_sample_count;
};

struct OfflineChangePointResultState {
  std::vector<std::uint64_t> breakpoints;
  std::vector<std::uint64_t> change_points;
  std::optional<std::vector<double>> scores;
  std::optional<std::vector<SegmentStatsState>> segments;
  DiagnosticsState diagnostics;
};

struct OnlineStepResultState {
  std::uint64_t t = 0;
  double p_change = 0.0;
  bool alert = false;
  std::optional<std::string> alert_reason;
  std::uint64_t run_length_mode = 0;
  double run_length_mean = 0.0;
  std::optional<std::uint64_t> processing_latency_us;
};

// New objects of the result classes; null with an exception set.
PyObject* new_build_info(BuildInfoState state);
PyObject* new_pruning_stats(PruningStatsState state);
PyObject* new_segment_stats(SegmentStatsState state);
PyObject* new_diagnostics(DiagnosticsState state);
PyObject* new_offline_change_point_result(OfflineChangePointResultState state);
PyObject* new_online_step_result(OnlineStepResultState state);

// The text forms of the representations.
std::string build_info_repr(const BuildInfoState& s);
std::string pruning_stats_repr(const PruningStatsState& s);
std::string segment_stats_repr(const SegmentStatsState& s);
std::string diagnostics_repr(const DiagnosticsState& s);
std::string offline_change_point_result_repr(const OfflineChangePointResultState& s);
std::string online_step_result_repr(const OnlineStepResultState& s);

}  // namespace lunor::py
