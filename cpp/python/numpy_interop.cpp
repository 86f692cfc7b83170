#define LUNOR_NUMPY_API_OWNER
#include "numpy_interop.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <span>

#include "core/memory_advice.hpp"
#include "core/text.hpp"
#include "core/time_series.hpp"
#include "error_map.hpp"
#include "gil.hpp"
#include "numpy_api.hpp"

namespace lunor::py {

bool ensure_numpy_api() {
  if (PyArray_API != nullptr) return true;
  // Imports numpy's multiarray module through its array-API capsule and
  // checks that the running NumPy offers the API version this build targets.
  return _import_array() >= 0;
}

}  // namespace lunor::py

namespace lunor::py::numpy_interop {

namespace {

constexpr const char* kUpcastNote = "upcast from float32 to float64 (cost model requires f64)";
constexpr const char* kTimeCopyNote = "copied time index from strided to contiguous layout";

PyArrayObject* as_array(PyObject* o) { return reinterpret_cast<PyArrayObject*>(o); }

// A vector with room for exactly `count` elements. A count it cannot hold
// fails as exhausted memory, never as a length error.
template <class T>
std::vector<T> with_capacity(std::uint64_t count) {
  std::vector<T> v;
  if (count > v.max_size()) throw std::bad_alloc();
  memory::reserve_for_one_write(v, static_cast<std::size_t>(count));
  return v;
}

std::uint64_t cell_count(std::uint64_t n, std::uint64_t d) {
  std::uint64_t cells = 0;
  // NumPy keeps the element count of an array within its index type.
  if (__builtin_mul_overflow(n, d, &cells)) throw std::bad_alloc();
  return cells;
}

// Whether the array's dtype is equivalent (kind, size, byte order) to the
// built-in type `typenum`; -1 with an exception set when NumPy fails.
int has_type(PyObject* array, int typenum) {
  PyArray_Descr* wanted = PyArray_DescrFromType(typenum);
  if (wanted == nullptr) return -1;
  const int same = PyArray_EquivTypes(PyArray_DESCR(as_array(array)), wanted) ? 1 : 0;
  Py_DECREF(wanted);
  return same;
}

bool is_c_block(PyObject* array) {
  return PyArray_IS_C_CONTIGUOUS(as_array(array)) && PyArray_ISALIGNED(as_array(array));
}

// Element (t, j) of a one- or two-dimensional array, in any strides.
template <class Src>
Src read_cell(const char* base, npy_intp s0, npy_intp s1, std::uint64_t t, std::uint64_t j) {
  const npy_intp offset = static_cast<npy_intp>(t) * s0 + static_cast<npy_intp>(j) * s1;
  Src v;
  std::memcpy(&v, base + offset, sizeof v);
  return v;
}

// Row-major copy of every cell, element by element, widening Src to Dst.
template <class Src, class Dst>
std::vector<Dst> copy_row_major(PyObject* array, std::uint64_t n, std::uint64_t d) {
  auto out = with_capacity<Dst>(cell_count(n, d));
  const char* base = PyArray_BYTES(as_array(array));
  const npy_intp* strides = PyArray_STRIDES(as_array(array));
  const npy_intp s0 = strides[0];
  const npy_intp s1 = PyArray_NDIM(as_array(array)) == 2 ? strides[1] : 0;
  for (std::uint64_t t = 0; t < n; ++t) {
    for (std::uint64_t j = 0; j < d; ++j) out.push_back(static_cast<Dst>(read_cell<Src>(base, s0, s1, t, j)));
  }
  return out;
}

// The same for an array whose cells lie in one row-major block.
template <class Src, class Dst>
std::vector<Dst> copy_block(PyObject* array, std::uint64_t count) {
  auto out = with_capacity<Dst>(count);
  const char* base = PyArray_BYTES(as_array(array));
  for (std::uint64_t i = 0; i < count; ++i) {
    Src v;
    std::memcpy(&v, base + i * sizeof(Src), sizeof v);
    out.push_back(static_cast<Dst>(v));
  }
  return out;
}

std::string layout_note(PyObject* array, std::uint64_t d) {
  if (d >= 2 && PyArray_IS_F_CONTIGUOUS(as_array(array))) return "copied from F-contiguous to C-contiguous layout";
  return "copied from strided to contiguous layout";
}

template <class T>
std::optional<BorrowedCells<T>> borrow_cells(PyObject* array, std::uint64_t count) {
  auto borrow = ArrayReadBorrow::acquire(array);
  if (!borrow) return std::nullopt;
  return BorrowedCells<T>{PyRef::borrow(array), std::move(*borrow),
                          reinterpret_cast<const T*>(PyArray_DATA(as_array(array))), static_cast<std::size_t>(count)};
}

// Built in place: moving a finished variant into the optional makes GCC
// believe the inactive alternatives' fields are read.
template <class Storage = ValueStorage, class V>
std::optional<Storage> in_storage(V&& cells) {
  return std::optional<Storage>(std::in_place, std::in_place_type<std::decay_t<V>>, std::forward<V>(cells));
}

// The values of an array of element type T as the series stores them: borrowed
// in place when C-contiguous, aligned and not to be widened; otherwise copied
// (widened to double when f64 is required), adding the layout and upcast notes
// that say so.
template <class T>
std::optional<ValueStorage> store_values(PyObject* array, std::uint64_t n, std::uint64_t d, bool require_f64,
                                         std::vector<std::string>& notes) {
  const std::uint64_t cells = cell_count(n, d);
  const bool c_contiguous = PyArray_IS_C_CONTIGUOUS(as_array(array));
  constexpr bool widen_needed = std::is_same_v<T, float>;
  const bool widen = widen_needed && require_f64;
  if (c_contiguous && !widen && PyArray_ISALIGNED(as_array(array))) {
    auto cells_ref = borrow_cells<T>(array, cells);
    if (!cells_ref) return std::nullopt;
    return in_storage(std::move(*cells_ref));
  }
  // Every other case reads the array once, under a borrow held for the copy.
  auto borrow = ArrayReadBorrow::acquire(array);
  if (!borrow) return std::nullopt;
  if (c_contiguous) {
    // Unaligned C-ordered memory is still one row-major block: copied as is,
    // without a layout note, since nothing about its order changes.
    if (widen) {
      notes.emplace_back(kUpcastNote);
      return in_storage(copy_block<T, double>(array, cells));
    }
    return in_storage(copy_block<T, T>(array, cells));
  }
  notes.push_back(layout_note(array, d));
  if (widen) {
    notes.emplace_back(kUpcastNote);
    return in_storage(copy_row_major<T, double>(array, n, d));
  }
  return in_storage(copy_row_major<T, T>(array, n, d));
}

std::optional<TimeStorage> store_time(PyObject* time, std::uint64_t n, std::vector<std::string>& notes) {
  if (!PyArray_Check(time)) {
    PyErr_SetString(PyExc_TypeError, "expected numpy.ndarray for time index");
    return std::nullopt;
  }
  const int nd = PyArray_NDIM(as_array(time));
  if (nd != 1) {
    PyErr_SetString(PyExc_ValueError, text::format("time index must be 1D with length n={}, got ndim={}", n, nd).c_str());
    return std::nullopt;
  }
  const auto len = static_cast<std::uint64_t>(PyArray_DIMS(as_array(time))[0]);
  if (len != n) {
    PyErr_SetString(PyExc_ValueError, text::format("time index length mismatch: got {}, expected n={}", len, n).c_str());
    return std::nullopt;
  }
  const int is_int64 = has_type(time, NPY_INT64);
  if (is_int64 < 0) return std::nullopt;
  if (is_int64 == 1) {
    const bool contiguous =
        (PyArray_IS_C_CONTIGUOUS(as_array(time)) || PyArray_IS_F_CONTIGUOUS(as_array(time))) &&
        PyArray_ISALIGNED(as_array(time));
    if (contiguous) {
      auto cells = borrow_cells<std::int64_t>(time, n);
      if (!cells) return std::nullopt;
      return in_storage<TimeStorage>(std::move(*cells));
    }
    auto borrow = ArrayReadBorrow::acquire(time);
    if (!borrow) return std::nullopt;
    notes.emplace_back(kTimeCopyNote);
    return in_storage<TimeStorage>(copy_row_major<std::int64_t, std::int64_t>(time, n, 1));
  }
  PyArray_Descr* ns = nullptr;
  PyRef ns_name(PyUnicode_FromString("M8[ns]"));
  if (!ns_name || !PyArray_DescrConverter(ns_name.get(), &ns)) return std::nullopt;
  const bool is_ns = PyArray_EquivTypes(PyArray_DESCR(as_array(time)), ns);
  Py_DECREF(ns);
  if (is_ns) {
    auto stamps = parse_datetime_ns_time_storage(time, n, notes);
    if (!stamps) return std::nullopt;
    return in_storage<TimeStorage>(std::move(*stamps));
  }
  PyErr_SetString(PyExc_TypeError,
                  text::format("expected int64 or datetime64[ns] for time index, got {}",
                               dtype_name(reinterpret_cast<PyObject*>(PyArray_DESCR(as_array(time)))))
                      .c_str());
  return std::nullopt;
}

template <class T>
std::span<const T> cells_of(const BorrowedCells<T>& b) {
  return {b.data, b.count};
}

}  // namespace

std::string dtype_name(PyObject* dtype) {
  PyRef text(PyObject_Str(dtype));
  std::optional<std::string> name;
  if (text) name = utf8(text.get());
  if (!name) {
    PyErr_Clear();
    return "<unknown dtype>";
  }
  return *name;
}

std::optional<std::vector<std::int64_t>> parse_datetime_ns_time_storage(PyObject* time, std::uint64_t n,
                                                                        std::vector<std::string>& notes) {
  const bool contiguous = PyArray_IS_C_CONTIGUOUS(as_array(time)) || PyArray_IS_F_CONTIGUOUS(as_array(time));
  if (!contiguous) notes.emplace_back(kTimeCopyNote);
  auto borrow = ArrayReadBorrow::acquire(time);
  if (!borrow) return std::nullopt;
  // datetime64[ns] cells are signed 64-bit nanosecond counts.
  return copy_row_major<std::int64_t, std::int64_t>(time, n, 1);
}

std::optional<ParsedSeries> parse_numpy_series(PyObject* x, PyObject* time, MissingPolicy missing_policy,
                                               bool require_f64, bool check_values) {
  if (!ensure_numpy_api()) return std::nullopt;
  if (!PyArray_Check(x)) {
    PyErr_SetString(PyExc_TypeError, "expected numpy.ndarray for x");
    return std::nullopt;
  }
  const int nd = PyArray_NDIM(as_array(x));
  if (nd != 1 && nd != 2) {
    PyErr_SetString(PyExc_ValueError, text::format("expected shape (n,) or (n, d), got ndim={}", nd).c_str());
    return std::nullopt;
  }
  ParsedSeries parsed;
  parsed.n = static_cast<std::uint64_t>(PyArray_DIMS(as_array(x))[0]);
  parsed.d = nd == 2 ? static_cast<std::uint64_t>(PyArray_DIMS(as_array(x))[1]) : 1;
  parsed.missing_policy = missing_policy;

  const int is_f64 = has_type(x, NPY_FLOAT64);
  if (is_f64 < 0) return std::nullopt;
  const int is_f32 = is_f64 == 1 ? 0 : has_type(x, NPY_FLOAT32);
  if (is_f32 < 0) return std::nullopt;
  std::optional<ValueStorage> values;
  if (is_f64 == 1) {
    values = store_values<double>(x, parsed.n, parsed.d, require_f64, parsed.notes);
  } else if (is_f32 == 1) {
    values = store_values<float>(x, parsed.n, parsed.d, require_f64, parsed.notes);
  } else {
    PyErr_SetString(PyExc_TypeError,
                    text::format("expected float32 or float64, got {}",
                                 dtype_name(reinterpret_cast<PyObject*>(PyArray_DESCR(as_array(x)))))
                        .c_str());
    return std::nullopt;
  }
  if (!values) return std::nullopt;
  parsed.values = std::move(*values);

  if (time != nullptr && time != Py_None) {
    auto stored = store_time(time, parsed.n, parsed.notes);
    if (!stored) return std::nullopt;
    parsed.time = std::move(*stored);
  }
  if (!check_values) return parsed;

  // Validation: only the check counts, the view is discarded.
  const SeriesValues cells = std::visit(
      [](const auto& v) -> SeriesValues {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, BorrowedCells<float>>) return SeriesValues::f32(cells_of(v));
        if constexpr (std::is_same_v<V, BorrowedCells<double>>) return SeriesValues::f64(cells_of(v));
        if constexpr (std::is_same_v<V, std::vector<float>>) return SeriesValues::f32(v);
        if constexpr (std::is_same_v<V, std::vector<double>>) return SeriesValues::f64(v);
      },
      parsed.values);
  TimeIndex index = TimeIndexNone{};
  if (const auto* b = std::get_if<BorrowedCells<std::int64_t>>(&parsed.time)) {
    index = TimeIndexExplicit{cells_of(*b)};
  } else if (const auto* o = std::get_if<std::vector<std::int64_t>>(&parsed.time)) {
    index = TimeIndexExplicit{*o};
  }
  auto view = TimeSeriesView::create(cells, parsed.n, parsed.d, CContiguous{}, std::nullopt, index, missing_policy);
  if (!view.ok()) {
    raise_lunor_error(std::move(view).error());
    return std::nullopt;
  }
  return parsed;
}

