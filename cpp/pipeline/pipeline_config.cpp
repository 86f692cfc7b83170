/*
 * Turns a PipelineSpec into a checked PipelineConfig, returning the first failed check as
 * InvalidInput. An offline spec needs a concrete cost and a stopping rule equal to the one its
 * detector configuration carries, and it may take a seed only for WBS. The checked config copies
 * the detector and writes that seed into the copy. An online spec must have cost None and no
 * stopping rule. detector_stopping reads the stopping rule from whichever detector alternative is
 * held.
 */
#include <string>
#include <utility>

#include "core/text.hpp"
#include "pipeline/recommendation.hpp"

namespace lunor {

namespace {

// The detector's name in the stopping-consistency message.
const char* stopping_message_word(const OfflineDetectorConfig& config) noexcept {
  // One overload per detector alternative, so std::visit always finds a name for the message.
  struct Word {
    const char* operator()(const PeltConfig&) const noexcept { return "pelt"; }
    const char* operator()(const BinSegConfig&) const noexcept { return "binseg"; }
    const char* operator()(const FpopConfig&) const noexcept { return "fpop"; }
    const char* operator()(const WbsConfig&) const noexcept { return "wbs"; }
    const char* operator()(const DynpConfig&) const noexcept { return "segneigh (dynp)"; }
  };
  return std::visit(Word{}, config);
}

}  // namespace

const Stopping& detector_stopping(const OfflineDetectorConfig& config) noexcept {
  // Every offline alternative has a `stopping` member, and the reference points into `config`, so
  // it is valid only while `config` lives.
  return std::visit([](const auto& c) -> const Stopping& { return c.stopping; }, config);
}

// The checks run in a fixed order: cost, presence of stopping, agreement of the two stopping
// rules, then seed. So a spec with cost None and no stopping reports only the cost.
Result<PipelineConfig> PipelineSpec::to_pipeline_config() const {
  if (const auto* offline = std::get_if<OfflineDetectorConfig>(&detector)) {
    if (cost == CostConfig::None) return LunorError::invalid_input("offline pipeline requires a concrete offline cost");
    if (!stopping) return LunorError::invalid_input("offline pipeline requires stopping configuration");
    const Stopping& own = detector_stopping(*offline);
    // Equality of penalties is floating-point equality: a NaN never matches.
    if (!(own == *stopping)) {
      return LunorError::invalid_input(text::format(
          "offline pipeline has inconsistent stopping configuration for detector={}: detector.stopping={}, "
          "pipeline.stopping={}",
          stopping_message_word(*offline), stopping_debug(own), stopping_debug(*stopping)));
    }
    // Only WBS takes a seed; `wbs` also guarantees that the std::get below finds a WbsConfig.
    const bool wbs = std::holds_alternative<WbsConfig>(*offline);
    if (seed && !wbs) return LunorError::invalid_input("offline pipeline seed is only supported for detector=wbs");
    // The detector is copied from the spec, so writing the seed changes only the resolved config,
    // never the spec.
    OfflinePipelineConfig resolved{constraints, *offline, cost};
    if (seed) std::get<WbsConfig>(resolved.detector).seed = *seed;
    return PipelineConfig{std::move(resolved)};
  }
  // The detector variant has two alternatives, so anything that is not offline is online.
  const auto& online = std::get<OnlineDetectorChoice>(detector);
  if (cost != CostConfig::None) return LunorError::invalid_input("online pipeline must use CostConfig::None");
  if (stopping) return LunorError::invalid_input("online pipeline must not include stopping configuration");
  return PipelineConfig{OnlinePipelineConfig{online}};
}

}  // namespace lunor
