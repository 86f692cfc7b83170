// The JSON codecs of the run record, apart from diagnostics.hpp so that code
// which only fills a record does not take in the JSON reader and codecs.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>

#include "core/diagnostics.hpp"
#include "core/json_codec.hpp"
#include "core/repro.hpp"

// The stored forms of the three records (JSON objects keyed by field name, in
// field order). A Diagnostics object writes every key, absent values as null,
// except "build", which is left out when absent; a BuildInfo object leaves out
// every absent field.
namespace lunor::json {

template <>
struct Codec<ReproMode> {
  // The stored names "Strict", "Balanced", "Fast" as a string; on reading
  // also the object form {"Balanced": null}.
  template <class R>
  static Parsed<ReproMode> read(R& r);
  static void write(Writer& w, ReproMode m) { w.string(repro_mode_name(m)); }
};

template <>
struct Record<PruningStats> {
  static constexpr std::string_view expecting = "struct PruningStats";
  static constexpr auto fields =
      std::make_tuple(field("candidates_considered", &PruningStats::candidates_considered),
                      field("candidates_pruned", &PruningStats::candidates_pruned));
};

template <>
struct Record<BuildInfo> {
  static constexpr std::string_view expecting = "struct BuildInfo";
  static constexpr auto fields = std::make_tuple(
      field_omitted_when_absent("git_sha", &BuildInfo::git_sha),
      field_omitted_when_absent("git_dirty", &BuildInfo::git_dirty),
      field_omitted_when_absent("compiler_version", &BuildInfo::compiler_version),
      field_omitted_when_absent("target_triple", &BuildInfo::target_triple),
      field_omitted_when_absent("profile", &BuildInfo::profile),
      field_omitted_when_absent("features", &BuildInfo::features),
      field_omitted_when_absent("abi", &BuildInfo::abi));
};

template <>
struct Record<Diagnostics> {
  static constexpr std::string_view expecting = "struct Diagnostics";
  static constexpr auto fields = std::make_tuple(
      field("n", &Diagnostics::n), field("d", &Diagnostics::d), field("schema_version", &Diagnostics::schema_version),
      field("engine_version", &Diagnostics::engine_version), field("runtime_ms", &Diagnostics::runtime_ms),
      field("notes", &Diagnostics::notes), field("warnings", &Diagnostics::warnings),
      field("algorithm", &Diagnostics::algorithm), field("cost_model", &Diagnostics::cost_model),
      field("seed", &Diagnostics::seed), field("repro_mode", &Diagnostics::repro_mode),
      field("thread_count", &Diagnostics::thread_count), field("blas_backend", &Diagnostics::blas_backend),
      field("cpu_features", &Diagnostics::cpu_features), field_omitted_when_absent("build", &Diagnostics::build),
      field("params_json", &Diagnostics::params_json), field("pruning_stats", &Diagnostics::pruning_stats),
      field("missing_policy_applied", &Diagnostics::missing_policy_applied),
      field("missing_fraction", &Diagnostics::missing_fraction),
      field("effective_sample_count", &Diagnostics::effective_sample_count));
};

namespace detail {
inline constexpr std::string_view kReproModeNames[] = {"Strict", "Balanced", "Fast"};
}

template <class R>
Parsed<ReproMode> Codec<ReproMode>::read(R& r) {
  return r.read_enum(detail::kReproModeNames, [](std::size_t index, auto& variant) -> Parsed<ReproMode> {
    LUNOR_TRY(variant.unit());
    return static_cast<ReproMode>(index);
  });
}

}  // namespace lunor::json
