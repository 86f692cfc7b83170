// Views over storage the test owns (views only borrow their values).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/time_series.hpp"

namespace lunor::testing_views {

struct F32Storage {};

struct OwnedView {
  std::vector<double> values;
  std::vector<float> values32;
  TimeSeriesView view;

  OwnedView(std::vector<double> xs, std::uint64_t n, std::uint64_t d, MemoryLayout layout = CContiguous{})
      : values(std::move(xs)),
        view(*TimeSeriesView::from_f64(values, n, d, layout, std::nullopt, TimeIndexNone{}, MissingPolicy::Error)) {}
  // The same values narrowed to 32-bit storage.
  OwnedView(F32Storage, std::vector<float> xs, std::uint64_t n, std::uint64_t d, MemoryLayout layout = CContiguous{})
      : values32(std::move(xs)),
        view(*TimeSeriesView::create(SeriesValues::f32(values32), n, d, layout, std::nullopt, TimeIndexNone{},
                                     MissingPolicy::Error)) {}
  OwnedView(const OwnedView&) = delete;
  OwnedView& operator=(const OwnedView&) = delete;
  operator const TimeSeriesView&() const { return view; }  // NOLINT: used where a view is expected
};

// Cell (t, j) of storage under a layout, located by hand.
inline std::int64_t cell_of(const MemoryLayout& layout, std::uint64_t n, std::uint64_t d, std::uint64_t t,
                            std::uint64_t j) {
  if (std::holds_alternative<CContiguous>(layout)) return static_cast<std::int64_t>(t * d + j);
  if (std::holds_alternative<FContiguous>(layout)) return static_cast<std::int64_t>(j * n + t);
  const auto& s = std::get<Strided>(layout);
  return static_cast<std::int64_t>(t) * s.row_stride + static_cast<std::int64_t>(j) * s.col_stride;
}

// The n x d matrix of a storage read through a layout, as columns.
template <class T>
std::vector<std::vector<double>> columns_of(const std::vector<T>& storage, const MemoryLayout& layout,
                                            std::uint64_t n, std::uint64_t d) {
  std::vector<std::vector<double>> cols(d, std::vector<double>(n));
  for (std::uint64_t j = 0; j < d; ++j)
    for (std::uint64_t t = 0; t < n; ++t) cols[j][t] = static_cast<double>(storage[cell_of(layout, n, d, t, j)]);
  return cols;
}

}  // namespace lunor::testing_views
