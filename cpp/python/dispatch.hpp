// From a detector kind and a cost model to the detector instance that runs on
// a series. Nothing here touches a Python object, so all of it runs with the
// interpreter lock released.
#pragma once

#include <string>
#include <vector>

#include "core/constraints.hpp"
#include "core/error.hpp"
#include "core/repro.hpp"
#include "core/results.hpp"
#include "core/stopping.hpp"
#include "core/time_series.hpp"
#include "owned_series.hpp"
#include "preprocess/preprocess.hpp"
#include "selectors.hpp"

namespace lunor::py {

// Builds the kind's configuration around `stopping` (consumed on every path),
// checks it and runs the instance for the cost model on `view` in HardFail
// mode without progress, telemetry or cancellation.
Result<OfflineChangePointResult> detect_with_view(OfflineDetectorKind kind, PyCostModel cost,
                                                  const TimeSeriesView& view, const Constraints& constraints,
                                                  Stopping stopping, ReproMode repro);

// The same over a view of an owned series.
Result<OfflineChangePointResult> detect_with_spec(OfflineDetectorKind kind, PyCostModel cost,
                                                  const OwnedSeries& series, const Constraints& constraints,
                                                  Stopping stopping, ReproMode repro);

// A result of the explicit options with the notes of its preprocessing steps.
struct ExplicitRun {
  OfflineChangePointResult result;
  std::vector<std::string> preprocess_notes;
};

// View, optional preprocessing (one note per applied step), then the
// detector. The notes are returned only with a result.
Result<ExplicitRun> run_explicit(const OwnedSeries& series, const PreprocessPipeline* preprocess,
                                 OfflineDetectorKind kind, PyCostModel cost, const Constraints& constraints,
                                 Stopping stopping, ReproMode repro);

// "preprocess:{step} {params joined by '; '}", or "preprocess:{step} applied"
// for a step without parameter texts.
std::string preprocess_note(const StepReport& report);

}  // namespace lunor::py
