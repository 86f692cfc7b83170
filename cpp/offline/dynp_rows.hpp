// The inner loop of the segment-neighbourhood sweep: for one end endpoint,
// the smallest previous[j] + cost(endpoints[j], end) over a range of starts j,
// the first such j on ties, skipping starts whose previous entry is +inf.
//
// A scanner answers a whole range at once and leaves the counting, budgets
// and run controls to the sweep, which hands it only ranges in which none of
// those can fire. The default scanner asks the model for each cost. The L2
// mean cost has a vectorised scanner over contiguous columns (the endpoint
// positions and the prefix sums at each endpoint); it performs the model's
// operations in the model's order for every start, so the costs, the totals
// and the chosen starts are bit for bit those of the default scanner.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "costs/l2.hpp"
#include "costs/model.hpp"

namespace lunor::dynp {

// What scanning one range of starts found.
struct RowScan {
  // Starts whose cost was taken: those with a finite previous entry, up to
  // and including the failing one.
  std::uint64_t evaluated = 0;
  // A cost or a candidate total that is not finite stops the scan.
  bool failed = false;
  std::uint64_t failed_start = 0;  // endpoint index
  double failed_cost = 0.0;
};

// The running best of one end: the smallest total so far and its start
// (DynpBackpointers::kNone while there is none).
struct RowBest {
  double value;
  std::uint64_t start;
};

// Starts lo .. hi - 1 in ascending order, one segment_cost call each.
template <CostModel C>
RowScan scan_starts_each(const C& model, const typename C::Cache& cache, const std::uint64_t* ends,
                         const double* previous, std::uint64_t lo, std::uint64_t hi, std::uint64_t end_index,
                         RowBest& best) {
  RowScan out;
  const std::uint64_t end = ends[end_index];
  for (std::uint64_t j = lo; j < hi; ++j) {
    if (!std::isfinite(previous[j])) continue;
    ++out.evaluated;
    const double cost = model.segment_cost(cache, ends[j], end);
    const double candidate = cost + previous[j];
    if (!std::isfinite(cost) || !std::isfinite(candidate)) [[unlikely]] {
      out.failed = true;
      out.failed_start = j;
      out.failed_cost = cost;
      return out;
    }
    // j ascends, so among equal totals the earliest start is kept.
    if (candidate < best.value) best = RowBest{candidate, j};
  }
  return out;
}

template <CostModel C>
class RowScanner {
 public:
  RowScanner(const C& model, const typename C::Cache& cache, const std::vector<std::uint64_t>& endpoints)
      : model_(model), cache_(cache), ends_(endpoints.data()) {}

  // What the scanner reads of the cache ahead of the scans, a piece of
  // endpoints at a time, each followed by `after_piece(endpoints)`, whose
  // error ends the preparation: nothing for most models.
  template <class AfterPiece>
  Status prepare(AfterPiece&& /*after_piece*/) {
    return {};
  }

  RowScan scan(const double* previous, std::uint64_t lo, std::uint64_t hi, std::uint64_t end_index,
               RowBest& best) const {
    return scan_starts_each(model_, cache_, ends_, previous, lo, hi, end_index, best);
  }

