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

  // The view checked when the series was made, reused while it still reads
  // exactly these cells (a copied or altered series is checked again).
  std::optional<TimeSeriesView> checked;

  // A CContiguous view without mask; the series must outlive it. `scan` as
  // TimeSeriesView::create takes it, for the cells as they are now.
  Result<TimeSeriesView> view(CellScan scan = CellScan::Full) const {
    if (checked && reads_own_cells(*checked)) return *checked;
    const SeriesValues cells = is_f32() ? SeriesValues::f32(std::get<std::vector<float>>(values))
                                        : SeriesValues::f64(std::get<std::vector<double>>(values));
    TimeIndex index = TimeIndexNone{};
    if (time) index = TimeIndexExplicit{*time};
    return TimeSeriesView::create(cells, n, d, CContiguous{}, std::nullopt, index, missing_policy, scan);
  }

 private:
  bool reads_own_cells(const TimeSeriesView& v) const {
    const SeriesValues& seen = v.values();
    const bool same_cells =
        seen.is_f32() == is_f32() &&
        (is_f32() ? seen.as_f32().data() == std::get<std::vector<float>>(values).data() &&
                        seen.size() == std::get<std::vector<float>>(values).size()
                  : seen.as_f64().data() == std::get<std::vector<double>>(values).data() &&
                        seen.size() == std::get<std::vector<double>>(values).size());
    if (!same_cells || v.n() != n || v.d() != d || v.missing_policy() != missing_policy) return false;
    const auto* stamps = std::get_if<TimeIndexExplicit>(&v.time());
    if (!time) return stamps == nullptr;
    return stamps != nullptr && stamps->stamps.data() == time->data() && stamps->stamps.size() == time->size();
  }
};

}  // namespace lunor::py
