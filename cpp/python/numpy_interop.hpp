// NumPy arrays to series: the checks of shape and element type, the copy into
// row-major storage with its layout notes, and the one validation as a view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/missing.hpp"
#include "numpy_borrow.hpp"
#include "owned_series.hpp"
#include "py_ref.hpp"

namespace lunor::py::numpy_interop {

// An input array read in place: its reference and a shared read borrow of its
// memory, both released when this is dropped (interpreter lock held).
template <class T>
struct BorrowedCells {
  PyRef array;  // declared first: outlives the borrow
  ArrayReadBorrow borrow;
  const T* data = nullptr;
  std::size_t count = 0;
};

using ValueStorage =
    std::variant<BorrowedCells<float>, BorrowedCells<double>, std::vector<float>, std::vector<double>>;
using TimeStorage = std::variant<std::monostate, BorrowedCells<std::int64_t>, std::vector<std::int64_t>>;

// The parsed input, which may still read the caller's array.
struct ParsedSeries {
  ValueStorage values = std::vector<double>();
  std::vector<std::string> notes;
  TimeStorage time;
  std::uint64_t n = 0;
  std::uint64_t d = 0;
  MissingPolicy missing_policy = MissingPolicy::Error;

  // Copies whatever is still borrowed and releases the array. Interpreter
  // lock held when anything is borrowed. `copied_finite`, when given, is set
  // to whether the cells were copied here and every one found finite.
  Result<OwnedSeries> into_owned(bool* copied_finite = nullptr) &&;
};

// Checks and stores `x` (a NumPy array) with an optional time index array.
// nullopt with a Python exception set on failure; everything taken so far is
// released. Interpreter lock held. Without `check_values` the cells are left
// for the caller to check as a view (done once, on the owned copy).
std::optional<ParsedSeries> parse_numpy_series(PyObject* x, PyObject* time, MissingPolicy missing_policy,
                                               bool require_f64, bool check_values = true);

// str(dtype) for messages, or "<unknown dtype>". Never fails.
std::string dtype_name(PyObject* dtype);

// Copies a one-dimensional datetime64[ns] array of length n as nanosecond
// counts, noting a strided layout. nullopt with a Python exception set.
std::optional<std::vector<std::int64_t>> parse_datetime_ns_time_storage(PyObject* time, std::uint64_t n,
                                                                        std::vector<std::string>& notes);

}  // namespace lunor::py::numpy_interop

namespace lunor::py {

// The one way every entry point turns an array-like into an owned series:
// numpy.asarray, the checks, one copy, no time index, MissingPolicy::Error.
// nullopt with a Python exception set. Interpreter lock held. When the values
// are refused for a NaN or an infinity and `refused_row` is given, it is set
// to the row that holds the first of them.
std::optional<OwnedSeries> parse_owned_series(PyObject* x, std::uint64_t* refused_row = nullptr);

}  // namespace lunor::py