 private:
  const C& model_;
  const typename C::Cache& cache_;
  const std::uint64_t* ends_;
};

// The L2 columns of the endpoints: position (as a double) and, per
// dimension, the prefix sum and the prefix sum of squares at each endpoint;
// dimension k of a column starts at k * stride.
struct L2EndpointColumns {
  const double* position;
  const double* sum;
  const double* square;
  std::size_t dims;
  std::size_t stride;
};

// The same at the end of the segments: one value per dimension.
struct L2SegmentEnd {
  double position;
  const double* sum;
  const double* square;
};

// The vectorised scan of starts lo .. hi - 1. Answers false, leaving `best`
// and `evaluated` untouched, when some cost or total is not finite: the
// caller then rescans the range start by start to report the first one.
bool scan_l2_starts(const L2EndpointColumns& columns, const double* previous, std::size_t lo, std::size_t hi,
                    const L2SegmentEnd& end, RowBest& best, std::uint64_t& evaluated);

// The lane counts this processor can run, widest first (the widest is the
// one scan_l2_starts uses), and the scan at a given one of them, so that
// every width can be checked against the others.
std::vector<std::size_t> supported_l2_scan_lanes();
bool scan_l2_starts_with(std::size_t lanes, const L2EndpointColumns& columns, const double* previous,
                         std::size_t lo, std::size_t hi, const L2SegmentEnd& end, RowBest& best,
                         std::uint64_t& evaluated);

template <>
class RowScanner<CostL2Mean> {
 public:
  // May throw std::bad_alloc (the columns); they are filled by prepare.
  RowScanner(const CostL2Mean& model, const L2Cache& cache, const std::vector<std::uint64_t>& endpoints)
      : model_(model), cache_(cache), ends_(endpoints.data()), m_(endpoints.size()) {
    // Positions are exact as doubles below 2^53, so the segment lengths the
    // kernel forms equal the model's.
    if (cache.n >= (std::uint64_t{1} << 53)) return;
    const std::size_t dims = static_cast<std::size_t>(cache.d);
    position_.reserve(m_);
    sum_.reserve(m_ * dims);
    square_.reserve(m_ * dims);
    end_sum_.resize(dims);
    end_square_.resize(dims);
    columns_ = L2EndpointColumns{position_.data(), sum_.data(), square_.data(), dims, m_};
    fits_ = true;
  }

  // The columns, written a piece of endpoints at a time (see the generic
  // prepare), each list growing as it is written; the scans use them once
  // this has succeeded, and score start by start before.
  template <class AfterPiece>
  Status prepare(AfterPiece&& after_piece) {
    if (!fits_) return {};
    const std::size_t stride = static_cast<std::size_t>(cache_.n) + 1;
    LUNOR_TRY(run_in_pieces(
        m_, kPassPiece,
        [&](std::uint64_t first, std::uint64_t last) {
          position_.resize(last);
          for (std::size_t j = first; j < last; ++j) position_[j] = static_cast<double>(ends_[j]);
        },
        after_piece));
    for (std::size_t k = 0; k < columns_.dims; ++k) {
      const double* sums = cache_.sum_prefix.data() + k * stride;
      const double* squares = cache_.sq_prefix.data() + k * stride;
      LUNOR_TRY(run_in_pieces(
          m_, kPassPiece,
          [&](std::uint64_t first, std::uint64_t last) {
            sum_.resize(k * m_ + last);
            square_.resize(k * m_ + last);
            for (std::size_t j = first; j < last; ++j) {
              sum_[k * m_ + j] = sums[ends_[j]];
              square_[k * m_ + j] = squares[ends_[j]];
            }
          },
          after_piece));
    }
    vectorised_ = true;
    return {};
  }
  RowScanner(const RowScanner&) = delete;
  RowScanner& operator=(const RowScanner&) = delete;

  RowScan scan(const double* previous, std::uint64_t lo, std::uint64_t hi, std::uint64_t end_index,
               RowBest& best) const {
    if (vectorised_) {
      const std::size_t e = static_cast<std::size_t>(end_index);
      for (std::size_t k = 0; k < columns_.dims; ++k) {
        end_sum_[k] = sum_[k * columns_.stride + e];
        end_square_[k] = square_[k * columns_.stride + e];
      }
      const L2SegmentEnd end{position_[e], end_sum_.data(), end_square_.data()};
      RowScan out;
      if (scan_l2_starts(columns_, previous, static_cast<std::size_t>(lo), static_cast<std::size_t>(hi), end, best,
                         out.evaluated)) {
        return out;
      }
    }
    return scan_starts_each(model_, cache_, ends_, previous, lo, hi, end_index, best);
  }

 private:
  const CostL2Mean& model_;
  const L2Cache& cache_;
  const std::uint64_t* ends_;
  std::size_t m_ = 0;
  // Positions fit the kernel (see the constructor); the columns are ready.
  bool fits_ = false;
  bool vectorised_ = false;
  std::vector<double> position_;
  std::vector<double> sum_;
  std::vector<double> square_;
  // Scratch: the end's values, one per dimension.
  mutable std::vector<double> end_sum_;
  mutable std::vector<double> end_square_;
  L2EndpointColumns columns_{};
};

}  // namespace lunor::dynp
