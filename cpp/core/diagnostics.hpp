// The run record every offline result carries: sizes, method, cost model, run
// time, notes and warnings, pruning counts, the build that produced it and a
// few optional descriptive fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_value.hpp"
#include "core/repro.hpp"

namespace lunor {

// Candidate counters of a pruning search.
struct PruningStats {
  std::uint64_t candidates_considered = 0;  // candidate split positions examined
  std::uint64_t candidates_pruned = 0;      // candidate split positions removed by pruning

  friend bool operator==(const PruningStats&, const PruningStats&) = default;
};

// The engine build that produced a record. Every field is optional.
struct BuildInfo {
  std::optional<std::string> git_sha;           // source revision (12 hexadecimal digits)
  std::optional<bool> git_dirty;                // uncommitted changes in the source tree
  std::optional<std::string> compiler_version;  // the compiler that built the engine
  std::optional<std::string> target_triple;     // target platform of the build
  std::optional<std::string> profile;           // build profile, "release" or "debug"
  std::optional<std::vector<std::string>> features;  // features of the build and of its binding
  std::optional<std::string> abi;               // ABI tag of the binding that loaded the engine

  // The build's own description: the texts the build system fixed (each
  // absent when empty or white space only), git_dirty false, no features and
  // no ABI tag.
  static BuildInfo from_compile_time_env();
  // True when all seven fields are absent.
  bool all_absent() const noexcept;

  friend bool operator==(const BuildInfo&, const BuildInfo&) = default;
};

// The run record. A default-constructed record is the starting record of
// every detector: n 0, d 0, schema version 1, engine version "0.1.0",
// Balanced, empty texts and lists, the compile-time build, every other
// optional field absent.
struct Diagnostics {
  std::uint64_t n = 0;                       // rows of the series the run worked on
  std::uint64_t d = 0;                       // dimensions of that series
  std::uint32_t schema_version = 1;          // version of the stored form
  std::optional<std::string> engine_version = std::string("0.1.0");
  std::optional<std::uint64_t> runtime_ms;   // run time of the detection, as the detector measured it
  std::vector<std::string> notes;            // plain-language notes, in the order added
  std::vector<std::string> warnings;         // plain-language warnings, in the order added
  std::string algorithm;                     // search method, such as "pelt"
  std::string cost_model;                    // segment cost model, such as "l2_mean"
  std::optional<std::uint64_t> seed;         // seed of a randomised search
  ReproMode repro_mode = ReproMode::Balanced;
  std::optional<std::uint64_t> thread_count;
  std::optional<std::string> blas_backend;
  std::optional<std::vector<std::string>> cpu_features;
  std::optional<BuildInfo> build = BuildInfo::from_compile_time_env();
  std::optional<json::Value> params_json;    // the run's parameters as a generic JSON value
  std::optional<PruningStats> pruning_stats;
  std::optional<std::string> missing_policy_applied;
  std::optional<double> missing_fraction;
  std::optional<std::uint64_t> effective_sample_count;

  friend bool operator==(const Diagnostics&, const Diagnostics&) = default;
};

// Adds the binding's build context to a record: features (empty and
// white-space-only entries dropped, the rest sorted byte-wise without
// repeats) replace the build's features unless none remain; an ABI tag that
// is not blank replaces the build's ABI tag. A record without a build starts
// from the compile-time build; a build left with no field present is removed.
void enrich_diagnostics_build(Diagnostics& diagnostics, std::optional<std::vector<std::string>> features,
                              std::optional<std::string> abi);

}  // namespace lunor