namespace {

// The borrowed cells copied, and whether every copied value is finite. The
// copy is made a slice at a time and each slice checked as it lands, while
// it is still in the nearest cache: the caller's array is read from memory
// once, for the copy and the check together. The check reads the copy, never
// the caller's cells, which another thread may change meanwhile. The slices
// are reported to the installed interrupt poll.
template <class T>
Result<std::vector<T>> copy_borrowed(const BorrowedCells<T>& b, const char* recheck_message, bool& finite) {
  // Re-check: what was read in place is still one aligned row-major block.
  if (!is_c_block(b.array.get())) return LunorError::invalid_input(recheck_message);
  auto out = with_capacity<T>(b.count);
  constexpr std::size_t kSlice = 2048;
  finite = true;
  PassPoll poll;
  for (std::size_t at = 0; at < b.count; at += kSlice) {
    const std::size_t len = std::min(kSlice, b.count - at);
    out.insert(out.end(), b.data + at, b.data + at + len);
    finite &= all_finite(std::span<const T>(out.data() + at, len));
    LUNOR_TRY(poll.piece_done(len));
  }
  return out;
}

}  // namespace

Result<OwnedSeries> ParsedSeries::into_owned(bool* copied_finite) && {
  OwnedSeries owned;
  bool finite = false;
  if (auto* b32 = std::get_if<BorrowedCells<float>>(&values)) {
    LUNOR_ASSIGN(auto copy, copy_borrowed(*b32, "internal error: expected contiguous borrowed f32 values", finite));
    owned.values = std::move(copy);
  } else if (auto* b64 = std::get_if<BorrowedCells<double>>(&values)) {
    LUNOR_ASSIGN(auto copy, copy_borrowed(*b64, "internal error: expected contiguous borrowed f64 values", finite));
    owned.values = std::move(copy);
  } else if (auto* o32 = std::get_if<std::vector<float>>(&values)) {
    owned.values = std::move(*o32);
  } else {
    owned.values = std::move(std::get<std::vector<double>>(values));
  }
  // The array and its borrow go now, not when the caller drops this object.
  values = std::vector<double>();
  if (auto* bt = std::get_if<BorrowedCells<std::int64_t>>(&time)) {
    if (!(PyArray_IS_C_CONTIGUOUS(as_array(bt->array.get())) || PyArray_IS_F_CONTIGUOUS(as_array(bt->array.get())))) {
      return LunorError::invalid_input("internal error: expected contiguous borrowed time index");
    }
    auto stamps = with_capacity<std::int64_t>(bt->count);
    stamps.insert(stamps.end(), bt->data, bt->data + bt->count);
    owned.time = std::move(stamps);
  } else if (auto* ot = std::get_if<std::vector<std::int64_t>>(&time)) {
    owned.time = std::move(*ot);
  }
  time = std::monostate{};
  owned.notes = std::move(notes);
  owned.n = n;
  owned.d = d;
  owned.missing_policy = missing_policy;
  if (copied_finite != nullptr) *copied_finite = finite;
  return owned;
}

}  // namespace lunor::py::numpy_interop

