/*
 * Checks conversion of NumPy input into series. parse_owned_series accepts lists and array-likes
 * as well as arrays. It copies a 1D or 2D float32 or float64 array of any layout into a row-major
 * vector it owns, and adds one note when the layout had to be copied. It refuses other dtypes,
 * shapes, empty axes, NaN and infinities with a fixed exception type and message.
 * parse_numpy_series takes ndarrays only and adds an optional int64 or datetime64[ns] time index
 * and a flag that widens float32 to float64; into_owned makes its result owned. Expected cells
 * come from NumPy's own row-major flattening of the same expression.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "error_map.hpp"
#include "harness.hpp"
#include "numpy_interop.hpp"

using namespace lunor;
using namespace lunor::py;
using namespace lunor::py::testing;

namespace {

// The cells an input should give: its row-major flattening, as Python floats
// (float64) or as the bit patterns of the float32 cells.
std::vector<double> expected_f64(const std::string& expr) {
  // ascontiguousarray then ravel yields the cells in C order whatever the input layout, e.g.
  // arange(12).reshape(3, 4).T gives 0, 4, 8, 1, 5, 9, 2 and so on.
  PyRef list = eval("np.ascontiguousarray(np.asarray(" + expr + ")).ravel().tolist()");
  std::vector<double> out;
  for (Py_ssize_t i = 0; i < PyList_Size(list.get()); ++i) out.push_back(PyFloat_AsDouble(PyList_GetItem(list.get(), i)));
  return out;
}

std::vector<std::uint32_t> expected_f32_bits(const std::string& expr) {
  // Viewing float32 cells as uint32 gives their bit patterns, so -0.0 and +0.0, which compare
  // equal as floats, count as different.
  PyRef list = eval("np.ascontiguousarray(np.asarray(" + expr + ")).ravel().view(np.uint32).tolist()");
  std::vector<std::uint32_t> out;
  for (Py_ssize_t i = 0; i < PyList_Size(list.get()); ++i) {
    out.push_back(static_cast<std::uint32_t>(PyLong_AsUnsignedLong(PyList_GetItem(list.get(), i))));
  }
  return out;
}

std::vector<std::uint32_t> bits_of(const std::vector<float>& v) {
  std::vector<std::uint32_t> out(v.size());
  // memcpy reinterprets the floats without a pointer cast, which keeps the reading defined
  // behaviour.
  std::memcpy(out.data(), v.data(), v.size() * sizeof(float));
  return out;
}

std::optional<OwnedSeries> convert(const std::string& expr) {
  PyRef x = eval(expr);
  // x is released on return; the series keeps its own copy of the cells, as OwnsItsCopy checks.
  return parse_owned_series(x.get());
}

}  // namespace

TEST(ParseOwnedSeries, Conversions) {
  const char* kF = "copied from F-contiguous to C-contiguous layout";
  const char* kS = "copied from strided to contiguous layout";
  // n is the row count and d the column count; a 1D input gives d = 1. A note is expected only
  // when the input is not C-contiguous. The transposed 3x4 is F-contiguous, [::2] and negative
  // steps are strided, and broadcast_to has stride 0 and so counts as strided. A (3, 1) array, a
  // 1D Fortran-ordered array and the buffer read at offset 1 all count as contiguous.
  const struct {
    const char* expr;
    bool f32;
    std::uint64_t n, d;
    const char* note;  // null: no note
  } cases[] = {
      {"[1.0, 2.0, 3.0, 4.0, 5.0]", false, 5, 1, nullptr},
      {"np.arange(12.0).reshape(4, 3)", false, 4, 3, nullptr},
      {"np.arange(12.0).reshape(3, 4).T", false, 4, 3, kF},
      {"np.asfortranarray(np.arange(12.0).reshape(4, 3))", false, 4, 3, kF},
      {"np.arange(10.0)[::2]", false, 5, 1, kS},
      {"np.arange(10.0)[::2][::-1]", false, 5, 1, kS},
      {"np.arange(15.0).reshape(5, 3)[:, 0:1]", false, 5, 1, kS},
      {"np.arange(16.0).reshape(4, 4)[:, ::-2]", false, 4, 2, kS},
      {"np.arange(3.0).reshape(3, 1)", false, 3, 1, nullptr},
      {"np.asfortranarray(np.arange(5.0))", false, 5, 1, nullptr},
      {"np.broadcast_to(np.float64(2.5), (3, 2))", false, 3, 2, kS},
      {"np.frombuffer(np.arange(4.0).tobytes())", false, 4, 1, nullptr},  // read-only
      {"np.frombuffer(b'\\x00' + np.arange(4.0).tobytes(), dtype=np.float64, offset=1)", false, 4, 1, nullptr},
      {"np.array([[0.1, -0.0], [1e300, 5e-324]], dtype='=f8')", false, 2, 2, nullptr},
      {"np.arange(12, dtype=np.float32).reshape(4, 3) / 7", true, 4, 3, nullptr},
      {"(np.arange(12, dtype=np.float32) / 7).reshape(3, 4).T", true, 4, 3, kF},
      {"(np.arange(10, dtype=np.float32) / 3)[::3]", true, 4, 1, kS},
      {"np.matrix([[1.0, 2.0], [3.0, 4.0]])", false, 2, 2, nullptr},  // an ndarray subclass
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto owned = convert(c.expr);
    // A failed case reports its message and the loop goes on, so one failure does not hide the
    // others.
    if (!owned) {
      auto e = take_error();
      ADD_FAILURE() << (e ? e->message : "no error");
      continue;
    }
    EXPECT_EQ(owned->is_f32(), c.f32);
    EXPECT_EQ(owned->n, c.n);
    EXPECT_EQ(owned->d, c.d);
    // parse_owned_series applies MissingPolicy::Error and sets no time index.
    EXPECT_EQ(owned->missing_policy, MissingPolicy::Error);
    EXPECT_FALSE(owned->time);
    if (c.note) {
      EXPECT_EQ(owned->notes, std::vector<std::string>{c.note});
    } else {
      EXPECT_TRUE(owned->notes.empty());
    }
    if (c.f32) {
      EXPECT_EQ(bits_of(std::get<std::vector<float>>(owned->values)), expected_f32_bits(c.expr));
    } else {
      EXPECT_EQ(std::get<std::vector<double>>(owned->values), expected_f64(c.expr));
    }
    auto view = owned->view();
    ASSERT_TRUE(view.ok());
    EXPECT_EQ(view->n(), c.n);
    // The owned series' view is C-contiguous whatever the input layout.
    EXPECT_TRUE(std::holds_alternative<CContiguous>(view->layout()));
  }
}

TEST(ParseOwnedSeries, Refusals) {
  const struct {
    const char* expr;
    PyObject* type;
    const char* message;
  } cases[] = {
      {"[1, 2, 3]", PyExc_TypeError, "expected float32 or float64, got int64"},
      {"[True, False]", PyExc_TypeError, "expected float32 or float64, got bool"},
      {"['a', 'b']", PyExc_TypeError, "expected float32 or float64, got <U1"},
      {"np.arange(3, dtype=np.float16)", PyExc_TypeError, "expected float32 or float64, got float16"},
      {"np.array([1.0], dtype=object)", PyExc_TypeError, "expected float32 or float64, got object"},
      {"np.arange(3.0).astype('>f8')", PyExc_TypeError, "expected float32 or float64, got >f8"},
      {"np.arange(3.0, dtype=np.float32).astype('>f4')", PyExc_TypeError, "expected float32 or float64, got >f4"},
      {"np.arange(3, dtype=np.complex128)", PyExc_TypeError, "expected float32 or float64, got complex128"},
      {"1.5", PyExc_ValueError, "expected shape (n,) or (n, d), got ndim=0"},
      {"'abc'", PyExc_ValueError, "expected shape (n,) or (n, d), got ndim=0"},
      {"np.zeros((2, 3, 4))", PyExc_ValueError, "expected shape (n,) or (n, d), got ndim=3"},
      {"np.zeros((2, 3, 4), dtype=np.int8)", PyExc_ValueError, "expected shape (n,) or (n, d), got ndim=3"},
      {"[]", PyExc_ValueError, "n must be >= 1"},
      {"np.zeros((0, 3))", PyExc_ValueError, "n must be >= 1"},
      {"np.zeros((4, 0))", PyExc_ValueError, "d must be >= 1"},
      {"np.where(np.arange(12).reshape(4, 3) == 7, np.nan, 1.0)", PyExc_ValueError,
       "missing data encountered with MissingPolicy::Error: effective_missing_count=1, mask_missing_count=0, "
       "nan_missing_count=1, first_missing_index=7"},
      {"np.array([0.0, np.nan, 1.0, -np.inf])", PyExc_ValueError,
       "non-finite value encountered: index=3, value=-inf; TimeSeriesView does not accept infinities"},
      {"np.array([[0.0, 1.0], [np.inf, 2.0]], dtype=np.float32).T", PyExc_ValueError,
       "non-finite value encountered: index=1, value=+inf; TimeSeriesView does not accept infinities"},
      {"np.array([1.0, np.nan, np.nan])[::-1]", PyExc_ValueError,
       "missing data encountered with MissingPolicy::Error: effective_missing_count=2, mask_missing_count=0, "
       "nan_missing_count=2, first_missing_index=0"},
  };
  // Shape is checked before dtype: a 3D int8 array and a 0-d string both report ndim rather than
  // dtype. Infinities are reported even when a NaN comes first, as with [0, nan, 1, -inf]. Indexes
  // count cells of the row-major copy. The NaN at cell 7 of the 4x3 array is row 2, column 1. The
  // transposed float32 array holds inf at row 0, column 1, index 1. [1, nan, nan][::-1] begins
  // with a NaN, so the first missing index is 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_FALSE(convert(c.expr));
    auto e = take_error();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type.get(), c.type);
    EXPECT_EQ(e->message, c.message);
  }
}

TEST(ParseOwnedSeries, ExceptionsOfAsarrayPassUnchanged) {
  exec("class Boom:\n    def __array__(self, dtype=None, copy=None):\n        raise KeyError('boom')\n");
  // The KeyError raised by __array__ reaches the caller as it was, not replaced by a TypeError.
  EXPECT_FALSE(convert("Boom()"));
  auto e = take_error();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type.get(), PyExc_KeyError);
}

TEST(ParseOwnedSeries, OwnsItsCopy) {
  PyRef x = eval("np.arange(6.0).reshape(2, 3)");
  auto owned = parse_owned_series(x.get());
  ASSERT_TRUE(owned);
  bind("x", x.get());
  // Writing to the source after conversion must not change the converted cells.
  exec("x[:] = -1.0");
  EXPECT_EQ(std::get<std::vector<double>>(owned->values), (std::vector<double>{0, 1, 2, 3, 4, 5}));
  // Capacity 6 for a 2x3 input: the vector holds exactly n*d cells with no spare room.
  EXPECT_EQ(std::get<std::vector<double>>(owned->values).capacity(), 6u);
}

// The view checked at conversion is reused only over the cells it was made
// for: a copy of the series, or one whose cells were swapped, gets its own.
TEST(ParseOwnedSeries, CheckedViewReadsOnlyItsOwnCells) {
  PyRef x = eval("np.arange(6.0).reshape(2, 3)");
  auto owned = parse_owned_series(x.get());
  ASSERT_TRUE(owned && owned->checked);
  const double* cells = std::get<std::vector<double>>(owned->values).data();
  auto view = owned->view();
  ASSERT_TRUE(view.ok());
  // The checked view reads the owned vector in place, with no further copy.
  EXPECT_EQ(view->values().as_f64().data(), cells);

  const OwnedSeries copy = *owned;
  auto copied = copy.view();
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(copied->values().as_f64().data(), std::get<std::vector<double>>(copy.values).data());

  // New cells with an infinity make view() check again and refuse, so the earlier check does not
  // carry over.
  owned->values = std::vector<double>{1.0, std::numeric_limits<double>::infinity(), 3.0, 4.0, 5.0, 6.0};
  auto swapped = owned->view();
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error().kind(), ErrorKind::InvalidInput);
}

TEST(ParseOwnedSeries, AllocationFailureIsMemoryError) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer aborts on an impossible allocation instead of throwing";
#endif
  // broadcast_to with stride 0 needs one cell of memory but asks the copy for 2^40 doubles (8 TiB)
  // or 2^60 floats (4 EiB); the allocation fails and boundary reports MemoryError.
  for (const char* expr : {"np.broadcast_to(np.float64(1.0), (2**40,))",
                           "np.broadcast_to(np.float32(1.0), (2**30, 2**30))"}) {
    SCOPED_TRACE(expr);
    PyRef x = eval(expr);
    PyObject* r = boundary(
        [&]() -> PyObject* {
          // The result is discarded; only the failure of the copy matters.
          auto owned = parse_owned_series(x.get());
          Py_RETURN_NONE;
        },
        static_cast<PyObject*>(nullptr));
    EXPECT_EQ(r, nullptr);
    auto e = take_error();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type.get(), PyExc_MemoryError);
  }
}

namespace {

std::optional<numpy_interop::ParsedSeries> parse(const std::string& x, const std::string& time, bool require_f64) {
  PyRef xs = eval(x);
  // An empty time expression passes a null time index.
  PyRef ts = time.empty() ? PyRef() : eval(time);
  return numpy_interop::parse_numpy_series(xs.get(), ts.get(), MissingPolicy::Error, require_f64);
}

}  // namespace

TEST(ParseNumpySeries, RequireF64Widens) {
  const char* kUp = "upcast from float32 to float64 (cost model requires f64)";
  const struct {
    const char* expr;
    std::vector<std::string> notes;
  } cases[] = {
      {"np.arange(6, dtype=np.float32).reshape(3, 2) / 3", {kUp}},
      {"(np.arange(6, dtype=np.float32) / 3)[::2]", {"copied from strided to contiguous layout", kUp}},
      {"(np.arange(6, dtype=np.float32) / 3).reshape(2, 3).T", {"copied from F-contiguous to C-contiguous layout", kUp}},
      {"np.arange(6.0)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto parsed = parse(c.expr, "", true);
    ASSERT_TRUE(parsed);
    // The layout note precedes the widening note, and a float64 input gets neither.
    EXPECT_EQ(parsed->notes, c.notes);
    auto owned = std::move(*parsed).into_owned();
    ASSERT_TRUE(owned.ok());
    ASSERT_FALSE(owned->is_f32());
    // Widening is exact: the float64 cells are the float32 cells.
    std::string widened = "(";
    widened += c.expr;
    widened += ").astype(np.float64)";
    // Expected cells are NumPy's own float32 to float64 cast of the same input, flattened
    // row-major.
    EXPECT_EQ(std::get<std::vector<double>>(owned->values), expected_f64(widened));
  }
}

TEST(ParseNumpySeries, NotAnArray) {
  // A list is refused here, while parse_owned_series accepted one in Conversions.
  EXPECT_FALSE(parse("[1.0, 2.0]", "", false));
  auto e = take_error();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type.get(), PyExc_TypeError);
  EXPECT_EQ(e->message, "expected numpy.ndarray for x");
}

TEST(ParseNumpySeries, TimeIndex) {
  const char* kCopied = "copied time index from strided to contiguous layout";
  const struct {
    const char* time;
    const char* note;
    std::vector<std::int64_t> stamps;
  } cases[] = {
      {"np.array([10, 20, 30, 40, 50], dtype=np.int64)", nullptr, {10, 20, 30, 40, 50}},
      {"np.arange(10, dtype=np.int64)[::2]", kCopied, {0, 2, 4, 6, 8}},
      {"np.array([1, 2, 3, 4, 5], dtype='datetime64[ns]')", nullptr, {1, 2, 3, 4, 5}},
      {"np.arange(10).astype('datetime64[ns]')[::-2]", kCopied, {9, 7, 5, 3, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    auto parsed = parse("np.arange(5.0)", c.time, false);
    ASSERT_TRUE(parsed);
    if (c.note) {
      // x is np.arange(5.0), which is contiguous, so any note comes from the time index alone.
      EXPECT_EQ(parsed->notes, std::vector<std::string>{c.note});
    } else {
      EXPECT_TRUE(parsed->notes.empty());
    }
    auto owned = std::move(*parsed).into_owned();
    ASSERT_TRUE(owned.ok());
    ASSERT_TRUE(owned->time);
    // datetime64[ns] stamps arrive as their int64 counts, e.g. arange(10) as datetime64[ns]
    // reversed in steps of 2 gives 9, 7, 5, 3, 1.
    EXPECT_EQ(*owned->time, c.stamps);
    auto view = owned->view();
    ASSERT_TRUE(view.ok());
    EXPECT_TRUE(std::holds_alternative<TimeIndexExplicit>(view->time()));
  }
}

TEST(ParseNumpySeries, TimeIndexRefusals) {
  const struct {
    const char* time;
    PyObject* type;
    const char* message;
  } cases[] = {
      {"[1, 2, 3, 4, 5]", PyExc_TypeError, "expected numpy.ndarray for time index"},
      {"np.zeros((5, 1), dtype=np.int64)", PyExc_ValueError, "time index must be 1D with length n=5, got ndim=2"},
      {"np.arange(4, dtype=np.int64)", PyExc_ValueError, "time index length mismatch: got 4, expected n=5"},
      {"np.arange(5.0)", PyExc_TypeError, "expected int64 or datetime64[ns] for time index, got float64"},
      {"np.arange(5).astype('datetime64[us]')", PyExc_TypeError,
       "expected int64 or datetime64[ns] for time index, got datetime64[us]"},
      {"np.arange(5, dtype=np.int64).astype('>i8')", PyExc_TypeError,
       "expected int64 or datetime64[ns] for time index, got >i8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    // Lengths are checked against n = 5 from x; a datetime64 in microseconds or a byte-swapped
    // int64 is refused like float64.
    EXPECT_FALSE(parse("np.arange(5.0)", c.time, false));
    auto e = take_error();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type.get(), c.type);
    EXPECT_EQ(e->message, c.message);
  }
}

TEST(ParseNumpySeries, DtypeNameNeverFails) {
  exec("class BadStr:\n    def __str__(self):\n        raise RuntimeError('no')\n");
  PyRef bad = eval("BadStr()");
  // When str() of the dtype raises, dtype_name returns the fixed text and clears the exception.
  EXPECT_EQ(numpy_interop::dtype_name(bad.get()), "<unknown dtype>");
  EXPECT_FALSE(PyErr_Occurred());
  PyRef dt = eval("np.dtype('>f8')");
  // The byte-order prefix is kept, which is how refusal messages show a non-native dtype such as
  // >f8.
  EXPECT_EQ(numpy_interop::dtype_name(dt.get()), ">f8");
}
