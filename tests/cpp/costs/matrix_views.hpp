// Views over a logical n x d matrix in every storage form the models read:
// C order, F order, a strided view, each in F64 and F32.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/time_series.hpp"

namespace lunor::matrix_views {

// A view over storage it owns (views only borrow).
struct MatrixView {
  std::vector<double> f64;
  std::vector<float> f32;
  std::optional<TimeSeriesView> view;
  operator const TimeSeriesView&() const { return *view; }  // NOLINT: used where a view is expected
};

enum class Storage { C, F, Strided };

inline std::string storage_name(Storage s) {
  return s == Storage::C ? "C" : s == Storage::F ? "F" : "strided";
}

// `rows` is the logical matrix, row-major. With f32 the values are narrowed
// first, so `widened(rows)` gives the doubles the model sees.
inline std::unique_ptr<MatrixView> make_view(const std::vector<double>& rows, std::uint64_t n, std::uint64_t d,
                                            Storage storage = Storage::C, bool f32 = false) {
  auto owned = std::make_unique<MatrixView>();
  std::vector<double> stored(n * d);
  MemoryLayout layout = CContiguous{};
  for (std::uint64_t t = 0; t < n; ++t) {
    for (std::uint64_t j = 0; j < d; ++j) {
      const std::uint64_t idx = storage == Storage::C ? t * d + j : j * n + t;
      stored[idx] = rows[t * d + j];
    }
  }
  if (storage == Storage::F) layout = FContiguous{};
  if (storage == Storage::Strided) layout = Strided{1, static_cast<std::int64_t>(n)};
  Result<TimeSeriesView> view = LunorError::cancelled();
  if (f32) {
    owned->f32.assign(stored.begin(), stored.end());
    view = TimeSeriesView::create(SeriesValues::f32(owned->f32), n, d, layout, std::nullopt, TimeIndexNone{},
                                  MissingPolicy::Error);
  } else {
    owned->f64 = std::move(stored);
    view = TimeSeriesView::from_f64(owned->f64, n, d, layout, std::nullopt, TimeIndexNone{}, MissingPolicy::Error);
  }
  if (!view.ok()) throw std::runtime_error(view.error().message());
  owned->view.emplace(*view);
  return owned;
}

// A view with raw storage and layout, for the read-failure cases.
inline std::unique_ptr<MatrixView> make_raw_view(std::vector<double> storage, std::uint64_t n, std::uint64_t d,
                                                MemoryLayout layout,
                                                std::optional<std::span<const std::uint8_t>> mask = std::nullopt,
                                                MissingPolicy policy = MissingPolicy::Error) {
  auto owned = std::make_unique<MatrixView>();
  owned->f64 = std::move(storage);
  auto view = TimeSeriesView::from_f64(owned->f64, n, d, layout, mask, TimeIndexNone{}, policy);
  if (!view.ok()) throw std::runtime_error(view.error().message());
  owned->view.emplace(*view);
  return owned;
}

inline std::vector<double> widened(const std::vector<double>& rows) {
  std::vector<double> out;
  out.reserve(rows.size());
  for (double x : rows) out.push_back(static_cast<double>(static_cast<float>(x)));
  return out;
}

// Piecewise series: a few blocks with different location and scale, so
// segments both within and across blocks occur.
inline std::vector<double> random_rows(std::uint64_t n, std::uint64_t d, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> rows(n * d);
  for (std::uint64_t t = 0; t < n; ++t) {
    const double level = (t * 3 / n) * 2.5 - 2.0;
    for (std::uint64_t j = 0; j < d; ++j) rows[t * d + j] = level + (1.0 + j) * noise(rng);
  }
  return rows;
}

}  // namespace lunor::matrix_views
