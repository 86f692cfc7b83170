// A series copied out of a Python input: engine-owned, row-major, holding no
// Python object, so views over it can be used without the interpreter lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/missing.hpp"
#include "core/time_series.hpp"

namespace lunor::py {

struct OwnedSeries {
  // n*d cells, cell (t, j) at t*d + j, in the input's own float type.
  std::variant<std::vector<float>, std::vector<double>> values;
  std::vector<std::string> notes;
  std::optional<std::vector<std::int64_t>> time;
  std::uint64_t n = 0;
  std::uint64_t d = 0;
  MissingPolicy missing_policy = MissingPolicy::Error;

  bool is_f32() const noexcept { return std::holds_alternative<std::vector<float>>(values); }

  // A CContiguous view without mask; the series must outlive it.
  Result<TimeSeriesView> view() const {
    const SeriesValues cells = is_f32() ? SeriesValues::f32(std::get<std::vector<float>>(values))
                                        : SeriesValues::f64(std::get<std::vector<double>>(values));
    TimeIndex index = TimeIndexNone{};
    if (time) index = TimeIndexExplicit{*time};
    return TimeSeriesView::create(cells, n, d, CContiguous{}, std::nullopt, index, missing_policy);
  }
};

}  // namespace lunor::py