namespace lunor::py {

namespace {

// The index of the first NaN or infinity among the cells, if any.
std::optional<std::uint64_t> first_non_finite_cell(const OwnedSeries& series) {
  return std::visit(
      [](const auto& cells) -> std::optional<std::uint64_t> {
        const auto it = std::find_if(cells.begin(), cells.end(), [](auto v) { return !std::isfinite(v); });
        if (it == cells.end()) return std::nullopt;
        return static_cast<std::uint64_t>(it - cells.begin());
      },
      series.values);
}

}  // namespace

std::optional<OwnedSeries> parse_owned_series(PyObject* x, std::uint64_t* refused_row) {
  PyRef numpy(PyImport_ImportModule("numpy"));
  if (!numpy) return std::nullopt;
  PyRef asarray(PyObject_GetAttrString(numpy.get(), "asarray"));
  if (!asarray) return std::nullopt;
  PyRef array(PyObject_CallFunctionObjArgs(asarray.get(), x, nullptr));
  if (!array) return std::nullopt;
  // The passes over a long input (its check, its copy) ask for pending
  // signals as the detection does, with the lock held here; a handler's
  // exception (KeyboardInterrupt for Ctrl-C) replaces the cancellation it
  // caused.
  SignalPoll poll;
  const ScopedInterruptPoll installed(poll);
  // The cells are checked once, on the copy (as it is made, when it is made
  // here), and the checked view is kept for the run.
  auto parsed = numpy_interop::parse_numpy_series(array.get(), nullptr, MissingPolicy::Error, false, false);
  if (!parsed) {
    poll.restore_raised();
    return std::nullopt;
  }
  bool copied_finite = false;
  auto owned = std::move(*parsed).into_owned(&copied_finite);
  if (!owned.ok()) {
    if (!poll.restore_raised()) raise_lunor_error(std::move(owned).error());
    return std::nullopt;
  }
  std::optional<OwnedSeries> series(std::move(owned).value());
  auto view = series->view(copied_finite ? CellScan::FiniteKnown : CellScan::Full);
  if (!view.ok()) {
    if (!poll.restore_raised()) {
      if (refused_row != nullptr && series->d > 0) {
        if (const auto cell = first_non_finite_cell(*series)) *refused_row = *cell / series->d;
      }
      raise_lunor_error(std::move(view).error());
    }
    return std::nullopt;
  }
  series->checked = std::move(view).value();
  // Every pass stops at the handler's exception, so none is left to raise
  // here; should one be, it is not lost.
  if (poll.restore_raised()) return std::nullopt;
  return series;
}

}  // namespace lunor::py
