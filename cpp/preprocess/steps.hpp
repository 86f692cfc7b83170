// The four preprocessing transformations. Each works in place on the
// row-major cells of an n-by-d series, treats every dimension as its own
// univariate series fitted on its non-NaN cells, leaves NaN cells NaN and
// returns the report of the step. Every pass over a column asks `poll`, and
// an interrupt it reports ends the step with Cancelled. Only
// PreprocessPipeline::apply calls them.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "core/execution_context.hpp"
#include "preprocess/preprocess.hpp"

namespace lunor::preprocess_steps {

Result<StepReport> detrend(std::vector<double>& values, std::uint64_t n, std::uint64_t d,
                           const DetrendMethod& method, PassPoll& poll);
Result<StepReport> deseasonalize(std::vector<double>& values, std::uint64_t n, std::uint64_t d,
                                 const DeseasonalizeMethod& method, PassPoll& poll);
Result<StepReport> winsorize(std::vector<double>& values, std::uint64_t n, std::uint64_t d,
                             const WinsorizeConfig& config, PassPoll& poll);
Result<StepReport> robust_scale(std::vector<double>& values, std::uint64_t n, std::uint64_t d,
                                const RobustScaleConfig& config, PassPoll& poll);

}  // namespace lunor::preprocess_steps
